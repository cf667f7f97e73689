// The crypto objects end to end: two deliverysvc processes, each started
// with a participant's key folder (made by veltca) and on a private
// dbus-daemon of its own, applications speaking through libveltclient and
// the real veltctl program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/crypto_client.h"
#include "client/velt_client.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/crypto_world.h"
#include "testing/private_bus.h"
#include "testing/random.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using client::Connection;
using client::ExCryptoUsage;
using client::ServiceError;
using testing::ChildProcess;
using testing::CryptoWorld;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Result {
  int status = -1;
  std::string out, err;
};

class CryptoObjectsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new CryptoWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    home_a_.WriteDs3({{"Cryptography", "KeysPath", world_->KeyFolder("CLIENT_A")}});
    home_b_.WriteDs3({{"Cryptography", "KeysPath", world_->KeyFolder("CLIENT_B")}});
    bus_a_ = std::make_unique<testing::PrivateBus>(dir_ / "bus_a");
    bus_b_ = std::make_unique<testing::PrivateBus>(dir_ / "bus_b");
    service_a_ =
        testing::StartServiceOnBus(DELIVERYSVC_PATH, home_a_.path(), dir_ / "registry", *bus_a_);
    service_b_ =
        testing::StartServiceOnBus(DELIVERYSVC_PATH, home_b_.path(), dir_ / "registry", *bus_b_);
  }
  void TearDown() override {
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) p->Signal(SIGTERM);
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) {
        EXPECT_EQ(p->ExitCode(), 0);
      }
  }

  // veltctl `args`; a shell gives its stderr a file of its own.
  Result Veltctl(const std::vector<std::string>& args) {
    static int runs = 0;
    const std::string base = dir_ / ("veltctl." + std::to_string(++runs));
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>\"$VELTCTL_ERR\"", VELTCTL_PATH};
    sh.insert(sh.end(), args.begin(), args.end());
    ChildProcess p("/bin/sh", sh, {{"VELTCTL_ERR", base + ".err"}}, base + ".out");
    Result r;
    r.status = p.ExitCode(600s);
    r.out = ReadFileIfExists(base + ".out").value_or("");
    r.err = ReadFileIfExists(base + ".err").value_or("");
    return r;
  }

  static CryptoWorld* world_;
  testing::TempDir dir_;
  testing::TestHome home_a_, home_b_;
  std::unique_ptr<testing::PrivateBus> bus_a_, bus_b_;
  std::unique_ptr<ChildProcess> service_a_, service_b_;
};

CryptoWorld* CryptoObjectsTest::world_ = nullptr;

// An application signs on A; another, on B, verifies and reads the report.
TEST_F(CryptoObjectsTest, AnApplicationSignsAndAnotherVerifiesTheReport) {
  const std::vector<uint8_t> order = Bytes("<order amount=\"100\"/>");
  std::vector<uint8_t> signed_message;
  {
    ExCryptoUsage signer(Connection::OpenAt(bus_a_->address()));
    EXPECT_EQ(signer.getClientName(), CryptoWorld::Name("CLIENT_A"));
    signed_message = signer.SignDataBin(order);
  }
  ExCryptoUsage verifier(Connection::OpenAt(bus_b_->address()));
  auto [content, report] = verifier.VerifySignDataBin(signed_message);
  EXPECT_EQ(content, order);
  EXPECT_EQ(
      report.rfind(
          "<verifyresult>\r\n<sign signer=\"" + CryptoWorld::Name("CLIENT_A") + "\" time=\"", 0),
      0u)
      << report;
  EXPECT_NE(report.find("\" result=\"0\" ErrStr=\"\" />\r\n</verifyresult>"), std::string::npos)
      << report;
  EXPECT_EQ(verifier.GetAlgoritm(signed_message), "1.3.6.1.4.1.32473.1.2.2");
  // A changed content is refused or its signer reported not valid, never
  // passed as valid.
  const auto at =
      std::search(signed_message.begin(), signed_message.end(), order.begin(), order.end());
  ASSERT_NE(at, signed_message.end());
  at[8] ^= 0x01;
  try {
    auto damaged = verifier.VerifySignDataBin(signed_message);
    EXPECT_EQ(damaged.second.find("result=\"0\""), std::string::npos) << damaged.second;
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("(", 0), 0u) << e.what();
  }
}

