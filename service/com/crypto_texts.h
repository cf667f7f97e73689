// The texts the crypto objects exchange with their clients: the
// verification report they give and the participant names they take.
// Stateless and thread-safe.
#ifndef VELT_SERVICE_COM_CRYPTO_TEXTS_H_
#define VELT_SERVICE_COM_CRYPTO_TEXTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "service/crypto/child_crypto.h"

namespace velt {

// The report of a verification: "<verifyresult>" CR LF, one line
//   <sign signer="..." time="..." result="N" ErrStr="..." /> CR LF
// per signer in order, then "</verifyresult>". It is well-formed XML
// whatever the names hold (XmlEscaped: '&', '<', '>' and '"' as entities,
// tab and line ends as character references, other control characters and
// bytes that are not UTF-8 as U+FFFD). The error text is the library's
// UTF-8 text, escaped the same way.
std::string VerificationReport(const std::vector<TSignerInfo>& signers);

// `text` with every byte sequence that is not UTF-8 (and NUL) replaced by
// U+FFFD: the bus carries only UTF-8 text.
std::string ValidUtf8(std::string_view text);

// A participant's name as the library takes it: a zero-terminated field of
// kCryptoNameField bytes holds at most kCryptoNameField - 1 bytes and its
// terminator. A longer name (which, cut, could name another participant), a
// NUL or a control character in it is refused with the service error 1000
// naming `member` and `argument`.
std::string CryptoName(std::string_view member, std::string_view argument, std::string_view name);

}  // namespace velt

#endif  // VELT_SERVICE_COM_CRYPTO_TEXTS_H_
