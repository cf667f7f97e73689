// HRESULT codes of the queue storage library, shared by the message objects,
// the storages, the queues and the storage factory, and by the callers that
// test for them. Header-only.
#ifndef VELT_STORAGE_STORAGE_CODES_H_
#define VELT_STORAGE_STORAGE_CODES_H_

#include "platform/com/hresult.h"

namespace velt {

// The failure result of the message and attribute objects for anything the
// table below does not name (a caller compares with 0, never with SUCCEEDED).
inline constexpr HRESULT kStorageFailed = 1;

inline constexpr HRESULT kStorageInvalidParamsCount = static_cast<HRESULT>(0x80040401u);
inline constexpr HRESULT kStorageInvalidParamType = static_cast<HRESULT>(0x80040402u);
inline constexpr HRESULT kStorageInvalidType = static_cast<HRESULT>(0x80040403u);
// A storage or queue of that name already exists.
inline constexpr HRESULT kStorageAlreadyExists = static_cast<HRESULT>(0x80040404u);
// Storage, queue or message not found, or an empty list.
inline constexpr HRESULT kStorageNotFound = static_cast<HRESULT>(0x80040405u);
inline constexpr HRESULT kStorageNoSuchTransaction = static_cast<HRESULT>(0x80040406u);
// Message object: the caller's buffer is smaller than what it asked for.
inline constexpr HRESULT kStorageBufferTooSmall = static_cast<HRESULT>(0x80040407u);
// Message object: the envelope is not well-formed XML.
inline constexpr HRESULT kStorageXmlParseError = static_cast<HRESULT>(0x80040408u);
// Message object: the blob is shorter than its trailer or than the lengths
// its trailer gives.
inline constexpr HRESULT kStorageBlobTooShort = static_cast<HRESULT>(0x80040409u);
// Message object: the blob's CRC-32 does not match its trailer.
inline constexpr HRESULT kStorageCrcMismatch = static_cast<HRESULT>(0x8004040Au);
// Message object: the message has no envelope.
inline constexpr HRESULT kStorageNoAttributes = static_cast<HRESULT>(0x8004040Bu);
// Message object: the message has no body.
inline constexpr HRESULT kStorageNoBody = static_cast<HRESULT>(0x8004040Cu);
// Navigation: no next or previous entry.
inline constexpr HRESULT kStorageNoMoreEntries = static_cast<HRESULT>(0x8004040Du);

}  // namespace velt

#endif  // VELT_STORAGE_STORAGE_CODES_H_
