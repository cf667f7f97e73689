#include "testing/blobs.h"

#include "common/byte_order.h"
#include "testing/bytes.h"

namespace velt::testing {

std::string Blob(std::string_view body, std::string_view envelope, uint32_t b, uint32_t a) {
  std::string blob;
  blob.reserve(body.size() + envelope.size() + 8);
  blob.append(body).append(envelope);
  uint8_t lengths[8];
  StoreBe32(lengths, b);
  StoreBe32(lengths + 4, a);
  blob.append(reinterpret_cast<const char*>(lengths), sizeof lengths);
  return WithCrc(blob);
}

std::string WholeBlob(std::string_view body, std::string_view envelope) {
  return Blob(body, envelope, static_cast<uint32_t>(body.size()),
              static_cast<uint32_t>(envelope.size()));
}

std::string Envelope(const std::string& uuid, const std::string& sender,
                     const std::string& recipient) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><message version=\"1.0\"><header><uuid>" +
         uuid +
         "</uuid><datetime>20261213120000</datetime><notify>0</notify><priority>5</priority>"
         "<sender application=\"app\" instance=\"1\">" +
         sender + "</sender><recipient application=\"app\" instance=\"1\">" + recipient +
         "</recipient></header><route/><body><version/><type/><id/><signed>0</signed>"
         "<crypted>0</crypted><compressed>0</compressed><externalsign/></body></message>";
}

}  // namespace velt::testing
