// Distinguished names: the short name texts of the system ("C=KZ;O=Bank;
// CN=Desk 1") and the X.500 Name encoding of certificates, CMS attributes
// and PKCS#10 requests.
//
// Texts here are UTF-8. Attribute values inside a Name are the Windows-1251
// bytes of the text, put into the string unchanged (PrintableString, or
// IA5String for E), because that is what the certification authority and
// the peers read; a character Windows-1251 cannot hold is refused. Values
// that peers wrote as UTF8String or BMPString are read as such.
//
// Every function that writes into a caller's buffer writes a NUL-terminated
// text only when the whole text and its NUL fit, never past the buffer and
// never a cut character; otherwise it gives kNameBufferTooSmall and leaves
// an empty text (when the buffer has room for the NUL).
//
// Stateless and thread-safe.
#ifndef VELT_CERTKIT_DER_NAME_H_
#define VELT_CERTKIT_DER_NAME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velt::certkit {

// Results of the name conversions. Callers turn any non-zero result into
// their own code.
enum NameResult : int {
  kNameOk = 0,
  kNameBadKey = 1,    // unknown key, part starting with '=', empty value
  kNameBadValue = 2,  // part without '=', value not representable
  kNameBadKeyType = 3,
  kNameBadStructure = 4,    // not a Name of the accepted shape
  kNameBufferTooSmall = 5,  // the caller's buffer cannot hold the text
};

// The text of a result ("Unknown." for codes without one).
const char* NameResultText(int result);

// Each part of a split name holds at most this many characters, and a
// fixed field of a split name is this many bytes.
inline constexpr size_t kNamePartChars = 127;
inline constexpr size_t kNameFieldSize = 128;

// Country, organisation and common name of a name text.
struct NameParts {
  std::string country;
  std::string organization;
  std::string common_name;
};

// Splits a name text: for each of C, O and CN the value after "C=", "c=",
// "C =" or "c =" (the first of these found, in that order; likewise "O=" ..
// and "CN=", "cn=", "CN =", "cn ="), from after leading blanks, CR and LF up
// to ';', CR, LF, ',' or the end, trailing blanks removed, at most
// kNamePartChars characters (cut between characters); a part that is present
// but empty becomes "NONAME", a missing one stays empty.
NameParts SplitName(std::string_view text);

// SplitName into three fixed fields of kNameFieldSize bytes each (the
// country, organisation and common-name fields of the split-name export).
// kNameBufferTooSmall when a part's UTF-8 bytes and NUL do not fit its field.
int SplitNameInto(std::string_view text, std::span<char, kNameFieldSize> country,
                  std::span<char, kNameFieldSize> organization,
                  std::span<char, kNameFieldSize> common_name);

enum class NameSpelling {
  kCompact,  // "C=%s;O=%s;CN=%s": CMS outputs, authentication token, new store entries
  kSpaced,   // "C=%s; O=%s; CN=%s": certificate and CRL contexts, store reads
};

std::string FormatName(const NameParts& parts, NameSpelling spelling);
// The same into a caller's buffer: up to 3 x 127 characters and the
// separators, more than the 256-byte buffers of the callers hold.
int FormatName(const NameParts& parts, NameSpelling spelling, std::span<char> out);

// Text to Name: the parts of the text, taken from the last to the first,
// each as one RelativeDistinguishedName appended to the RDNSequence (a key
// already present is replaced, so the leftmost occurrence wins). Keys are
// C, L, S, O, T, G, I, E, CN, SN, OU in any case.
int TextToName(std::string_view text, std::vector<uint8_t>* name_der);

// The Name check: one SEQUENCE of exactly the given length whose every
// element is a SET of exactly one SEQUENCE of two elements, an OBJECT
// IDENTIFIER first. kNameOk or kNameBadStructure.
int CheckName(std::span<const uint8_t> name_der);

// Name to text: each RDN from the last to the first as key " = " value
// " ; " (an attribute without key written as its dotted OID).
// kNameBadValue for a value holding a control character, ';' or '=', which
// would make the text split into other parts than the Name has.
int NameToText(std::span<const uint8_t> name_der, std::string* text);
int NameToText(std::span<const uint8_t> name_der, std::span<char> out);

// The UTF-8 text of a string value as a peer wrote it: UTF8String as it
// stands (when it is UTF-8), BMPString as UCS-2, every other string type as
// Windows-1251 bytes. Empty optional when it cannot be converted.
std::optional<std::string> StringValueText(uint8_t tag, std::span<const uint8_t> content);

// The first `characters` characters of UTF-8 `text`, cut between characters.
std::string CutToCharacters(std::string_view text, size_t characters);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_NAME_H_
