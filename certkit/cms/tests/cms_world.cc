/*
 * Builds the test world in temporary directories: veltca makes a root CA and then each
 * participant's key and certificate files, with VELT_HOME and VELT_REGISTRY pointed at private
 * directories for this process and each child. The constructor opens a verifying provider context
 * and a certificate store before any participant is made, because Make opens each participant's
 * context from its key file and looks its certificate up through that store. The destructor closes
 * the participant contexts first, then the store, then the verifying context.
 */
#include "certkit/cms/tests/cms_world.h"

#include <gtest/gtest.h>

#include "common/der/der.h"
#include "platform/files.h"
#include "testing/child_process.h"

namespace velt::certkit::testing {

namespace {

// Load mode passed to every CSPOpenContext call here, for the verifying context and for each
// participant's.
constexpr int kRegistryLoad = 25;

// Reads a whole file into bytes; used for the key and certificate files that veltca writes.
Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// Container ::= SEQUENCE { version ENUMERATED, name PrintableString, ... }
std::string ContainerName(const Bytes& encoded) {
  // Needs the outer SEQUENCE to open and the version and then the name to read, in that order.
  // Otherwise it returns an empty string, and CSPOpenContext then gets that as the container name.
  der::Reader outer(encoded);
  auto container = outer.Enter(der::kSequence);
  if (!container) return {};
  auto version = container->Read(der::kEnumerated);
  auto name = container->Read(der::kPrintableString);
  if (!version || !name) return {};
  return std::string(name->begin(), name->end());
}

// Exports into a 4096-byte buffer and trims it to the length the export reports. A failed export
// is flagged by EXPECT_EQ, but the buffer is still returned trimmed to whatever length came back.
Bytes PublicKey(CertkitProv prov, uint32_t key_spec) {
  Bytes blob(4096);
  auto length = static_cast<uint32_t>(blob.size());
  EXPECT_EQ(Api().CSPExportPublicKey(prov, key_spec, blob.data(), &length), 0);
  blob.resize(length);
  return blob;
}

}  // namespace

// The environment guards are members, so the variables stay set for the world's whole life. The
// root is made first, since every participant's certificate is issued from root.key and root.cer.
CmsWorld::CmsWorld(int count)
    : home_env_("VELT_HOME", home_.path()), registry_env_("VELT_REGISTRY", registry_.path()) {
  Veltca({"new-ca", "--subject", "C=KZ;O=Bank;CN=Root", "--serial", "1", "--key-out",
          dir_ / "root.key", "--cert-out", dir_ / "root.cer", "--key-set", "11", "--days", "3650"});
  EXPECT_EQ(Api().CSPOpenContext(&verify_prov_, "", kRegistryLoad, 0, 0xF0000000, nullptr, nullptr,
                                 nullptr),
            0);
  EXPECT_EQ(Api().CrtOpenStore(3, verify_prov_, 0, 0, 0, &store_), 0);
  MakeDirectories(dir_ / "store");
  EXPECT_EQ(
      Api().CrtSetStoreProperty(store_, 0, (dir_ / "store").c_str(), "store", nullptr, nullptr), 0);
  // Participant i (1-based) gets file p<i>, subject CN=p<i> and serial 100 + i. So index 0 of
  // operator[] is p1 with serial 101.
  for (int i = 1; i <= count; ++i) {
    participants_.push_back(Make("p" + std::to_string(i), "C=KZ;O=Bank;CN=p" + std::to_string(i),
                                 std::to_string(100 + i)));
  }
}

CmsWorld::~CmsWorld() {
  for (auto& p : participants_) Api().CSPCloseContext(&p->prov);
  Api().CrtCloseStore(&store_);
  Api().CSPCloseContext(&verify_prov_);
}

// Each run gets the world's two environment variables and writes its output to dir/veltca.out. A
// nonzero exit code fails the expectation, tagged with the subcommand.
void CmsWorld::Veltca(const std::vector<std::string>& args) const {
  ::velt::testing::ChildProcess p(
      VELTCA_PATH, args, {{"VELT_HOME", home_.path()}, {"VELT_REGISTRY", registry_.path()}},
      dir_ / "veltca.out");
  EXPECT_EQ(p.ExitCode(std::chrono::seconds(60)), 0) << args[0];
}

std::unique_ptr<Participant> CmsWorld::Make(const std::string& file, const std::string& subject,
                                            const std::string& serial) const {
  Veltca({"new-participant", "--ca-key", dir_ / "root.key", "--ca-cert", dir_ / "root.cer",
          "--subject", subject, "--serial", serial, "--key-out", dir_ / (file + ".key"),
          "--cert-out", dir_ / (file + ".cer"), "--key-set", "11"});
  auto p = std::make_unique<Participant>();
  p->name = subject;
  Bytes key = ReadBytes(dir_ / (file + ".key"));
  auto key_length = static_cast<uint32_t>(key.size());
  // The container name is read from the key file itself, and the whole file is passed in with its
  // length.
  EXPECT_EQ(Api().CSPOpenContext(&p->prov, ContainerName(key).c_str(), kRegistryLoad, 0, 0,
                                 key.data(), &key_length, nullptr),
            0);
  p->certificate = ReadBytes(dir_ / (file + ".cer"));
  CertificateContext* context = nullptr;
  // The store's record is copied by value into signing before the store's handle is released. If
  // the lookup fails, signing stays zero-initialised.
  EXPECT_EQ(Api().GetCertificateContext(store_, p->certificate.data(),
                                        static_cast<uint32_t>(p->certificate.size()), &context),
            0);
  if (context != nullptr) {
    p->signing = *context;
    Api().ReleaseCertificateContext(&context);
  }
  // Key spec 2 fills signature_key and key spec 1 fills the exchange record.
  p->signature_key = PublicKey(p->prov, 2);
  // exchange starts as a copy of the signing record, and only its public key bytes and length are
  // replaced by the exchange pair's. Serial and names therefore stay those of the certificate.
  p->exchange = p->signing;
  const Bytes exchange_key = PublicKey(p->prov, 1);
  std::copy(exchange_key.begin(), exchange_key.end(), p->exchange.public_key);
  p->exchange.public_key_length = static_cast<uint32_t>(exchange_key.size());
  return p;
}

}  // namespace velt::certkit::testing
