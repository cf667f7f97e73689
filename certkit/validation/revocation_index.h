// RevocationIndex: the serial numbers a CRL lists, sorted, so that a
// lookup costs a binary search once the CRL is parsed. CRLs of a few
// hundred thousand entries are common for a large authority, and the
// service checks every signer against one.
//
// IndexOf keeps the indexes of the last few CRLs it was given: a CRL seen
// again (the same bytes, compared whole) is not parsed again. Thread-safe.
#ifndef VELT_CERTKIT_VALIDATION_REVOCATION_INDEX_H_
#define VELT_CERTKIT_VALIDATION_REVOCATION_INDEX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velt::certkit::validation {

class RevocationIndex {
 public:
  // nullptr when the CRL does not parse or an entry is damaged.
  static std::unique_ptr<RevocationIndex> Build(std::span<const uint8_t> crl);

  // The position of the serial's entry in the CRL, or nullopt when it is
  // not listed.
  std::optional<size_t> Find(std::span<const uint8_t> serial) const;
  size_t size() const { return serials_.size(); }

 private:
  struct Listed {
    std::vector<uint8_t> serial;
    size_t entry;
  };
  std::vector<Listed> serials_;  // sorted by serial
};

// The index of `crl`, from the cache or built; nullptr when it does not
// parse.
std::shared_ptr<const RevocationIndex> IndexOf(std::span<const uint8_t> crl);

}  // namespace velt::certkit::validation

#endif  // VELT_CERTKIT_VALIDATION_REVOCATION_INDEX_H_
