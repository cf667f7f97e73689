// veltnode with keys, as a real process on loopback. This process plays the
// client: the scripted client of node_test_client.h for the blocks, and a
// main crypto on a client's key folder with its worker for the handshake.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"
#include "testing/child_process.h"
#include "testing/crypto_world.h"
#include "tools/veltnode/tests/node_test_client.h"
#include "tools/veltnode/tests/test_blob.h"

namespace velt {
namespace {

using namespace node_test;
using testing::CryptoWorld;

const std::string kNode = CryptoWorld::Name("NODE");
const std::string kA = CryptoWorld::Name("CLIENT_A");
const std::string kB = CryptoWorld::Name("CLIENT_B");

// A client's keys in this process: its main crypto and one worker.
class Keys {
 public:
  Keys(const std::string& folder, const TempDir& logs) {
    TMainCrypto::Options options;
    options.keys_path = folder;
    options.log_directory = logs / "crypto";
    main_ = std::make_unique<TMainCrypto>(std::move(options));
    worker_ = main_->CreateWorker();
  }
  ~Keys() { worker_.reset(); }
  TChildCrypto& worker() { return *worker_; }

 private:
  std::unique_ptr<TMainCrypto> main_;
  std::unique_ptr<TChildCrypto> worker_;
};

// The client's side of the authorization with keys, after its
// identification: answers the node's challenge, then challenges the node
// and checks its answer as made by `node`. Empty when both sides accepted;
// else the node's refusal, or "client: " and why the client refuses.
std::string KeyedAuthorization(Client& client, TChildCrypto& worker,
                               const std::string& node = kNode) {
  client.Command(kCmdRequestAuthorization);
  CommandBlock reply = client.Reply();
  if (reply.command() != kCmdAuthorization) return ErrorText(client, reply);
  Bytes answer = worker.ProcessAuthentication(client.Read(reply.size()));
  client.Command(kCmdAuthorization, static_cast<uint32_t>(answer.size()));
  client.Write(answer);

  reply = client.Reply();
  if (reply.command() != kCmdRequestAuthorization) return ErrorText(client, reply);
  Bytes challenge = worker.BuildAuthentication();
  client.Command(kCmdAuthorization, static_cast<uint32_t>(challenge.size()));
  client.Write(challenge);
  reply = client.Reply();
  if (reply.command() != kCmdAuthorization) return ErrorText(client, reply);
  try {
    worker.VerifyAuthentication(client.Read(reply.size()), node);
  } catch (const ECryptoException& e) {
    return std::string("client: ") + e.what();
  }
  return {};
}

class AKeyedNode : public ::testing::Test {
 protected:
  // Participants of the node's PKI; and a key folder of a client of the
  // same name whose key another root certified (its stores trust the
  // node's root, so that it can answer the node's challenge).
  static void SetUpTestSuite() {
    world_ = new CryptoWorld();
    foreign_ = new CryptoWorld(CryptoWorld::Options{{"CLIENT_A"}, {}, false});
    ASSERT_EQ(world_->Veltca({"key-folder", "--out", ForeignKeys(), "--key",
                              foreign_->At("CLIENT_A.key"), "--cert", foreign_->At("CLIENT_A.cer"),
                              "--cert", foreign_->At("CLIENT_A.kx.cer"), "--root",
                              world_->At("root.cer"), "--crl", world_->At("root.crl"), "--peer",
                              world_->At("NODE.kx.cer"), "--peer", world_->At("NODE.cer")}),
              0)
        << ReadFile(world_->At("veltca.out"));
  }
  static std::string ForeignKeys() { return foreign_->At("keys-foreign") + "/"; }
  static void TearDownTestSuite() {
    delete world_;
    delete foreign_;
  }

  std::vector<std::string> NodeKeys() const { return {"--keys", world_->KeyFolder("NODE")}; }

