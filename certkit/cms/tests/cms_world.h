// The participants of the message tests: a CA and its participants made by
// the real veltca program, each with a provider context opened on its key
// container and the certificate records the engine takes. veltca's
// certificates carry the signature key; the records for enveloped and MAC
// messages carry the participant's key-exchange public key in their place,
// since key agreement uses the exchange pair.
#ifndef VELT_CERTKIT_CMS_TESTS_CMS_WORLD_H_
#define VELT_CERTKIT_CMS_TESTS_CMS_WORLD_H_

#include <memory>
#include <string>
#include <vector>

#include "certkit/cms/tests/cms_library.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr char kSignatureOid[] = "1.3.6.1.4.1.32473.1.2.2";
inline constexpr char kDigestOid[] = "1.3.6.1.4.1.32473.1.2.1";
inline constexpr char kCipherOid[] = "1.3.6.1.4.1.32473.1.2.4";
inline constexpr char kMacOid[] = "1.3.6.1.4.1.32473.1.2.3";

struct Participant {
  std::string name;  // the name text of its subject
  CertkitProv prov = 0;
  Bytes certificate;
  CertificateContext signing{};   // the certificate's record
  CertificateContext exchange{};  // the same with the key-exchange key
  Bytes signature_key;            // PUBLICKEYBLOB of the signature pair
};

class CmsWorld {
 public:
  // `count` participants "C=KZ;O=Bank;CN=p<i>" with serials 100 + i.
  explicit CmsWorld(int count);
  ~CmsWorld();
  CmsWorld(const CmsWorld&) = delete;
  CmsWorld& operator=(const CmsWorld&) = delete;

  Participant& operator[](size_t i) { return *participants_[i]; }
  CertkitStore store() const { return store_; }
  const std::string& dir() const { return dir_.path(); }
  // Runs veltca with `args`, expecting success.
  void Veltca(const std::vector<std::string>& args) const;
  // A participant not in the world's list, of a name of the caller's.
  std::unique_ptr<Participant> Make(const std::string& file, const std::string& subject,
                                    const std::string& serial) const;

 private:
  ::velt::testing::TempDir home_, registry_, dir_;
  ::velt::testing::ScopedEnv home_env_, registry_env_;
  CertkitStore store_ = nullptr;
  CertkitProv verify_prov_ = 0;
  std::vector<std::unique_ptr<Participant>> participants_;
};

// A collection over records (not owned) as the store hands them out.
class Collection {
 public:
  explicit Collection(std::vector<CertificateContext*> contexts) : contexts_(std::move(contexts)) {
    collection_.count = static_cast<uint32_t>(contexts_.size());
    collection_.contexts = contexts_.data();
  }
  const CertificateCollection* get() const { return &collection_; }

 private:
  std::vector<CertificateContext*> contexts_;
  CertificateCollection collection_{};
};

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_CMS_TESTS_CMS_WORLD_H_
