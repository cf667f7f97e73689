#include "tools/veltnode/node_identification.h"

#include <cerrno>
#include <pugixml.hpp>

#include "common/base64.h"
#include "platform/error.h"
#include "platform/text_encoding.h"

namespace velt {
namespace {

class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override {
    text_.append(static_cast<const char*>(data), size);
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

pugi::xml_node Element(const pugi::xml_document& document, const char* path) {
  pugi::xml_node node = document.select_node(path).node();
  if (!node) throw Error(EINVAL, std::string("node identification lacks ") + path);
  return node;
}

// The element's content becomes `der` in one CDATA section, or nothing.
void SetContent(const pugi::xml_document& document, const char* path,
                const std::vector<uint8_t>& der) {
  pugi::xml_node element = Element(document, path);
  while (element.first_child()) element.remove_child(element.first_child());
  if (!der.empty()) element.append_child(pugi::node_cdata).set_value(Base64Encode(der).c_str());
}

}  // namespace

std::string NodeIdentificationText(const TIdentityValues& values,
                                   const TIdentificationCrypto* crypto) {
  TIdentityInfo own;
  if (own.Build(values) != 0) throw Error(EINVAL, own.error_text());
  if (crypto == nullptr) return own.ToText();
  own.SetNodeCryptSerial(crypto->node_crypt.serial);
  own.SetNodeSignSerial(crypto->node_sign.serial);
  if (!crypto->node_crl.der.empty()) own.SetNodeCRLInfo(crypto->node_crl.info);
  own.SetClientCryptSerial(crypto->client_crypt.serial);
  own.SetClientSignSerial(crypto->client_sign.serial);
  if (!crypto->client_crl.der.empty()) own.SetClientCRLInfo(crypto->client_crl.info);

  // The document object only reads CDATA sections; the node writes them
  // into a copy of the built tree.
  pugi::xml_document document;
  std::string built = own.ToUtf8();
  if (!document.load_buffer(built.data(), built.size(),
                            pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8)) {
    throw Error(EINVAL, "node identification does not parse back");
  }
  SetContent(document, "identification/crypto_info/nodecert/crypt", crypto->node_crypt.der);
  SetContent(document, "identification/crypto_info/nodecert/sign", crypto->node_sign.der);
  SetContent(document, "identification/crypto_info/nodecrl", crypto->node_crl.der);
  SetContent(document, "identification/crypto_info/clientcert/crypt", crypto->client_crypt.der);
  SetContent(document, "identification/crypto_info/clientcert/sign", crypto->client_sign.der);
  SetContent(document, "identification/crypto_info/clientcrl", crypto->client_crl.der);
  StringWriter writer;
  document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return Utf8ToCp1251(writer.text());
}

}  // namespace velt
