// The curve sets (11 to 13, 27 to 29) as parameter-set objects: GOST R
// 34.10-2001 on the curve engine behind the interface the frame calls.
#include "cryptprov/schemes/gost2001.h"
#include "cryptprov/schemes/parameter_set.h"

namespace velt::cryptprov {
namespace {

class CurveParameterSet final : public ParameterSet {
 public:
  // Null when `set` is not a curve set or its engine cannot be built.
  static std::unique_ptr<CurveParameterSet> Create(int set) {
    const EcCurveParameters* params = CurveParametersForSet(set);
    if (params == nullptr) return nullptr;
    std::unique_ptr<CurveParameterSet> object(new CurveParameterSet(set, *params));
    // The scheme draws its secrets through the set's source, so that
    // SetRandomForTesting reaches it.
    object->scheme_ = Gost2001Scheme::ForSet(
        set, [raw = object.get()](std::span<uint8_t> out) { raw->random_(out); });
    if (!object->scheme_) return nullptr;
    object->initialized_ = true;
    return object;
  }

  uint32_t PublicKey(std::span<const uint8_t> private_key, std::span<uint8_t> out,
                     size_t& out_len) override {
    return Call(out, out_len,
                [&](uint8_t* o, size_t& n) { return scheme_->PublicKey(private_key, o, n); });
  }
  uint32_t Sign(std::span<const uint8_t> hash, std::span<const uint8_t> private_key,
                std::span<uint8_t> out, size_t& out_len) override {
    return Call(out, out_len,
                [&](uint8_t* o, size_t& n) { return scheme_->Sign(hash, private_key, o, n); });
  }
  uint32_t Verify(std::span<const uint8_t> hash, std::span<const uint8_t> public_key,
                  std::span<const uint8_t> signature) override {
    return scheme_->Verify(hash, public_key, signature);
  }
  uint32_t Agree(std::span<const uint8_t> peer_public_key, std::span<const uint8_t> private_key,
                 std::span<uint8_t> out, size_t& out_len) override {
    return Call(out, out_len, [&](uint8_t* o, size_t& n) {
      return scheme_->Agree(peer_public_key, private_key, o, n);
    });
  }
  uint32_t Wrap(std::span<const uint8_t> value, std::span<const uint8_t> public_key,
                std::span<uint8_t> out, size_t& out_len) override {
    return Call(out, out_len,
                [&](uint8_t* o, size_t& n) { return scheme_->Wrap(value, public_key, o, n); });
  }
  uint32_t Unwrap(std::span<const uint8_t> ciphertext, std::span<const uint8_t> private_key,
                  std::span<uint8_t> out, size_t& out_len) override {
    return Call(out, out_len, [&](uint8_t* o, size_t& n) {
      return scheme_->Unwrap(ciphertext, private_key, o, n);
    });
  }
  uint32_t CheckPublicKey(std::span<const uint8_t> public_key) override {
    return scheme_->IsValidPublicKey(public_key) ? 0 : NTE_BAD_KEY;
  }

 private:
  CurveParameterSet(int set, const EcCurveParameters& params)
      : ParameterSet(set, params.nq, params.np) {}

  // The scheme takes a buffer and its capacity in `n`; a null span asks for
  // the length, as a null buffer does there.
  template <typename Op>
  static uint32_t Call(std::span<uint8_t> out, size_t& out_len, Op op) {
    size_t n = out.data() == nullptr ? 0 : out.size();
    const uint32_t code = op(out.data(), n);
    out_len = n;
    return code;
  }

  std::unique_ptr<Gost2001Scheme> scheme_;
};

}  // namespace

std::unique_ptr<ParameterSet> CreateCurveParameterSet(int set) {
  return CurveParameterSet::Create(set);
}

}  // namespace velt::cryptprov
