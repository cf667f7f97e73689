#include "common/xml_text.h"

#include "platform/text_encoding.h"

namespace velt {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence of a character XML allows that
// starts `s` (its first byte is above 0x7F), or 0; U+FFFE and U+FFFF are
// not characters XML allows.
size_t XmlCharLength(std::string_view s) {
  size_t n = Utf8SequenceLength(s);
  if (n == 3 && static_cast<uint8_t>(s[0]) == 0xEF && static_cast<uint8_t>(s[1]) == 0xBF &&
      static_cast<uint8_t>(s[2]) >= 0xBE)
    return 0;
  return n;
}

}  // namespace

std::string XmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) {
      const size_t n = XmlCharLength(text.substr(i));
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    switch (b) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (b < 0x20) {
          out += kReplacement;  // XML 1.0 has no form for it
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  return out;
}

}  // namespace velt
