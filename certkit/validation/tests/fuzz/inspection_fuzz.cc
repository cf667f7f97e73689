// Fuzz harness of the inspection and single checks: every certificate and
// CRL reading on the same bytes, with the bounds their callers' fields
// rest on. Signature checks need a provider and stay out.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "certkit/store/certificate_records.h"
#include "certkit/validation/certificate_checks.h"
#include "certkit/validation/inspection.h"

namespace cv = velt::certkit::validation;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Certificate(std::span<const uint8_t> in) {
  cv::NameText name;
  if (cv::CertSubject(in, &name) == 0) Require(name.common_name.size() <= 127 * 4);
  std::string from, to;
  if (cv::CertValidity(in, &from, &to) == 0) Require(from.size() == 15 && to.size() == 15);
  std::vector<cv::OtherName> others;
  if (cv::CertOtherNames(in, &others) == 0) {
    Require(others.size() <= cv::kMaxOtherNames);
    for (const auto& o : others) Require(o.value.size() <= cv::kMaxOtherNameValue);
  }
  std::vector<cv::Policy> policies;
  if (cv::CertPolicies(in, &policies) == 0) {
    for (const auto& p : policies) Require(p.notice_text.size() <= 200 * 4);
  }
  cv::DistributionAddresses addresses;
  if (cv::CertDistributionAddresses(in, &addresses) == 0) {
    Require(!addresses.crl || addresses.crl->size() <= 15);
  }
  std::optional<uint32_t> path_length;
  (void)cv::CheckIsCa(in, &path_length);
  (void)cv::CheckIsRoot(in);
  (void)cv::CheckTimeValidity(in, "20260101000000Z");
  CertificateContext context;
  (void)velt::certkit::FillCertificateContext(in, &context);
}

void Crl(std::span<const uint8_t> in) {
  std::vector<cv::RevokedEntry> entries;
  (void)cv::CrlEntries(in, &entries);
  std::string name;
  (void)cv::CrlAlternativeName(in, &name);
  uint32_t number = 0;
  (void)cv::CrlNumber(in, &number);
  (void)cv::CheckCrlTimeValidity(in, "20260101000000Z");
  int order = 0;
  if (cv::CompareCrls(in, in, &order) == 0) Require(order == 1);
  CRLContext context{};
  if (velt::certkit::FillCrlContext(in, &context) == 0)
    velt::certkit::ReleaseCrlContextCopy(&context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  Certificate(in);
  Crl(in);
  // The revocation index over the same bytes as both parts.
  (void)cv::CheckRevocation(in, in);
  return 0;
}
