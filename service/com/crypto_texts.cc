#include "service/com/crypto_texts.h"

#include "platform/error.h"
#include "platform/text_encoding.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// `text` as the value of an XML attribute between double quotes (XML 1.0
// section 2.4 and 3.3.3: no '<', no bare '&', no quote; a line end or a
// tab would be normalised to a space unless written as a reference).
void AppendAttribute(std::string& out, std::string_view text) {
  for (char c : ValidUtf8(text)) {
    switch (c) {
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
      case '\'':
        out += "&apos;";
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
        // XML 1.0 allows no other control character, not even as a reference.
        if (static_cast<unsigned char>(c) < 0x20)
          out += kReplacement;
        else
          out += c;
    }
  }
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != 0 && c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t n = c == 0 ? 0 : Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string VerificationReport(const std::vector<TSignerInfo>& signers) {
  std::string out = "<verifyresult>\r\n";
  for (const TSignerInfo& s : signers) {
    out += "<sign signer=\"";
    AppendAttribute(out, s.signer);
    out += "\" time=\"";
    AppendAttribute(out, s.time);
    out += "\" result=\"" + std::to_string(s.result) + "\" ErrStr=\"";
    AppendAttribute(out, s.error_text);
    out += "\" />\r\n";
  }
  out += "</verifyresult>";
  return out;
}

std::string CryptoName(std::string_view member, std::string_view argument, std::string_view name) {
  auto refuse = [&](const std::string& why) {
    throw Error(kErrUnformalized, std::string(member) + ": " + std::string(argument) + ": " + why);
  };
  if (name.size() >= kCryptoNameField)
    refuse("имя длиннее " + std::to_string(kCryptoNameField - 1) + " байт (" +
           std::to_string(name.size()) + ")");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refuse("управляющий символ в имени");
  if (ValidUtf8(name) != name) refuse("имя не в UTF-8");
  return std::string(name);
}

}  // namespace velt
