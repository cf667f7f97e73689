/*
 * Implements a message object's COM methods over `blob_`, which holds a body, an attribute
 * envelope and a CRC. Each method runs inside `ComGuard`, which turns a thrown `Error` into the
 * method's result. Readers follow a size-then-copy pattern: a caller asks for a size, then passes
 * a buffer at least that large. Attributes cross the interface as UTF-8 XML and are stored in the
 * blob as Windows-1251, converted in `GetMessageAttr` and `SetMessageAttr`.
 */
#include "storage/internal/message_object.h"

#include <cstring>
#include <span>
#include <string>

#include "platform/ascii.h"
#include "platform/text_encoding.h"
#include "storage/internal/message_attr.h"
#include "storage/internal/message_envelope.h"
#include "storage/internal/message_guard.h"
#include "storage/internal/storage_log.h"

namespace velt {
namespace {

constexpr std::string_view kSource = "msgstore.VELTMessage";

// Copies `bytes` to the caller's buffer of *length bytes and sets *length.
void CopyOut(std::span<const uint8_t> bytes, uint8_t* buffer, uint32_t* length,
             std::string_view what) {
  RequireArgument(length, what);
  // For example, a 10-byte buffer for a 16-byte body throws "buffer of 10 bytes, 16 needed" and
  // leaves *length at 10.
  if (*length < bytes.size()) {
    throw Error(kStorageBufferTooSmall, std::string(what) + ": buffer of " +
                                            std::to_string(*length) + " bytes, " +
                                            std::to_string(bytes.size()) + " needed");
  }
  // A null buffer is accepted only when there is nothing to copy, so a zero length with no buffer
  // succeeds.
  if (!bytes.empty()) {
    RequireArgument(buffer, what);
    std::memcpy(buffer, bytes.data(), bytes.size());
  }
  *length = static_cast<uint32_t>(bytes.size());
}

std::span<const uint8_t> InBytes(const uint8_t* buffer, uint32_t length, std::string_view what) {
  // A null buffer with length 0 yields an empty span instead of an argument error.
  if (length > 0) RequireArgument(buffer, what);
  return {buffer, length};
}

// Reinterprets the same bytes as a view, with no copy and no conversion. The caller must keep
// `bytes` alive.
std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Bytes that are not UTF-8 in a form the UTF-8 log can hold: every byte
// above 0x7F written as \xHH. (The log writer escapes control characters.)
std::string EscapedForLog(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<uint8_t>(c);
    if (u < 0x80) {
      out += c;
    } else {
      AppendHexEscape(out, u);
    }
  }
  return out;
}

}  // namespace

HRESULT TVELTMessage::GetMessageBody(uint8_t* buffer, uint32_t* length) {
  return ComGuard(kMessageMapping, kSource,
                  [&] { CopyOut(blob_.Body(), buffer, length, "GetMessageBody"); });
}

HRESULT TVELTMessage::SetMessageBody(const uint8_t* buffer, uint32_t length) {
  // MessageBlob::SetBody leaves the object empty when it fails.
  return ComGuard(kMessageMapping, kSource,
                  [&] { blob_.SetBody(InBytes(buffer, length, "SetMessageBody: buffer")); });
}

HRESULT TVELTMessage::GetMessageAttr(IVELTMessageAttr** attr) {
  return ComGuard(kMessageMapping, kSource, [&]() -> HRESULT {
    RequireArgument(attr, "GetMessageAttr: attr");
    *attr = nullptr;
    ComPtr<TVELTMessageAttr> object = MakeComObject<TVELTMessageAttr>();
    try {
      std::string text;
      if (blob_.has_attributes()) {
        StorageLog(kLogDbg, "FHasMsgAttr = Yes");
        const std::string_view bytes = AsText(blob_.Envelope());
        try {
          text = Cp1251ToUtf8(bytes);
        } catch (const Error&) {
          // A failed conversion logs the raw envelope, escaped, before the error propagates.
          StorageLog(kLogDbg, {"AttrBody = ", EscapedForLog(bytes)});
          throw;
        }
      }
      StorageLog(kLogDbg, {"AttrBody = ", text});
      object->Load(text);
    } catch (const Error& e) {
      // An envelope that does not parse (or holds a byte Windows-1251 does
      // not define) is logged and reported as the plain failure result.
      StorageLog(kLogErr, e.what());
      // Every `Error` from conversion or `Load` reaches the caller as `kStorageFailed`, keeping
      // only its text.
      throw Error(kStorageFailed, e.what());
    }
    *attr = object.Detach();
    return S_OK;
  });
}

