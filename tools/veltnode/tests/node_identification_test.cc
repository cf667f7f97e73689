/*
 * Tests the node's identification document. When given crypto parts, the text must parse back
 * through TIdentityInfo's getters, with serial numbers and CRL data in attributes and missing
 * parts left as empty elements. Without crypto parts, it must equal the text TIdentityInfo::Build
 * gives for the same values.
 */
#include "tools/veltnode/node_identification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/protocol/identity_info.h"

namespace velt {
namespace {

using Bytes = std::vector<uint8_t>;

// The node's name, program version and OS name are shared by both tests, so their documents can be
// compared.
TIdentityValues NodeValues() {
  TIdentityValues values;
  values.ds_name = "C=KZ;O=DEMO;CN=TESTNODE";
  values.program_version = "veltnode 3.0.0.1";
  values.os_name = "LINUX";
  return values;
}

// Returns the first node matching the XPath `path`. When nothing matches, the node is empty and
// tests as false.
pugi::xml_node At(const TIdentityInfo& doc, const char* path) {
  return doc.document().select_node(path).node();
}

// The client reads each part back with the document's getters; the
// attributes say what it is; a part the node lacks is an element without
// content, which the client skips.
TEST(ANodeIdentification, CarriesWhatTheClientInstallsAndLeavesMissingPartsEmpty) {
  TIdentificationCrypto sent;
  sent.node_crypt = {Bytes{0x30, 0x82, 1, 2}, "0A"};
  sent.node_sign = {Bytes{0x30, 3, 4, 5}, "0B"};
  // The CRL's two times and its number become the nodecrl element's from, till and num attributes,
  // which are checked below.
  sent.node_crl = {Bytes{0x30, 9, 9}, {"20261201000000Z", "20270101000000Z", 7}};
  sent.client_sign = {Bytes(1500, 0xEE), "C1"};
  // No encryption certificate and no CRL for the client.

  TIdentityInfo doc;
  // FromText returns 0 on success; otherwise error_text tells why the document did not parse.
  ASSERT_EQ(doc.FromText(NodeIdentificationText(NodeValues(), &sent)), 0) << doc.error_text();
  EXPECT_EQ(doc.GetNodeCryptCert(), sent.node_crypt.der);
  EXPECT_EQ(doc.GetNodeSignCert(), sent.node_sign.der);
  EXPECT_EQ(doc.GetNodeCRL(), sent.node_crl.der);
  EXPECT_EQ(doc.GetClientSignCert(), sent.client_sign.der);
  EXPECT_TRUE(doc.GetClientCryptCert().empty());
  EXPECT_TRUE(doc.GetClientCRL().empty());

  const struct {
    const char* path;
    const char* attribute;
    const char* value;
  } attributes[] = {
      {"identification/crypto_info/nodecert/crypt", "sernum", "0A"},
      {"identification/crypto_info/nodecert/sign", "sernum", "0B"},
      {"identification/crypto_info/clientcert/sign", "sernum", "C1"},
      {"identification/crypto_info/clientcert/crypt", "sernum", ""},
      {"identification/crypto_info/nodecrl", "num", "7"},
      {"identification/crypto_info/nodecrl", "from", "20261201000000Z"},
      {"identification/crypto_info/nodecrl", "till", "20270101000000Z"},
      {"identification/crypto_info/clientcrl", "num", ""},
      {"identification/client_info/dsname", nullptr, "C=KZ;O=DEMO;CN=TESTNODE"},
  };
  for (const auto& a : attributes) {
    SCOPED_TRACE(std::string(a.path) + " " + (a.attribute ? a.attribute : ""));
    pugi::xml_node element = At(doc, a.path);
    // Every listed element must exist, including those for missing parts.
    ASSERT_TRUE(element);
    EXPECT_STREQ(a.attribute ? element.attribute(a.attribute).value() : element.child_value(),
                 a.value);
  }
  // The two missing parts exist as elements with empty attributes, but they hold no child: neither
  // text nor nodes.
  for (const char* empty :
       {"identification/crypto_info/clientcert/crypt", "identification/crypto_info/clientcrl"}) {
    EXPECT_FALSE(At(doc, empty).first_child()) << empty << " has content";
  }
}

TEST(ANodeIdentification, WithoutKeysIsTheBuildersDocument) {
  TIdentityInfo built;
  ASSERT_EQ(built.Build(NodeValues()), 0);
  // With nullptr for the crypto, the text is exactly the builder's, so the function adds nothing
  // of its own.
  EXPECT_EQ(NodeIdentificationText(NodeValues(), nullptr), built.ToText());
}

}  // namespace
}  // namespace velt
