/*
 * Turns text into valid UTF-8 for the bus, builds the XML verification report from signer records,
 * and checks participant names for the crypto library. CryptoName reuses ValidUtf8 as its UTF-8
 * test: a name passes only if cleaning leaves it unchanged.
 */
#include "service/com/crypto_texts.h"

#include "common/xml_text.h"
#include "platform/error.h"
#include "platform/text_encoding.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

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
    // NUL never reaches Utf8SequenceLength and is replaced like a bad lead byte; a valid sequence
    // of n bytes is copied whole.
    const size_t n = c == 0 ? 0 : Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out += kReplacement;
      // Only one byte is skipped, so the bytes after a bad lead are tried again as leads.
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
    out += XmlEscaped(s.signer);
    out += "\" time=\"";
    out += XmlEscaped(s.time);
    out += "\" result=\"" + std::to_string(s.result) + "\" ErrStr=\"";
    out += XmlEscaped(s.error_text);
    out += "\" />\r\n";
  }
  out += "</verifyresult>";
  return out;
}

std::string CryptoName(std::string_view member, std::string_view argument, std::string_view name) {
  auto refuse = [&](const std::string& why) {
    throw Error(kErrUnformalized, std::string(member) + ": " + std::string(argument) + ": " + why);
  };
  // Counted in bytes; the field keeps one byte for its terminator, so a name of exactly
  // kCryptoNameField bytes is refused.
  if (name.size() >= kCryptoNameField)
    refuse("имя длиннее " + std::to_string(kCryptoNameField - 1) + " байт (" +
           std::to_string(name.size()) + ")");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refuse("управляющий символ в имени");
  // NUL is already refused above, so any difference here means an invalid sequence.
  if (ValidUtf8(name) != name) refuse("имя не в UTF-8");
  return std::string(name);
}

}  // namespace velt
