// TIdentityInfo: the identification document exchanged with the delivery
// node when a session opens. The client builds its own document (who it is,
// the machine, the serial numbers and revocation-list data it holds, and
// optionally a key-migration message); the node's document has the same
// shape and delivers certificates and revocation lists as base64 text in
// CDATA sections. Documents travel as Windows-1251 bytes (ToText/FromText).
//
// One object per document; not thread-safe. Build and FromText never throw:
// they return 0 or an error code and set error_text(). Setters and getters
// throw velt::Error when the element they address is missing.
#ifndef VELT_SERVICE_PROTOCOL_IDENTITY_INFO_H_
#define VELT_SERVICE_PROTOCOL_IDENTITY_INFO_H_

#include <cstdint>
#include <ctime>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// What the client says about itself; filled from the configuration and the
// system by the session.
struct TIdentityValues {
  std::string ds_name;                      // dsname
  std::string program_version;              // dsver
  std::string protocol_name = "RUZOR 3.0";  // zazid
  int client_type = 2;                      // dstype
  std::string os_name;                      // osver
  std::string service_pack;                 // osspver
  int time_zone_hours = 0;                  // timelocale
  std::tm local_time{};                     // localtime "hh:nn:ss" and localdate "yyyymmdd"
};

// Revocation-list data of one party: validity start and end (only the first
// 16 characters are sent) and the list's number.
struct TCrlInfo {
  std::string from;
  std::string till;
  uint32_t number = 0;
};

class TIdentityInfo {
 public:
  TIdentityInfo() = default;
  TIdentityInfo(const TIdentityInfo&) = delete;
  TIdentityInfo& operator=(const TIdentityInfo&) = delete;

  // Replaces the document with the client's document. 0, or an error code
  // with error_text() set.
  int Build(const TIdentityValues& values);

  // The document as Windows-1251 bytes, as it is sent. Throws velt::Error
  // when a text holds a character Windows-1251 cannot represent.
  std::string ToText() const;
  // The document as UTF-8 text, for the logs.
  std::string ToUtf8() const;

  // Replaces the document with the one in `bytes` (Windows-1251). 0 on
  // success; on a parse failure the parser's status (and error_text() its
  // reason and offset); on a conversion failure its code and text.
  int FromText(std::span<const uint8_t> bytes);
  int FromText(std::string_view bytes);

  void SetNodeSignSerial(std::string_view serial);
  void SetNodeCryptSerial(std::string_view serial);
  void SetNodeCRLInfo(const TCrlInfo& crl);
  void SetClientSignSerial(std::string_view serial);
  void SetClientCryptSerial(std::string_view serial);
  void SetClientCRLInfo(const TCrlInfo& crl);
  // Appends the key-migration element holding `blob` (a message blob) in
  // base64; does nothing for an empty blob.
  void SetKeyMigration(std::span<const uint8_t> blob);

  // What the node delivers: `der` as base64 in the element's one CDATA
  // section; empty bytes leave the element without content.
  void SetNodeCryptCert(std::span<const uint8_t> der);
  void SetNodeSignCert(std::span<const uint8_t> der);
  void SetNodeCRL(std::span<const uint8_t> der);
  void SetClientCryptCert(std::span<const uint8_t> der);
  void SetClientSignCert(std::span<const uint8_t> der);
  void SetClientCRL(std::span<const uint8_t> der);

  // Decoded content of the first CDATA child of the element; empty when the
  // element has no CDATA child or an empty one.
  std::vector<uint8_t> GetNodeCryptCert() const;
  std::vector<uint8_t> GetNodeSignCert() const;
  std::vector<uint8_t> GetNodeCRL() const;
  std::vector<uint8_t> GetClientCryptCert() const;
  std::vector<uint8_t> GetClientSignCert() const;
  std::vector<uint8_t> GetClientCRL() const;

  const std::string& error_text() const { return error_text_; }
  const pugi::xml_document& document() const { return document_; }

 private:
  pugi::xml_node Element(const char* path) const;
  void SetAttribute(const char* path, const char* attribute, std::string_view value);
  void SetCrl(const char* path, const TCrlInfo& crl);
  std::vector<uint8_t> CdataBytes(const char* path) const;
  void SetCdataBytes(const char* path, std::span<const uint8_t> der);

  pugi::xml_document document_;
  std::string error_text_;
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_IDENTITY_INFO_H_