TEST_F(CryptoObjectsTest, WhatAEncryptsForBOnlyBDecrypts) {
  const std::vector<uint8_t> secret = Bytes("Платёжное поручение №1");
  ExCryptoUsage a(Connection::OpenAt(bus_a_->address()));
  ExCryptoUsage b(Connection::OpenAt(bus_b_->address()));
  const std::vector<uint8_t> enveloped = a.cryptDataBin(secret, CryptoWorld::Name("CLIENT_B"));
  EXPECT_EQ(b.decryptDataBin(enveloped), secret);
  EXPECT_THROW(a.decryptDataBin(enveloped), ServiceError);
  try {
    a.cryptDataBin(secret, CryptoWorld::Name("STRANGER"));
    ADD_FAILURE() << "encrypted for a stranger";
  } catch (const ServiceError& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.hresult()), 0x8000FFFFu);
    EXPECT_EQ(std::string(e.what()).rfind("(", 0), 0u) << e.what();  // the library's number
  }
}

// The three steps of the handshake between the objects of two services.
TEST_F(CryptoObjectsTest, TwoServicesObjectsRunTheHandshake) {
  ExCryptoUsage a(Connection::OpenAt(bus_a_->address()));
  ExCryptoUsage b(Connection::OpenAt(bus_b_->address()));
  const std::vector<uint8_t> challenge = a.setAuthentic();
  const std::vector<uint8_t> answer = b.DoneAuthentic(challenge);
  EXPECT_NO_THROW(a.verifyAuthentic(answer));
  // B's answer to another challenge does not pass A's.
  const std::vector<uint8_t> other = b.DoneAuthentic(b.setAuthentic());
  EXPECT_THROW(a.verifyAuthentic(other), ServiceError);
}

// Lookups answer veltca's files; objects a client makes itself answer
// empty values.
TEST_F(CryptoObjectsTest, LookupsMatchVeltcasFilesAndClientMadeResultsAreEmpty) {
  auto bus = Connection::OpenAt(bus_a_->address());
  ExCryptoUsage a(bus);
  auto [sign, crypt] = a.GetCertInfo(CryptoWorld::Name("CLIENT_B"));
  ASSERT_TRUE(sign.has_value());
  const std::vector<uint8_t> body = sign->GetBody();
  EXPECT_TRUE(body == world_->Der("CLIENT_B.cer") || body == world_->Der("CLIENT_B.kx.cer"));
  EXPECT_EQ(sign->Name(), "C=KZ; O=BANK; CN=CLIENT_B");
  EXPECT_FALSE(sign->sernum().empty());
  auto none = a.GetCertInfo(CryptoWorld::Name("STRANGER"));
  EXPECT_FALSE(none.first.has_value());
  EXPECT_FALSE(none.second.has_value());

  std::optional<client::CRLInfo> crl = a.GetCRLInfo("C=KZ; O=BANK; CN=ROOT");
  ASSERT_TRUE(crl.has_value());
  EXPECT_EQ(crl->GetBody(), world_->Der("root.crl"));
  EXPECT_EQ(crl->number(), 1);

  client::CertInfo made_cert(bus);
  EXPECT_EQ(made_cert.Name(), "");
  EXPECT_EQ(made_cert.sernum(), "");
  EXPECT_TRUE(made_cert.GetBody().empty());
  client::CRLInfo made_crl(bus);
  EXPECT_EQ(made_crl.Name(), "");
  EXPECT_EQ(made_crl.number(), 0);
  EXPECT_EQ(made_crl.valid_from(), "");
  EXPECT_EQ(made_crl.valid_for(), "");
  EXPECT_TRUE(made_crl.GetBody().empty());
}

