/*
 * Builds, serialises, parses and edits the XML identification document with pugixml. Build writes
 * a fixed tree in which every element that the setters and getters address already exists;
 * FromText replaces that tree with a parsed one instead. Element looks up a path and throws when
 * it is missing, so Build or FromText must run before any setter or getter. Certificates and
 * revocation lists are kept as base64 text inside CDATA sections. ToText and FromText convert
 * between Windows-1251 on the wire and UTF-8 inside the document.
 */
#include "service/protocol/identity_info.h"

#include <cstdio>
#include <exception>

#include "common/base64.h"
#include "platform/error.h"
#include "platform/text_encoding.h"
#include "service/protocol/protocol_errors.h"

namespace velt {
namespace {

// Paths for select_node, taken from the document root; they match the tree that Build creates.
constexpr const char* kNodeSign = "identification/crypto_info/nodecert/sign";
constexpr const char* kNodeCrypt = "identification/crypto_info/nodecert/crypt";
constexpr const char* kNodeCrl = "identification/crypto_info/nodecrl";
constexpr const char* kClientSign = "identification/crypto_info/clientcert/sign";
constexpr const char* kClientCrypt = "identification/crypto_info/clientcert/crypt";
constexpr const char* kClientCrl = "identification/crypto_info/clientcrl";
constexpr const char* kCryptoInfo = "identification/crypto_info";

// FirstCharacters counts this in code points, not bytes, so a Cyrillic date text is not cut in the
// middle of a character.
constexpr int kCrlDateLength = 16;  // characters of a CRL date that are sent

// The first `count` characters (code points) of UTF-8 `text`.
std::string FirstCharacters(std::string_view text, int count) {
  size_t end = 0;
  // Only lead bytes (those that are not 10xxxxxx) are counted, and the loop breaks on the lead
  // byte of character number count+1. For "abc" with count 2 it stops at end 2, giving "ab". A
  // shorter text runs to its end and is returned whole.
  for (int n = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && n++ == count) break;
  }
  return std::string(text.substr(0, end));
}

std::string TwoDigits(int v) {
  char text[16];
  // Pads to two digits, so 5 becomes "05". The 16-byte buffer holds any int.
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

pugi::xml_node AppendLeaf(pugi::xml_node parent, const char* name, const std::string& text) {
  pugi::xml_node leaf = parent.append_child(name);
  leaf.text().set(text.c_str());
  return leaf;
}

// An element with the given empty attributes and one empty CDATA section.
pugi::xml_node AppendCdataElement(pugi::xml_node parent, const char* name,
                                  std::initializer_list<const char*> attributes) {
  pugi::xml_node element = parent.append_child(name);
  for (const char* a : attributes) element.append_attribute(a) = "";
  // The empty CDATA section is a place for SetCdataBytes to fill; until it is filled, CdataBytes
  // reads it as no bytes.
  element.append_child(pugi::node_cdata);
  return element;
}

// Collects pugixml's output into one in-memory string for ToUtf8.
class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override {
    text_.append(static_cast<const char*>(data), size);
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace

int TIdentityInfo::Build(const TIdentityValues& v) {
  // Cleared first so that a successful call leaves no text from an earlier failure.
  error_text_.clear();
  try {
    // reset drops any tree left by an earlier Build or FromText.
    document_.reset();
    pugi::xml_node declaration = document_.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";

    pugi::xml_node identification = document_.append_child("identification");
    identification.append_attribute("version") = "1";

    pugi::xml_node client = identification.append_child("client_info");
    AppendLeaf(client, "dsname", v.ds_name);
    AppendLeaf(client, "dsver", v.program_version);
    AppendLeaf(client, "zazid", v.protocol_name);
    AppendLeaf(client, "dstype", std::to_string(v.client_type));

    const std::tm& t = v.local_time;
    pugi::xml_node system = identification.append_child("system_info");
    AppendLeaf(system, "osver", v.os_name);
    AppendLeaf(system, "osspver", v.service_pack);
    AppendLeaf(system, "timelocale", std::to_string(v.time_zone_hours));
    AppendLeaf(system, "localtime",
               TwoDigits(t.tm_hour) + ":" + TwoDigits(t.tm_min) + ":" + TwoDigits(t.tm_sec));
    char date[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    AppendLeaf(system, "localdate", date);

    identification.append_child("modules_info");

    pugi::xml_node crypto = identification.append_child("crypto_info");
    pugi::xml_node algorithms = crypto.append_child("algorithms");
    for (const char* a : {"sign", "encode", "authorize"}) algorithms.append_attribute(a) = "none";
    AppendCdataElement(crypto, "nodecrl", {"num", "from", "till"});
    AppendCdataElement(crypto, "clientcrl", {"num", "from", "till"});
    // Each party gets sign and crypt children carrying an empty sernum. These are the elements
    // that the kNode* and kClient* paths name.
    for (const char* party : {"nodecert", "clientcert"}) {
      pugi::xml_node cert = crypto.append_child(party);
      AppendCdataElement(cert, "sign", {"sernum"});
      AppendCdataElement(cert, "crypt", {"sernum"});
    }
    return 0;
  } catch (const Error& e) {
    error_text_ = e.what();
    // A velt::Error keeps its own code; any other exception is reported as kErrUnformalized.
    return static_cast<int>(e.code());
  } catch (const std::exception& e) {
    error_text_ = e.what();
    return kErrUnformalized;
  }
}

std::string TIdentityInfo::ToUtf8() const {
  StringWriter writer;
  // Our own declaration node is written; pugixml adds none.
  document_.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(writer.text());
}

// The declaration Build wrote still names utf-8; FromText on the receiving side ignores it.
std::string TIdentityInfo::ToText() const { return Utf8ToCp1251(ToUtf8()); }

int TIdentityInfo::FromText(std::span<const uint8_t> bytes) {
  return FromText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int TIdentityInfo::FromText(std::string_view bytes) {
  error_text_.clear();
  std::string utf8;
  try {
    utf8 = Cp1251ToUtf8(bytes);
  } catch (const Error& e) {
    error_text_ = e.what();
    // A zero code is replaced so that a failed conversion never returns 0.
    return e.code() != 0 ? static_cast<int>(e.code()) : kErrUnformalized;
  } catch (const std::exception&) {
    error_text_ = "Unknown system error on call to MultiByteToWideChar";
    return kErrUnformalized;
  }
  // The bytes were converted already: whatever encoding the declaration
  // names, the text is parsed as UTF-8.
  pugi::xml_parse_result result = document_.load_buffer(
      utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
  if (result) return 0;
  // Guards the case of a failed result that still reports status_ok, so that 0 is returned only on
  // success.
  if (result.status == pugi::status_ok) {
    error_text_ = "Unknown MSXML parse error on call to loadXML";
    return kErrUnformalized;
  }
  error_text_ =
      std::string(result.description()) + " (offset " + std::to_string(result.offset) + ")";
  // pugixml's status_ok is 0, so any status returned here is nonzero.
  return static_cast<int>(result.status);
}

void TIdentityInfo::SetNodeSignSerial(std::string_view s) { SetAttribute(kNodeSign, "sernum", s); }
void TIdentityInfo::SetNodeCryptSerial(std::string_view s) {
  SetAttribute(kNodeCrypt, "sernum", s);
}
void TIdentityInfo::SetNodeCRLInfo(const TCrlInfo& crl) { SetCrl(kNodeCrl, crl); }
void TIdentityInfo::SetClientSignSerial(std::string_view s) {
  SetAttribute(kClientSign, "sernum", s);
}
void TIdentityInfo::SetClientCryptSerial(std::string_view s) {
  SetAttribute(kClientCrypt, "sernum", s);
}
void TIdentityInfo::SetClientCRLInfo(const TCrlInfo& crl) { SetCrl(kClientCrl, crl); }

void TIdentityInfo::SetKeyMigration(std::span<const uint8_t> blob) {
  if (blob.empty()) return;
  // This requires crypto_info to exist. Each call appends another element, so two calls give two
  // of them.
  pugi::xml_node crypto = Element(kCryptoInfo);
  pugi::xml_node migration = crypto.append_child("move_from_karst");
  migration.append_child(pugi::node_cdata).set_value(Base64Encode(blob).c_str());
}

void TIdentityInfo::SetNodeCryptCert(std::span<const uint8_t> der) {
  SetCdataBytes(kNodeCrypt, der);
}
void TIdentityInfo::SetNodeSignCert(std::span<const uint8_t> der) { SetCdataBytes(kNodeSign, der); }
void TIdentityInfo::SetNodeCRL(std::span<const uint8_t> der) { SetCdataBytes(kNodeCrl, der); }
void TIdentityInfo::SetClientCryptCert(std::span<const uint8_t> der) {
  SetCdataBytes(kClientCrypt, der);
}
void TIdentityInfo::SetClientSignCert(std::span<const uint8_t> der) {
  SetCdataBytes(kClientSign, der);
}
void TIdentityInfo::SetClientCRL(std::span<const uint8_t> der) { SetCdataBytes(kClientCrl, der); }

std::vector<uint8_t> TIdentityInfo::GetNodeCryptCert() const { return CdataBytes(kNodeCrypt); }
std::vector<uint8_t> TIdentityInfo::GetNodeSignCert() const { return CdataBytes(kNodeSign); }
std::vector<uint8_t> TIdentityInfo::GetNodeCRL() const { return CdataBytes(kNodeCrl); }
std::vector<uint8_t> TIdentityInfo::GetClientCryptCert() const { return CdataBytes(kClientCrypt); }
std::vector<uint8_t> TIdentityInfo::GetClientSignCert() const { return CdataBytes(kClientSign); }
std::vector<uint8_t> TIdentityInfo::GetClientCRL() const { return CdataBytes(kClientCrl); }

pugi::xml_node TIdentityInfo::Element(const char* path) const {
  // select_node returns the first match only. An empty node means the path is absent, and that
  // becomes a velt::Error.
  pugi::xml_node node = document_.select_node(path).node();
  if (!node) {
    throw Error(kErrUnformalized,
                std::string("В идентификационном документе нет элемента ") + path);
  }
  return node;
}

void TIdentityInfo::SetAttribute(const char* path, const char* attribute, std::string_view value) {
  pugi::xml_node element = Element(path);
  pugi::xml_attribute a = element.attribute(attribute);
  // An existing attribute is overwritten in place; on a parsed document that lacks it, the
  // attribute is appended.
  if (!a) a = element.append_attribute(attribute);
  // The copy into a std::string supplies the terminating NUL that a string_view does not
  // guarantee.
  a.set_value(std::string(value).c_str());
}

void TIdentityInfo::SetCrl(const char* path, const TCrlInfo& crl) {
  SetAttribute(path, "from", FirstCharacters(crl.from, kCrlDateLength));
  SetAttribute(path, "till", FirstCharacters(crl.till, kCrlDateLength));
  // num is written as decimal text; from and till are truncated to kCrlDateLength characters.
  SetAttribute(path, "num", std::to_string(crl.number));
}

std::vector<uint8_t> TIdentityInfo::CdataBytes(const char* path) const {
  for (pugi::xml_node child : Element(path).children()) {
    // Non-CDATA children, such as plain text, are skipped. Only the first CDATA section is
    // decoded.
    if (child.type() == pugi::node_cdata) return Base64Decode(child.value());
  }
  return {};
}

void TIdentityInfo::SetCdataBytes(const char* path, std::span<const uint8_t> der) {
  pugi::xml_node element = Element(path);
  while (element.first_child()) element.remove_child(element.first_child());
  if (!der.empty()) element.append_child(pugi::node_cdata).set_value(Base64Encode(der).c_str());
}

}  // namespace velt
