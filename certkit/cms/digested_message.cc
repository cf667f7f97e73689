// DigestedData (RFC 5652 7): the content and its digest.
#include <algorithm>

#include "certkit/cms/message_operations.h"
#include "common/der/der.h"
#include "platform/error.h"

namespace velt::certkit::cms {

// Builds DigestedData as a Framed value, so `data` stays the middle span and is never copied. The
// digest is computed over `data` before any framing. An empty `digest_oid` fails with
// kNoDigestAlgorithm before anything is hashed.
Framed Digest(CmsMessage& context, std::string_view digest_oid, std::string_view content_type,
              ByteView data) {
  if (digest_oid.empty()) Fail(kNoDigestAlgorithm);
  const Bytes digest = HashOf(context, digest_oid, data);
  // DigestedData ::= SEQUENCE { version, digestAlgorithm, encapContentInfo, digest }
  der::Writer head;
  der::Writer tail;
  // Only the Writer calls are inside the try, and any Error they raise becomes kEncoding. Leaf and
  // Wrap report an oversized length through Fail themselves.
  try {
    head.AddUnsigned(2);
    head.AddNested(der::kSequence, [&](der::Writer& a) {
      a.AddOid(digest_oid);
      a.Add(der::kNull, {});
    });
    tail.Add(der::kOctetString, digest);
  } catch (const Error&) {
    Fail(kEncoding);
  }
  // An empty `content_type` falls back to kDataOid. The content sits under an explicit [0] as an
  // OCTET STRING.
  Framed encapsulated =
      Wrap(der::kSequence, OidValue(content_type.empty() ? kDataOid : content_type),
           Wrap(0xA0, {}, Leaf(der::kOctetString, data)));
  return FramedContentInfo(
      kDigestedDataOid, Wrap(der::kSequence, head.bytes(), std::move(encapsulated), tail.bytes()));
}

CheckedDigest CheckDigest(CmsMessage& context, ByteView message) {
  DigestedDataView view;
  Check(ReadDigestedData(message, &view));
  CheckedDigest out;
  out.content_type = view.encapsulated.content_type;
  out.content = view.encapsulated.content;
  const Bytes digest = HashOf(context, view.digest.oid, out.content);
  // The sizes are compared first, so std::equal never reads past `digest_value`. A mismatch is
  // returned in `status` rather than thrown, so the caller still gets the content and its type.
  const bool same = digest.size() == view.digest_value.size() &&
                    std::equal(digest.begin(), digest.end(), view.digest_value.begin());
  out.status = same ? 0 : kDigestMismatch;
  return out;
}

}  // namespace velt::certkit::cms
