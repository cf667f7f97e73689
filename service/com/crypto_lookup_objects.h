// TCertInfo and TCRLInfo: the small result objects of the crypto object's
// certificate and CRL lookups. The lookup fills them from the library's
// records; an object a client creates itself stays empty and answers empty
// values (an empty name and number, no body), never an error.
//
// Main thread only, like every automation object; they hold plain copies
// and never call the library.
#ifndef VELT_SERVICE_COM_CRYPTO_LOOKUP_OBJECTS_H_
#define VELT_SERVICE_COM_CRYPTO_LOOKUP_OBJECTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "service/com/automation_object.h"
#include "service/config/local_ds_info.h"
#include "trustcli/trustcli_exports.h"

namespace velt {

// The members shared by both: the closing check and GetBody.
class TExLookupResult : public AutomationObject {
 public:
  // Fails with the closing error while the service closes.
  explicit TExLookupResult(const TLocalDSInfo& info);
  // The bytes of the certificate or CRL; empty for an object a client made.
  // Closing check.
  ByteArray GetBody() const;
  // GetBody as the bus gives it: no array when the body is empty.
  AutoValue BodyValue() const;

 protected:
  const TLocalDSInfo& info_;
  ByteArray body_;
};

class TExCertInfo final : public TExLookupResult {
 public:
  explicit TExCertInfo(const TLocalDSInfo& info) : TExLookupResult(info) {}
  // From a certificate record; `serial_hex` is its serial number as the
  // library writes it in hexadecimal.
  TExCertInfo(const TLocalDSInfo& info, const CertInfoRecord& record, std::string serial_hex);

  const std::string& Name() const { return name_; }
  const std::string& sernum() const { return sernum_; }

  const InterfaceInfo& Interface() const override;
  AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   std::vector<AutoValue>& out) override;

 private:
  std::string name_;
  std::string sernum_;
};

class TExCRLInfo final : public TExLookupResult {
 public:
  explicit TExCRLInfo(const TLocalDSInfo& info) : TExLookupResult(info) {}
  // From a CRL record and the list's bytes.
  TExCRLInfo(const TLocalDSInfo& info, const CrlInfoRecord& record, ByteArray body);

  const std::string& Name() const { return name_; }
  int32_t number() const { return number_; }
  const std::string& valid_from() const { return valid_from_; }
  const std::string& valid_for() const { return valid_for_; }

  const InterfaceInfo& Interface() const override;
  AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   std::vector<AutoValue>& out) override;

 private:
  std::string name_;
  int32_t number_ = 0;
  std::string valid_from_;
  std::string valid_for_;
};

// The text of a zero-terminated field of `size` bytes: up to its first NUL
// and never past its end, as UTF-8 fit for the bus.
std::string FieldText(const char* field, size_t size);

}  // namespace velt

#endif  // VELT_SERVICE_COM_CRYPTO_LOOKUP_OBJECTS_H_
