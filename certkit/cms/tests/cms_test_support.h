// Calls of the message exports that the tests share: signing, verifying,
// enveloping and opening with buffers sized by the library's own answers.
#ifndef VELT_CERTKIT_CMS_TESTS_CMS_TEST_SUPPORT_H_
#define VELT_CERTKIT_CMS_TESTS_CMS_TEST_SUPPORT_H_

#include <optional>
#include <string>
#include <vector>

#include "certkit/cms/tests/cms_world.h"

namespace velt::certkit::testing {

struct Made {
  int result;
  Bytes message;
};

// SignMessage with `flags` (bit 0 attributes unsigned, bit 1 detached).
Made Sign(CertkitStore store, const Participant& p, const CertificateContext& signer,
          const Bytes& data, uint8_t flags = 0, int include_certificate = 1,
          const char* description = nullptr);

struct Verified {
  int result = 0;
  std::vector<int> statuses;
  std::vector<std::string> names, times, descriptions, types;
  Bytes content;
};
Verified Verify(CertkitProv prov, const CertificateCollection* candidates, const Bytes& message,
                int verify = 1, const std::optional<Bytes>& detached = std::nullopt);

Made Envelope(const Participant& sender, const std::vector<CertificateContext*>& recipients,
              const Bytes& data, const char* description = nullptr);
struct Opened {
  int result = 0;
  std::string sender_name, time, description;
  Bytes content;
};
Opened Open(const Participant& own, const CertificateCollection* senders, const Bytes& message);

Made MacMessage(const Participant& sender, const std::vector<CertificateContext*>& recipients,
                const Bytes& data);
struct MacChecked {
  int result = 0;
  int status = 0;
  std::string sender_name;
  Bytes content;
};
MacChecked CheckMac(const Participant& own, const CertificateCollection* senders,
                    const Bytes& message, int verify = 1);

// Bytes of `size` from a fixed pattern.
Bytes Body(size_t size);

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_CMS_TESTS_CMS_TEST_SUPPORT_H_
