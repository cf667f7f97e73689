// Text inside the XML documents the system writes by hand (delivery
// confirmations, verification reports).
#ifndef VELT_COMMON_XML_TEXT_H_
#define VELT_COMMON_XML_TEXT_H_

#include <string>
#include <string_view>

namespace velt {

// `text` (UTF-8) as XML character data that may also stand in an attribute
// between double quotes: "&", "<", ">" and the quote as entities, tab and
// line ends as character references (an attribute would normalise them to
// spaces), and what XML 1.0 cannot hold at all (other control characters,
// bytes that are not UTF-8, U+FFFE and U+FFFF) as U+FFFD.
std::string XmlEscaped(std::string_view text);

}  // namespace velt

#endif  // VELT_COMMON_XML_TEXT_H_
