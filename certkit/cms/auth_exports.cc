// The authentication context and the token exports of libcertkit.so: a
// token with a fresh challenge, a peer's token read back, and a token's
// challenge compared with the last one made. The peer's name comes from
// the peer before it is verified: it is bounded by its field.
#include <algorithm>
#include <cstdio>
#include <new>

#include "certkit/certkit_exports.h"
#include "certkit/cms/auth_token.h"
#include "certkit/cms/cms_failure.h"
#include "certkit/provider/algorithm_oids.h"
#include "certkit/provider/csp_operations.h"
#include "certkit/provider/library_log.h"

// Gives each export C linkage and default visibility, so the symbol leaves the shared object under
// its plain name even when the build hides other symbols.
#define CERTKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace cms = velt::certkit::cms;

// Per-caller state made by AuthMsgOpen and freed by AuthMsgClose. AuthMsgVerify checks tokens
// against the challenge kept here, so it needs an AuthMsgSet on the same context first.
struct CmsAuth {
  uintptr_t prov = 0;
  cms::Bytes challenge;  // of the last AuthMsgSet
  cms::Bytes token;      // of the last AuthMsgSet
  // Owns the bytes whose pointer AuthMsgDone hands back through c, so that pointer lasts only
  // until the next AuthMsgDone or AuthMsgClose.
  cms::Bytes blob_c;     // of the last AuthMsgDone
};

namespace {

constexpr char kAuthLog[] = "cms.log";

template <typename Body>
int Guard(const char* method, int fallback, Body&& body) {
  int code = 0;
  try {
    code = body();
  } catch (const cms::Failure& f) {
    code = f.code == cms::kNullArgument || f.code == cms::kTooSmall ? f.code : fallback;
  } catch (const std::bad_alloc&) {
    code = cms::kNoMemory;
  } catch (...) {
    code = fallback;
  }
  if (code != 0) {
    char line[96];
    std::snprintf(line, sizeof line, "Method: %s Error # %i : %i", method, 0, code);
    velt::certkit::AppendLibraryLog(kAuthLog, line);
  }
  return code;
}

// A null pointer gives an empty view whatever its length, so a=nullptr with a_length 10 encodes an
// empty OCTET STRING.
cms::ByteView Bytes(const uint8_t* data, uint32_t length) {
  return data == nullptr ? cms::ByteView() : cms::ByteView(data, length);
}

}  // namespace

CERTKIT_EXPORT int AuthMsgOpen(CertkitProv prov, int, CmsAuth** context) {
  if (context == nullptr) return cms::kNullArgument;
  auto* made = new (std::nothrow) CmsAuth;
  if (made == nullptr) return cms::kNoMemory;
  made->prov = prov;
  *context = made;
  return 0;
}

CERTKIT_EXPORT int AuthMsgClose(CmsAuth** context) {
  if (context == nullptr) return cms::kNullArgument;
  // Deleting a null context does nothing, and the handle is cleared so a second close is harmless.
  delete *context;
  *context = nullptr;
  return 0;
}

CERTKIT_EXPORT int AuthMsgSet(CmsAuth* context, const char* owner, const uint8_t* a,
                              uint32_t a_length, const uint8_t* b, uint32_t b_length,
                              const uint8_t* c, uint32_t c_length, uint8_t* token,
                              uint32_t* token_length) {
  return Guard("setAuthentic", cms::kTokenBuild, [&] {
    if (context == nullptr || owner == nullptr || token_length == nullptr) {
      return cms::kNullArgument;
    }
    // A null buffer asks for a size: c_length plus 4500 comes back without making a challenge or
    // changing the context.
    if (token == nullptr) {
      *token_length = c_length + 4500;
      return 0;
    }
    // The challenge: a fresh session value of the data-encryption class,
    // of the size the provider gives.
    const std::string oid(velt::certkit::DefaultOidOfClass(velt::certkit::kClassDataEncrypt));
    uint32_t length = 0;
    // The first provider call has no buffer and yields the size, the second fills it, and resize
    // keeps only the length the second reports.
    cms::Check(velt::certkit::CspRandomSess(context->prov, oid, nullptr, &length));
    cms::Bytes challenge(length);
    cms::Check(velt::certkit::CspRandomSess(context->prov, oid, challenge.data(), &length));
    challenge.resize(length);
    cms::AuthToken t;
    t.owner = cms::CompactName(owner);
    t.a = Bytes(a, a_length);
    t.b = Bytes(b, b_length);
    t.c = Bytes(c, c_length);
    t.challenge = challenge;
    // t.challenge views the local buffer, so encoding runs before the move into the context, and
    // the context changes only once encoding has succeeded.
    cms::Bytes encoded = cms::EncodeAuthToken(t);
    context->challenge = std::move(challenge);
    context->token = std::move(encoded);
    // The new challenge is already kept when the copy reports kTooSmall, so a retry with a larger
    // buffer makes and keeps another one.
    return cms::PutBytes(context->token, token, token_length);
  });
}

CERTKIT_EXPORT int AuthMsgDone(CmsAuth* context, const uint8_t* token, uint32_t token_length,
                               char* peer_name, uint8_t* a, uint32_t* a_length, uint8_t* b,
                               uint32_t* b_length, const uint8_t** c, uint32_t* c_length) {
  return Guard("doneAuthentic", cms::kTokenLoad, [&] {
    if (context == nullptr || token == nullptr || token_length == 0) return cms::kNullArgument;
    const auto t = cms::DecodeAuthToken(cms::ByteView(token, token_length));
    if (!t) return cms::kTokenLoad;
    // The steps run in order and the first failure returns, leaving blob_c as it was. A null
    // peer_name is skipped without error.
    if (int r = cms::PutText(cms::CompactName(t->owner), peer_name, CERTKIT_CMS_NAME_FIELD);
        r != 0) {
      return r;
    }
    // a and b are copied only when their length pointer is given; a null buffer with a length
    // pointer just reports the size.
    if (a_length != nullptr) {
      if (int r = cms::PutBytes(t->a, a, a_length); r != 0) return r;
    }
    if (b_length != nullptr) {
      if (int r = cms::PutBytes(t->b, b, b_length); r != 0) return r;
    }
    context->blob_c.assign(t->c.begin(), t->c.end());
    if (c != nullptr) *c = context->blob_c.data();
    if (c_length != nullptr) *c_length = static_cast<uint32_t>(context->blob_c.size());
    return 0;
  });
}

CERTKIT_EXPORT int AuthMsgVerify(CmsAuth* context, const uint8_t* token, uint32_t token_length) {
  return Guard("verifyAuthentic", cms::kTokenLoad, [&] {
    if (context == nullptr || token == nullptr || token_length == 0) return cms::kNullArgument;
    const auto t = cms::DecodeAuthToken(cms::ByteView(token, token_length));
    if (!t) return cms::kTokenLoad;
    // No challenge made yet: nothing can match it.
    const bool same =
        !context->challenge.empty() && context->challenge.size() == t->challenge.size() &&
        std::equal(t->challenge.begin(), t->challenge.end(), context->challenge.begin());
    // Sizes are compared first so std::equal stays within the kept challenge; any differing size
    // or byte gives kChallengeMismatch.
    return same ? 0 : cms::kChallengeMismatch;
  });
}
