// Hostile blobs against the message object: one entry point that feeds any
// bytes through SetMessageBlob and every reader, and a replay of
// deterministic mutations of a valid blob. Most mutations get the CRC fixed
// up afterwards so that they reach the length check and the envelope parser
// instead of stopping at the CRC. Under AddressSanitizer this shows that no
// input is read out of bounds; the assertions show that every refusal uses a
// documented code.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "storage/message_blob.h"
#include "storage/message_object.h"
#include "storage/storage_codes.h"
#include "testing/random.h"

namespace velt {
namespace {

bool IsLoadCode(HRESULT hr) {
  return hr == S_OK || hr == kStorageBlobTooShort || hr == kStorageCrcMismatch ||
         hr == kStorageXmlParseError;
}

// Feeds `data` to a new message object and reads back everything it offers.
void FuzzMessageBlob(std::span<const uint8_t> data) {
  ComPtr<TVELTMessage> m = MakeComObject<TVELTMessage>();
  const HRESULT loaded = m->SetMessageBlob(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(IsLoadCode(loaded)) << loaded;
  uint32_t size = 0;
  ASSERT_EQ(m->GetMessageBlobSize(&size), S_OK);
  std::vector<uint8_t> buffer(size);
  uint32_t length = size;
  ASSERT_EQ(m->GetMessageBlob(buffer.data(), &length), S_OK);
  if (loaded == S_OK) {
    ASSERT_EQ(buffer, std::vector<uint8_t>(data.begin(), data.end()));
  }
  HRESULT hr = m->GetMessageBodySize(&size);
  ASSERT_TRUE(hr == S_OK || hr == kStorageNoBody);
  if (hr == S_OK) {
    std::vector<uint8_t> body(size);
    length = size;
    ASSERT_EQ(m->GetMessageBody(body.data(), &length), S_OK);
  }
  hr = m->GetMessageAttrSize(&size);
  ASSERT_TRUE(hr == S_OK || hr == kStorageNoAttributes);
  ComPtr<IVELTMessageAttr> attr;
  hr = m->GetMessageAttr(attr.Put());
  ASSERT_TRUE(hr == S_OK || hr == kStorageFailed);
  if (hr != S_OK) return;
  std::string text;
  TParticipantInfo who;
  TDocInfo doc;
  uint8_t number = 0;
  for (HRESULT r :
       {attr->GetMsgVersion(&text), attr->GetMsgUUID(&text), attr->GetMsgDateTime(&text),
        attr->GetMsgSender(&who), attr->GetMsgRecipient(&who), attr->GetMsgRoute(&text),
        attr->GetDocInfo(&doc), attr->GetExternalSign(&text)}) {
    ASSERT_TRUE(r == S_OK || r == kStorageFailed) << r;
  }
  ASSERT_EQ(attr->GetMsgNotify(&number), S_OK);
  ASSERT_EQ(attr->GetMsgPriority(&number), S_OK);
  ASSERT_EQ(attr->GetXML(&text), S_OK);
  // Whatever was read back must go back in.
  hr = m->SetMessageAttr(attr.get());
  ASSERT_TRUE(hr == S_OK || hr == kStorageFailed) << hr;
}

void FixCrc(std::vector<uint8_t>& blob) {
  if (blob.size() < kBlobTrailerSize) return;
  const uint32_t crc = Crc32(blob.data(), blob.size() - 4);
  for (int i = 0; i < 4; ++i) blob[blob.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

std::vector<uint8_t> ValidBlob() {
  ComPtr<TVELTMessage> m = MakeComObject<TVELTMessage>();
  ComPtr<IVELTMessageAttr> attr;
  m->GetMessageAttr(attr.Put());
  attr->SetMsgSender({"Кузнецов", "App", "1"});
  attr->AddMsgTrace("DS-1");
  m->SetMessageAttr(attr.get());
  const std::vector<uint8_t> body = {'b', 'o', 'd', 'y'};
  m->SetMessageBody(body.data(), 4);
  return std::vector<uint8_t>(m->blob().bytes().begin(), m->blob().bytes().end());
}

TEST(AMessageUnderMutation, RefusesOrReadsEveryMutationSafely) {
  const std::vector<uint8_t> valid = ValidBlob();
  std::mt19937 rng(testing::TestSeed(20240131));
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> blob = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % blob.size();
      switch (rng() % 5) {
        case 0:  // flip a byte
          blob[at] ^= static_cast<uint8_t>(1 + rng() % 255);
          break;
        case 1:  // truncate
          blob.resize(at);
          break;
        case 2:  // one of the trailer's length bytes
          if (blob.size() >= kBlobTrailerSize) {
            blob[blob.size() - kBlobTrailerSize + rng() % 8] = static_cast<uint8_t>(rng());
          }
          break;
        case 3:  // insert a byte
          blob.insert(blob.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
          break;
        default:  // a markup character somewhere in the envelope
          blob[at] = static_cast<uint8_t>("<>&\"/=\x98?!"[rng() % 10]);
          break;
      }
      if (blob.empty()) break;
    }
    if (rng() % 4 != 0) FixCrc(blob);
    SCOPED_TRACE(round);
    FuzzMessageBlob(blob);
    if (HasFatalFailure()) return;
  }
}

TEST(AMessageUnderMutation, HandlesTrailersOnly) {
  for (size_t n = 0; n <= kBlobTrailerSize + 1; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> blob(n, 0xFF);
    FixCrc(blob);
    FuzzMessageBlob(blob);
    std::vector<uint8_t> zeros(n, 0);
    FixCrc(zeros);
    FuzzMessageBlob(zeros);
  }
}

}  // namespace
}  // namespace velt