// veltctl: sign | verify, and encrypt | decrypt of 50 MB byte for byte.
TEST_F(CryptoObjectsTest, VeltctlRoundTripsByteForByte) {
  const uint64_t seed = testing::FreshTestSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::vector<uint8_t> big(50u << 20);
  for (auto& b : big) b = static_cast<uint8_t>(random());
  WriteFileAtomically(dir_ / "big", big);
  WriteFileAtomically(dir_ / "order", "<order amount=\"100\"/>");
  const std::string a = bus_a_->address(), b = bus_b_->address();

  Result r = Veltctl({"--bus", a, "crypto", "sign", "--out", dir_ / "order.p7s", dir_ / "order"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Veltctl(
      {"--bus", b, "--json", "crypto", "verify", "--out", dir_ / "order.out", dir_ / "order.p7s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "order.out"), "<order amount=\"100\"/>");
  EXPECT_EQ(r.out, "{\"valid\":true,\"signers\":[{\"signer\":\"" + CryptoWorld::Name("CLIENT_A") +
                       "\",\"time\":" + r.out.substr(r.out.find("\"time\":") + 7, 17) +
                       ",\"result\":0,\"error\":\"\"}]}\n");

  r = Veltctl({"--bus", a, "crypto", "encrypt", "--to", CryptoWorld::Name("CLIENT_B"), "--out",
               dir_ / "big.p7e", dir_ / "big"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Veltctl({"--bus", b, "crypto", "decrypt", "--out", dir_ / "big.out", dir_ / "big.p7e"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir_ / "big.out") == std::string(big.begin(), big.end()))
      << "the decrypted body differs";

  // A real pipe: sign on A | verify on B, through standard input and output.
  {
    ChildProcess pipe("/bin/sh",
                      {"-c",
                       "\"$0\" --bus \"$1\" crypto sign < \"$3\" | \"$0\" --bus \"$2\" crypto "
                       "verify > \"$4\" 2> \"$4.err\"",
                       VELTCTL_PATH, a, b, dir_ / "order", dir_ / "piped"},
                      {});
    EXPECT_EQ(pipe.ExitCode(120s), 0) << ReadFileIfExists(dir_ / "piped.err").value_or("");
    EXPECT_EQ(ReadFileIfExists(dir_ / "piped").value_or(""), "<order amount=\"100\"/>");
    const std::string report = ReadFileIfExists(dir_ / "piped.err").value_or("");
    EXPECT_EQ(report.rfind("valid: " + CryptoWorld::Name("CLIENT_A") + " (", 0), 0u) << report;
  }
  r = Veltctl({"--bus", a, "crypto", "owner"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, CryptoWorld::Name("CLIENT_A") + "\n");
  r = Veltctl({"--bus", a, "crypto", "cert", CryptoWorld::Name("STRANGER")});
  EXPECT_EQ(r.status, 1);
}

// Hidden cases: wrong types, empty and large buffers, 10,000 objects from
// one client. Each is answered clearly and the service keeps serving.
TEST_F(CryptoObjectsTest, StrangeCallsAreAnsweredAndTheServiceKeepsServing) {
  auto bus = Connection::OpenAt(bus_a_->address());
  ExCryptoUsage a(bus);
  struct Case {
    int32_t dispid;
    std::vector<sdbus::Variant> args;
    const char* says;
  } cases[] = {
      {1, {sdbus::Variant(std::string("text"))}, "wrong type"},
      {1, {}, "missing"},
      {3, {sdbus::Variant(std::vector<uint8_t>{1}), sdbus::Variant(int32_t{5})}, "wrong type"},
      {3, {sdbus::Variant(std::vector<uint8_t>{1}), sdbus::Variant(std::string(300, 'N'))}, "To:"},
      {2, {sdbus::Variant(std::vector<uint8_t>{})}, "("},
      {1, {sdbus::Variant(std::vector<uint8_t>{})}, "("},
      {12, {}, "no member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispid);
    try {
      a.Invoke(c.dispid, c.args);
      ADD_FAILURE() << "answered";
    } catch (const ServiceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // A name that is not UTF-8 never leaves the client: the bus carries none.
  EXPECT_THROW(a.cryptDataBin(Bytes("x"), "C=KZ;CN=\xFF"), std::exception);

  // 30 MiB: the largest kind of body one bus message carries. (A service
  // verifies its peers' signatures: the store holds the others' certificates.)
  ExCryptoUsage b(Connection::OpenAt(bus_b_->address()));
  std::vector<uint8_t> large(30u << 20, 0x5A);
  const std::vector<uint8_t> signed_large = a.SignDataBin(large);
  EXPECT_EQ(b.VerifySignDataBin(signed_large).first, large);

  // 10,000 objects from one client: refused past the bound, nothing else.
  {
    auto greedy = Connection::OpenAt(bus_a_->address());
    size_t made = 0;
    std::string refusal;
    for (int i = 0; i < 10000 && refusal.empty(); ++i) {
      try {
        greedy->CreateInstance("{5D5F7C7F-3A22-4228-BD71-F531E60BEA19}");
        ++made;
      } catch (const ServiceError& e) {
        refusal = e.what();
      }
    }
    EXPECT_GT(made, 1000u);
    EXPECT_LT(made, 10000u);
    EXPECT_FALSE(refusal.empty());
  }
  // The others are served all along, and after the greedy client has gone.
  EXPECT_EQ(b.VerifySignDataBin(a.SignDataBin(Bytes("still here"))).first, Bytes("still here"));
  ExCryptoUsage fresh(Connection::OpenAt(bus_a_->address()));
  EXPECT_EQ(fresh.getClientName(), CryptoWorld::Name("CLIENT_A"));
}

}  // namespace
}  // namespace velt