  static CryptoWorld* world_;
  static CryptoWorld* foreign_;
  TempDir dir_;
};

CryptoWorld* AKeyedNode::world_ = nullptr;
CryptoWorld* AKeyedNode::foreign_ = nullptr;

TEST_F(AKeyedNode, AuthorizesAClientBothWaysAndRoutesItsCiphertextByteForByte) {
  Node node(dir_, NodeKeys());
  Keys a_keys(world_->KeyFolder("CLIENT_A"), dir_);
  Client a(node.port());
  a.Identify(kA);
  ASSERT_EQ(KeyedAuthorization(a, a_keys.worker()), "");

  const std::string order = "payment order 42: 1500000.00 KZT";
  Bytes sealed = a_keys.worker().Encrypt(BytesOf(order), kB);
  const std::string id = "01C9A2B3-0F123401-ABCD-0E10";
  Bytes blob = testing::AssembleBlob(sealed, Utf8ToCp1251(testing::EnvelopeXml(id, kB, "5", kA)));
  EXPECT_EQ(a.Upload(id, blob).offset(), blob.size());

  Keys b_keys(world_->KeyFolder("CLIENT_B"), dir_);
  Client b(node.port());
  b.Identify(kB);
  ASSERT_EQ(KeyedAuthorization(b, b_keys.worker()), "");
  auto got = b.Download();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, blob);
  EXPECT_EQ(TextOf(b_keys.worker().Decrypt(sealed)), order);
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(AKeyedNode, RefusesAClientWhoseAnswerItCannotVerifyAndCloses) {
  Node node(dir_, NodeKeys());
  const struct {
    const char* why;
    std::string keys;
  } cases[] = {
      {"certified by a root the node does not trust", ForeignKeys()},
      {"answered with another participant's key", world_->KeyFolder("CLIENT_B")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Keys keys(c.keys, dir_);
    Client client(node.port());
    client.Identify(kA);
    EXPECT_NE(KeyedAuthorization(client, keys.worker()).find("authorization answer refused"),
              std::string::npos);
    EXPECT_TRUE(client.ClosedByNode());
  }
  // A known client still gets through.
  Keys a_keys(world_->KeyFolder("CLIENT_A"), dir_);
  Client a(node.port());
  a.Identify(kA);
  EXPECT_EQ(KeyedAuthorization(a, a_keys.worker()), "");
}

TEST_F(AKeyedNode, RefusesADsnameTooLongForItsCryptoLayer) {
  Node node(dir_, NodeKeys());
  Client client(node.port());
  Bytes identification = Client::Identification(CryptoWorld::Name(std::string(300, 'X')));
  client.Command(kCmdAuthorization, static_cast<uint32_t>(identification.size()));
  client.Write(identification);
  EXPECT_NE(ErrorText(client, client.Reply()).find("cannot look up"), std::string::npos);
  EXPECT_TRUE(client.ClosedByNode());
}

// The document of the node as the client reads it, and the two files one
// of whose bytes an element must carry (or none).
TEST_F(AKeyedNode, IdentifiesWithTheCertificatesAndCrlsTheClientInstalls) {
  Node node(dir_, NodeKeys());
  const Bytes crl = world_->Der("root.crl");
  // Both of a participant's certificates carry the same key algorithm
  // here, so either may fill either element: the two together are its two.
  auto both_of = [&](const Bytes& sign, const Bytes& crypt, const std::string& who) {
    std::set<Bytes> sent = {sign, crypt};
    return sent == std::set<Bytes>{world_->Der(who + ".cer"), world_->Der(who + ".kx.cer")};
  };
  const struct {
    const char* why;
    std::string client;
    bool known;
  } cases[] = {
      {"a client in the node's stores", kA, true},
      {"a client the node has nothing of", CryptoWorld::Name("NOBODY"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(node.port());
    TIdentityInfo doc;
    ASSERT_EQ(doc.FromText(client.Identify(c.client)), 0) << doc.error_text();
    EXPECT_STREQ(
        doc.document().child("identification").child("client_info").child("dsname").child_value(),
        kNode.c_str());
    EXPECT_TRUE(both_of(doc.GetNodeSignCert(), doc.GetNodeCryptCert(), "NODE"));
    EXPECT_EQ(doc.GetNodeCRL(), crl);
    if (c.known) {
      EXPECT_TRUE(both_of(doc.GetClientSignCert(), doc.GetClientCryptCert(), "CLIENT_A"));
      EXPECT_EQ(doc.GetClientCRL(), crl);
    } else {
      EXPECT_TRUE(doc.GetClientSignCert().empty());
      EXPECT_TRUE(doc.GetClientCryptCert().empty());
      EXPECT_TRUE(doc.GetClientCRL().empty());
    }
  }
}

TEST_F(AKeyedNode, MisbehavesOnRequestSoThatClientsCanShowTheirRefusals) {
  Keys a_keys(world_->KeyFolder("CLIENT_A"), dir_);
  {
    // A root in place of the node's encryption certificate; the rest as usual.
    TempDir dir;
    std::vector<std::string> args = NodeKeys();
    args.insert(args.end(), {"--fault", "send-root"});
    Node node(dir, args);
    Client a(node.port());
    TIdentityInfo doc;
    ASSERT_EQ(doc.FromText(a.Identify(kA)), 0);
    EXPECT_EQ(doc.GetNodeCryptCert(), world_->Der("root.cer"));
    EXPECT_EQ(doc.GetClientCRL(), world_->Der("root.crl"));
    EXPECT_EQ(KeyedAuthorization(a, a_keys.worker()), "");
  }
  {
    // The client's challenge answered with another participant's keys.
    TempDir dir;
    std::vector<std::string> args = NodeKeys();
    args.insert(args.end(), {"--fault-keys", world_->KeyFolder("CLIENT_B")});
    Node node(dir, args);
    Client a(node.port());
    a.Identify(kA);
    EXPECT_EQ(KeyedAuthorization(a, a_keys.worker()).rfind("client: ", 0), 0u);
  }
}

TEST_F(AKeyedNode, DoesNotStartOnAKeyFolderItCannotOpen) {
  MakeDirectories(dir_ / "empty");
  testing::ChildProcess node(
      VELTNODE_PATH,
      {"--listen", "127.0.0.1:0", "--spool", dir_ / "spool", "--keys", dir_ / "empty"}, {},
      dir_ / "node.out");
  EXPECT_EQ(node.ExitCode(), 1);
  EXPECT_EQ(ReadFile(dir_ / "node.out").find("listening"), std::string::npos);
}

}  // namespace
}  // namespace velt