HRESULT TVELTMessage::SetMessageAttr(IVELTMessageAttr* attr) {
  return ComGuard(kMessageMapping, kSource, [&]() -> HRESULT {
    RequireArgument(attr, "SetMessageAttr: attr");
    std::string xml;
    // Any result other than `S_OK`, including other success codes, is returned unchanged and
    // leaves the blob untouched.
    if (HRESULT hr = attr->GetXML(&xml); hr != S_OK) return hr;
    // Converting before `SetEnvelope` means text that cannot become Windows-1251 throws with the
    // old envelope still in place.
    const std::string envelope = Utf8ToCp1251(xml);
    blob_.SetEnvelope(
        std::span(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size()));
    return S_OK;
  });
}

HRESULT TVELTMessage::GetMessageBodySize(uint32_t* size) {
  return ComGuard(kMessageMapping, kSource, [&] {
    RequireArgument(size, "GetMessageBodySize: size");
    *size = static_cast<uint32_t>(blob_.Body().size());
  });
}

HRESULT TVELTMessage::GetMessageAttrSize(uint32_t* size) {
  return ComGuard(kMessageMapping, kSource, [&] {
    RequireArgument(size, "GetMessageAttrSize: size");
    *size = static_cast<uint32_t>(blob_.Envelope().size());
  });
}

HRESULT TVELTMessage::GetMessageCRC(uint32_t* crc) {
  return ComGuard(kMessageMapping, kSource, [&] {
    RequireArgument(crc, "GetMessageCRC: crc");
    *crc = blob_.Crc();
  });
}

HRESULT TVELTMessage::GetMessageBlobSize(uint32_t* size) {
  return ComGuard(kMessageMapping, kSource, [&] {
    RequireArgument(size, "GetMessageBlobSize: size");
    *size = static_cast<uint32_t>(blob_.bytes().size());
  });
}

HRESULT TVELTMessage::GetMessageBlob(uint8_t* buffer, uint32_t* length) {
  return ComGuard(kMessageMapping, kSource,
                  [&] { CopyOut(blob_.bytes(), buffer, length, "GetMessageBlob"); });
}

HRESULT TVELTMessage::SetMessageBlob(const uint8_t* buffer, uint32_t length) {
  return ComGuard(kMessageMapping, kSource, [&] {
    std::span<const uint8_t> bytes = InBytes(buffer, length, "SetMessageBlob: buffer");
    // Copies the caller's bytes so `AdoptBlob` can take ownership. Its result becomes this call's
    // result.
    return AdoptBlob(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  });
}

HRESULT TVELTMessage::AdoptBlob(std::vector<uint8_t>&& bytes) {
  return ComGuard(kMessageMapping, kSource, [&] {
    try {
      blob_.Load(std::move(bytes));
      // A blob comes from outside (the network, a queue file): an envelope
      // no reader could walk safely is refused here, once, as a bad
      // envelope, not by whoever reads it later.
      if (blob_.has_attributes()) CheckEnvelopeNesting(AsText(blob_.Envelope()));
    } catch (const Error& e) {
      // A blob that is too short or fails its CRC check is not cleared here. Every other failure,
      // including the nesting check, empties the object before the error is rethrown.
      if (e.code() != kStorageBlobTooShort && e.code() != kStorageCrcMismatch) blob_.Clear();
      throw;
    } catch (...) {
      blob_.Clear();
      throw;
    }
  });
}

}  // namespace velt
