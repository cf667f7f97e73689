// DigestedData (RFC 5652 7): the content and its digest.
#include <algorithm>

#include "certkit/cms/message_operations.h"
#include "common/der/der.h"
#include "platform/error.h"

namespace velt::certkit::cms {

Bytes Digest(CmsMessage& context, std::string_view digest_oid, std::string_view content_type,
             ByteView data) {
  if (digest_oid.empty()) Fail(kNoDigestAlgorithm);
  const Bytes digest = HashOf(context, digest_oid, data);
  der::Writer digested;
  try {
    digested.AddNested(der::kSequence, [&](der::Writer& d) {
      d.AddUnsigned(2);
      d.AddNested(der::kSequence, [&](der::Writer& a) {
        a.AddOid(digest_oid);
        a.Add(der::kNull, {});
      });
      d.AddNested(der::kSequence, [&](der::Writer& e) {
        e.AddOid(content_type.empty() ? kDataOid : content_type);
        e.AddNested(0xA0, [&](der::Writer& c) { c.Add(der::kOctetString, data); });
      });
      d.Add(der::kOctetString, digest);
    });
  } catch (const Error&) {
    Fail(kEncoding);
  }
  return ContentInfo(kDigestedDataOid, digested.bytes());
}

CheckedDigest CheckDigest(CmsMessage& context, ByteView message) {
  DigestedDataView view;
  Check(ReadDigestedData(message, &view));
  CheckedDigest out;
  out.content_type = view.encapsulated.content_type;
  out.content = view.encapsulated.content;
  const Bytes digest = HashOf(context, view.digest.oid, out.content);
  const bool same = digest.size() == view.digest_value.size() &&
                    std::equal(digest.begin(), digest.end(), view.digest_value.begin());
  out.status = same ? 0 : kDigestMismatch;
  return out;
}

}  // namespace velt::certkit::cms
