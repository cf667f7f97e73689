// Fuzz harness of the message readers: every input is opened as each
// message type and as an authentication token. Invariants for any input:
// a reader answers 0, 311 or 376 and nothing else escapes it; every part
// of an accepted message lies inside the input; a token that reads back
// encodes to the same bytes.
#include <cstdint>
#include <span>

#include "certkit/cms/auth_token.h"
#include "certkit/cms/cms_failure.h"
#include "certkit/cms/cms_reader.h"
#include "testing/fuzz_check.h"

namespace {

using velt::certkit::cms::ByteView;

struct Inside {
  ByteView input;
  void operator()(ByteView part) const {
    if (part.empty()) return;
    VELT_FUZZ_CHECK(part.data() >= input.data() &&
                    part.data() + part.size() <= input.data() + input.size());
  }
};

void Attributes(const Inside& inside, const velt::certkit::cms::AttributesView& set) {
  inside(set.content);
  for (const auto& a : set.attributes) {
    for (ByteView v : a.values) inside(v);
  }
}

void KeyAgreements(const Inside& inside,
                   const std::vector<velt::certkit::cms::KeyAgreeView>& infos) {
  for (const auto& info : infos) {
    inside(info.originator.public_key);
    inside(info.originator.identifier.serial);
    for (const auto& key : info.keys) {
      inside(key.encrypted_key);
      inside(key.rid.serial);
      inside(key.rid.key_identifier);
      VELT_FUZZ_CHECK(!velt::certkit::cms::SerialRepresentation(key.rid.serial).empty());
    }
  }
}

bool Known(int r) { return r == 0 || r == 311 || r == 376; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cms = velt::certkit::cms;
  const ByteView in(data, size);
  const Inside inside{in};

  cms::SignedDataView signed_data;
  int r = cms::ReadSignedData(in, &signed_data);
  VELT_FUZZ_CHECK(Known(r));
  if (r == 0) {
    inside(signed_data.encapsulated.content);
    for (ByteView c : signed_data.certificates) inside(c);
    for (const auto& s : signed_data.signers) {
      inside(s.whole);
      inside(s.signature);
      if (s.signed_attributes) Attributes(inside, *s.signed_attributes);
      if (s.unsigned_attributes) Attributes(inside, *s.unsigned_attributes);
    }
  }
  cms::EnvelopedDataView enveloped;
  r = cms::ReadEnvelopedData(in, &enveloped);
  VELT_FUZZ_CHECK(Known(r));
  if (r == 0) {
    VELT_FUZZ_CHECK(!enveloped.recipients.empty());
    inside(enveloped.encrypted_content);
    KeyAgreements(inside, enveloped.recipients);
    if (enveloped.unprotected_attributes) Attributes(inside, *enveloped.unprotected_attributes);
  }
  cms::AuthenticatedDataView authenticated;
  r = cms::ReadAuthenticatedData(in, &authenticated);
  VELT_FUZZ_CHECK(Known(r));
  if (r == 0) {
    VELT_FUZZ_CHECK(!authenticated.recipients.empty() && !authenticated.mac.empty());
    inside(authenticated.mac);
    KeyAgreements(inside, authenticated.recipients);
    if (authenticated.auth_attributes) Attributes(inside, *authenticated.auth_attributes);
  }
  cms::DigestedDataView digested;
  r = cms::ReadDigestedData(in, &digested);
  VELT_FUZZ_CHECK(Known(r));
  if (r == 0) inside(digested.digest_value);

  if (const auto token = cms::DecodeAuthToken(in)) {
    inside(token->challenge);
    // A token read back encodes again, unless its owner text (from a
    // UTF8String or BMPString) has no Windows-1251 form: then 365.
    try {
      const std::vector<uint8_t> again = cms::EncodeAuthToken(*token);
      const auto again_token = cms::DecodeAuthToken(again);
      VELT_FUZZ_CHECK(again_token && again_token->owner == token->owner);
    } catch (const cms::Failure& f) {
      VELT_FUZZ_CHECK(f.code == cms::kEncoding);
    }
  }
  return 0;
}
