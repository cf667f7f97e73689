// Windows-1251 <-> UTF-8 conversion at the boundaries where bytes are read by
// another participant or an existing file (envelopes, identification
// documents, names inside X.500 names). Inside the programs text is UTF-8.
// Stateless and thread-safe.
#ifndef VELT_PLATFORM_TEXT_ENCODING_H_
#define VELT_PLATFORM_TEXT_ENCODING_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velt {

// UTF-8 -> Windows-1251. A character that Windows-1251 cannot hold, or bytes
// that are not UTF-8, throw velt::Error (code EILSEQ) naming the character
// and its position; nothing is substituted.
std::string Utf8ToCp1251(std::string_view utf8);

// Windows-1251 -> UTF-8. The one unassigned byte (0x98) throws velt::Error.
std::string Cp1251ToUtf8(std::string_view cp1251);

// Windows-1251 -> UTF-8 for text only shown to people (a peer's error text in
// a log): the unassigned byte is written "\x98" instead of failing.
std::string Cp1251ToUtf8ForDisplay(std::string_view cp1251);

// Length of the valid UTF-8 sequence of two to four bytes at the start of
// `s` (not empty), or 0 (RFC 3629 section 4: no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t Utf8SequenceLength(std::string_view s);

// Number of characters (code points) of a UTF-8 text.
size_t Utf8Length(std::string_view utf8);

}  // namespace velt

#endif  // VELT_PLATFORM_TEXT_ENCODING_H_
