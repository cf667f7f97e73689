// Test support: message blobs as a client uploads them (body, Windows-1251
// envelope with identifier, priority, sender and recipient, 12-byte trailer).
#ifndef VELT_TOOLS_VELTNODE_TESTS_TEST_BLOB_H_
#define VELT_TOOLS_VELTNODE_TESTS_TEST_BLOB_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/text_encoding.h"
#include "testing/blobs.h"
#include "testing/bytes.h"

namespace velt::testing {

inline std::string EnvelopeXml(const std::string& id, const std::string& recipient,
                               const std::string& priority,
                               const std::string& sender = "C=KZ;O=DEMO;CN=CLIENT_A") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><message version=\"1.0\"><header><uuid>" + id +
         "</uuid><datetime>20240101120000</datetime><notify>n</notify><priority>" + priority +
         "</priority><sender application=\"app\" instance=\"one\">" + sender +
         "</sender><recipient application=\"app\" instance=\"two\">" + recipient +
         "</recipient></header><route/><body><version/><type/><id/><signed>0</signed>"
         "<crypted>0</crypted><compressed>0</compressed><externalsign/></body></message>";
}

// body | envelope | B | A | CRC.
inline std::vector<uint8_t> AssembleBlob(const std::vector<uint8_t>& body,
                                         const std::string& envelope) {
  return BytesOf(WholeBlob(TextOf(body), envelope));
}

// A blob of `body_size` pseudo-random body bytes addressed to `recipient`.
inline std::vector<uint8_t> MakeBlob(const std::string& id, const std::string& recipient,
                                     size_t body_size, int priority = 5) {
  std::mt19937 random(static_cast<unsigned>(body_size) ^ std::hash<std::string>()(id));
  std::vector<uint8_t> body(body_size);
  for (auto& b : body) b = static_cast<uint8_t>(random());
  return AssembleBlob(body, Utf8ToCp1251(EnvelopeXml(id, recipient, std::to_string(priority))));
}

}  // namespace velt::testing

#endif  // VELT_TOOLS_VELTNODE_TESTS_TEST_BLOB_H_
