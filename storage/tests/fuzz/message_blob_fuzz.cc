// Fuzz harness of the message object over a blob from outside (a queue file,
// the network): SetMessageBlob, then every reader and every attribute getter,
// and the attributes written back. Driven by libFuzzer, by the corpus
// replay, and by the deterministic mutations of
// storage/tests/message_fuzz_test.cc in every test run.
//
// Input: one mode byte, then the blob. Mode bit 0 fixes the trailer's CRC
// before loading, so that the fuzzer reaches the length checks and the
// envelope parser instead of stopping at the CRC.
//
// Invariants for any blob:
//   - SetMessageBlob returns S_OK, kStorageBlobTooShort, kStorageCrcMismatch
//     or kStorageXmlParseError (an envelope nested too deep);
//   - an accepted blob comes back byte for byte from GetMessageBlob, its CRC
//     from GetMessageCRC is the trailer's, and its body and envelope sizes add
//     up to no more than the blob;
//   - every getter returns S_OK or its documented refusal;
//   - writing the attributes back (SetMessageAttr) keeps the body, and the
//     attributes read back the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "storage/internal/message_blob.h"
#include "storage/internal/message_object.h"
#include "storage/storage_codes.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"

namespace {

using velt::ComPtr;
using velt::HRESULT;
using velt::IVELTMessageAttr;
using velt::S_OK;

// The library log goes to a home of our own (or the test program's own),
// never beside the program.
void UseOwnHome() {
  static const bool set = [] {
    if (std::getenv("VELT_HOME") != nullptr) return true;
    static const velt::testing::TempDir home;  // removed at exit
    return ::setenv("VELT_HOME", home.path().c_str(), 1) == 0;
  }();
  VELT_FUZZ_CHECK(set);
}

struct Attributes {
  HRESULT codes[8];
  std::string version, uuid, datetime, route, sign, xml;
  velt::TParticipantInfo sender, recipient;
  velt::TDocInfo doc;
  uint8_t notify = 0, priority = 0;
};

Attributes ReadAttributes(IVELTMessageAttr* attr) {
  Attributes a;
  HRESULT codes[] = {attr->GetMsgVersion(&a.version),
                     attr->GetMsgUUID(&a.uuid),
                     attr->GetMsgDateTime(&a.datetime),
                     attr->GetMsgSender(&a.sender),
                     attr->GetMsgRecipient(&a.recipient),
                     attr->GetMsgRoute(&a.route),
                     attr->GetDocInfo(&a.doc),
                     attr->GetExternalSign(&a.sign)};
  for (int i = 0; i < 8; ++i) {
    VELT_FUZZ_CHECK(codes[i] == S_OK || codes[i] == velt::kStorageFailed);
    a.codes[i] = codes[i];
  }
  VELT_FUZZ_CHECK(attr->GetMsgNotify(&a.notify) == S_OK);
  VELT_FUZZ_CHECK(attr->GetMsgPriority(&a.priority) == S_OK);
  VELT_FUZZ_CHECK(attr->GetXML(&a.xml) == S_OK);
  return a;
}

bool SameAttributes(const Attributes& x, const Attributes& y) {
  for (int i = 0; i < 8; ++i) {
    if (x.codes[i] != y.codes[i]) return false;
  }
  return x.version == y.version && x.uuid == y.uuid && x.datetime == y.datetime &&
         x.route == y.route && x.sign == y.sign && x.notify == y.notify &&
         x.priority == y.priority && x.sender == y.sender && x.recipient == y.recipient &&
         x.doc == y.doc;
}

std::vector<uint8_t> BodyOf(velt::TVELTMessage* m, HRESULT* hr) {
  uint32_t size = 0;
  *hr = m->GetMessageBodySize(&size);
  VELT_FUZZ_CHECK(*hr == S_OK || *hr == velt::kStorageNoBody);
  if (*hr != S_OK) return {};
  std::vector<uint8_t> body(size);
  uint32_t length = size;
  VELT_FUZZ_CHECK(m->GetMessageBody(body.data(), &length) == S_OK);
  VELT_FUZZ_CHECK(length == size);
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  UseOwnHome();
  std::vector<uint8_t> blob(data + 1, data + size);
  if ((data[0] & 1) != 0 && blob.size() >= velt::kBlobTrailerSize) {
    const uint32_t crc = velt::Crc32(blob.data(), blob.size() - 4);
    for (int i = 0; i < 4; ++i)
      blob[blob.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }

  ComPtr<velt::TVELTMessage> m = velt::MakeComObject<velt::TVELTMessage>();
  const HRESULT loaded = m->SetMessageBlob(blob.data(), static_cast<uint32_t>(blob.size()));
  VELT_FUZZ_CHECK(loaded == S_OK || loaded == velt::kStorageBlobTooShort ||
                  loaded == velt::kStorageCrcMismatch || loaded == velt::kStorageXmlParseError);

  uint32_t blob_size = 0;
  VELT_FUZZ_CHECK(m->GetMessageBlobSize(&blob_size) == S_OK);
  std::vector<uint8_t> back(blob_size);
  uint32_t length = blob_size;
  VELT_FUZZ_CHECK(m->GetMessageBlob(back.data(), &length) == S_OK);
  if (loaded == S_OK) {
    VELT_FUZZ_CHECK(back == blob);
    uint32_t crc = 0;
    VELT_FUZZ_CHECK(m->GetMessageCRC(&crc) == S_OK);
    VELT_FUZZ_CHECK(crc ==
                    (uint32_t{blob[blob.size() - 4]} << 24 | uint32_t{blob[blob.size() - 3]} << 16 |
                     uint32_t{blob[blob.size() - 2]} << 8 | blob[blob.size() - 1]));
  } else {
    VELT_FUZZ_CHECK(back.empty());  // a refused blob leaves a new, empty object
  }

  HRESULT body_hr = 0;
  const std::vector<uint8_t> body = BodyOf(m.get(), &body_hr);
  uint32_t attr_size = 0;
  const HRESULT attr_size_hr = m->GetMessageAttrSize(&attr_size);
  VELT_FUZZ_CHECK(attr_size_hr == S_OK || attr_size_hr == velt::kStorageNoAttributes);
  if (loaded == S_OK) {
    const uint64_t envelope = attr_size_hr == S_OK ? attr_size : 0;
    VELT_FUZZ_CHECK(body.size() + envelope + velt::kBlobTrailerSize <= blob.size());
  }

  ComPtr<IVELTMessageAttr> attr;
  const HRESULT attr_hr = m->GetMessageAttr(attr.Put());
  VELT_FUZZ_CHECK(attr_hr == S_OK || attr_hr == velt::kStorageFailed);
  if (attr_hr != S_OK) return 0;
  const Attributes read = ReadAttributes(attr.get());

  // Whatever was read goes back in, keeps the body and reads back the same.
  const HRESULT set_hr = m->SetMessageAttr(attr.get());
  VELT_FUZZ_CHECK(set_hr == S_OK || set_hr == velt::kStorageFailed);
  if (set_hr != S_OK) return 0;
  HRESULT body_again_hr = 0;
  VELT_FUZZ_CHECK(BodyOf(m.get(), &body_again_hr) == body);
  VELT_FUZZ_CHECK(body_again_hr == body_hr);
  ComPtr<IVELTMessageAttr> again;
  VELT_FUZZ_CHECK(m->GetMessageAttr(again.Put()) == S_OK);
  VELT_FUZZ_CHECK(SameAttributes(ReadAttributes(again.get()), read));
  return 0;
}
