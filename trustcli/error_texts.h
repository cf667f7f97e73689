// The texts of the library's codes 300-399. Stateless; thread-safe.
#ifndef VELT_TRUSTCLI_ERROR_TEXTS_H_
#define VELT_TRUSTCLI_ERROR_TEXTS_H_

namespace velt::trustcli {

// The text of a code 300-399; nullptr for another number.
const char* ErrorText(int code);

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_ERROR_TEXTS_H_
