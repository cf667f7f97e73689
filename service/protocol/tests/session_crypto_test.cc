// The crypto steps of a session over the real main crypto, on key folders
// veltca makes: the crypto fields of the client's document and what the
// session installs from the node's.
#include "service/protocol/session_crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "testing/crypto_world.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using testing::CryptoWorld;

class SessionCrypto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new CryptoWorld(); }
  static void TearDownTestSuite() { delete world_; }

  // The main crypto of CLIENT_A on a fresh copy of its key folder.
  std::unique_ptr<TMainCrypto> ClientCrypto() {
    const std::string folder = dir_ / ("keys-" + std::to_string(++copies_)) + "/";
    world_->MakeKeyFolder("CLIENT_A", folder);
    TMainCrypto::Options options;
    options.keys_path = folder;
    options.log_directory = dir_ / "crypto";
    return std::make_unique<TMainCrypto>(std::move(options));
  }

  // A node's identification document with the given DER files of the
  // world (empty: an empty CDATA section) in the six crypto elements.
  static std::string NodeDocument(const std::vector<std::string>& files) {
    auto cdata = [](const std::string& file) {
      return "<![CDATA[" + (file.empty() ? "" : Base64Encode(world_->Der(file))) + "]]>";
    };
    return "<?xml version=\"1.0\"?><identification version=\"1\"><crypto_info>"
           "<nodecert><sign>" +
           cdata(files[1]) + "</sign><crypt>" + cdata(files[0]) + "</crypt></nodecert><nodecrl>" +
           cdata(files[2]) + "</nodecrl><clientcert><sign>" + cdata(files[4]) + "</sign><crypt>" +
           cdata(files[3]) + "</crypt></clientcert><clientcrl>" + cdata(files[5]) +
           "</clientcrl></crypto_info></identification>";
  }

  static int ErrLines(const TEventLogging& log, const std::string& start) {
    int n = 0;
    for (const testing::LogLine& l : testing::ReadLog(log))
      n += l.level == "ERR" && l.text.rfind(start, 0) == 0;
    return n;
  }

  static CryptoWorld* world_;
  testing::TempDir dir_;
  int copies_ = 0;
  TEventLogging log_{dir_ / "Logs/comm", "comm", {}, dir_ / "Locks"};
};

CryptoWorld* SessionCrypto::world_ = nullptr;

// A root delivered by the node would become a trust anchor before the node
// has proved who it is: it is skipped wherever it stands, the rest installed.
TEST_F(SessionCrypto, InstallsWhatTheNodeDeliversButNeverARoot) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // node crypt, sign, CRL, client crypt, sign, CRL
    int installed;
    int refused;
  };
  const Case cases[] = {
      {"end-entity certificates and CRLs",
       {"NODE.kx.cer", "NODE.cer", "root.crl", "CLIENT_A.kx.cer", "CLIENT_A.cer", "root.crl"},
       6,
       0},
      {"a root in place of the node's encryption certificate",
       {"root.cer", "NODE.cer", "root.crl", "", "", ""},
       2,
       1},
      {"a root in place of both client certificates",
       {"", "", "", "root.cer", "root.cer", "root.crl"},
       1,
       2},
      {"nothing", {"", "", "", "", "", ""}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto crypto = ClientCrypto();
    TIdentityInfo document;
    ASSERT_EQ(document.FromText(NodeDocument(c.files)), 0) << document.error_text();
    const int refused_before = ErrLines(log_, "nodecert/") + ErrLines(log_, "clientcert/");
    EXPECT_EQ(InstallNodeDelivery(*crypto, document, log_), c.installed);
    EXPECT_EQ(ErrLines(log_, "nodecert/") + ErrLines(log_, "clientcert/") - refused_before,
              c.refused);
  }
  auto crypto = ClientCrypto();
  EXPECT_TRUE(IsSelfIssued(*crypto, world_->Der("root.cer")));
  // A root whose signature does not verify is refused all the same.
  std::vector<uint8_t> forged = world_->Der("root.cer");
  forged[forged.size() - 5] ^= 0x5A;
  EXPECT_TRUE(IsSelfIssued(*crypto, forged));
  EXPECT_FALSE(IsSelfIssued(*crypto, world_->Der("NODE.cer")));
  EXPECT_FALSE(IsSelfIssued(*crypto, std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));

  // A document without the elements fails the installation.
  TIdentityInfo bare;
  ASSERT_EQ(bare.FromText(std::string("<identification version=\"1\"/>")), 0);
  EXPECT_THROW(InstallNodeDelivery(*crypto, bare, log_), Error);
}

TEST_F(SessionCrypto, FillsSerialsAndCrlDataOfBothPartiesWithNamesThatFitTheField) {
  struct Case {
    const char* what;
    std::string node_name;
    bool fits;  // the name fits the crypto layer's field
  };
  const std::string long_name = "C=KZ;O=BANK;CN=" + std::string(256 - 15, 'N');
  ASSERT_EQ(long_name.size(), 256u);
  const Case cases[] = {
      {"the node's name", CryptoWorld::Name("NODE"), true},
      {"a name of 256 bytes", long_name, false},
      {"a name of 255 bytes", long_name.substr(1), true},  // fits; the store has none
  };
  auto crypto = ClientCrypto();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIdentityInfo document;
    TIdentityValues values;
    values.ds_name = CryptoWorld::Name("CLIENT_A");
    ASSERT_EQ(document.Build(values), 0);
    const int errors_before = ErrLines(log_, "Криптоинформация (узел) не заполнена");
    FillCryptoFields(*crypto, document, c.node_name, CryptoWorld::Name("CLIENT_A"), log_);
    auto attribute = [&](const char* path, const char* name) {
      return std::string(document.document().select_node(path).node().attribute(name).value());
    };
    const bool known = c.node_name == CryptoWorld::Name("NODE");
    EXPECT_EQ(!attribute("identification/crypto_info/nodecert/sign", "sernum").empty(), known);
    EXPECT_EQ(attribute("identification/crypto_info/nodecrl", "num").empty(), !known);
    EXPECT_EQ(ErrLines(log_, "Криптоинформация (узел) не заполнена") - errors_before,
              c.fits ? 0 : 1);
    // The client's own fields are filled whatever happened to the node's.
    EXPECT_FALSE(attribute("identification/crypto_info/clientcert/sign", "sernum").empty());
    EXPECT_FALSE(attribute("identification/crypto_info/clientcrl", "from").empty());
  }
}

}  // namespace
}  // namespace velt
