// The real storage library in a test or a benchmark: the factory of
// libmsgstore.so, storages and queues opened or created, and messages
// committed with the envelope a test names. Free of any test framework:
// failures throw std::runtime_error. Header-only: its user links the
// platform library and has libmsgstore.so built beside it.
#ifndef VELT_TESTING_MESSAGE_STORE_H_
#define VELT_TESTING_MESSAGE_STORE_H_

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/blob_trailer.h"
#include "common/crc32.h"
#include "platform/com/activation.h"
#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"
#include "platform/unique_fd.h"
#include "storage/message_files.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"
#include "storage/storage_interfaces.h"
#include "testing/bytes.h"

namespace velt::testing {

// Throws when a storage call did not return S_OK; the text names the call
// (`what`), the code and the error info the call left.
inline void CheckOk(HRESULT hr, const std::string& what) {
  if (hr == S_OK) return;
  std::optional<ErrorInfo> info = GetErrorInfo();
  throw std::runtime_error(what + " failed with " + HresultText(hr) +
                           (info ? ": " + info->description : std::string()));
}

// The storage factory of the libmsgstore.so beside the program (or the one
// registered for its class).
inline ComPtr<IQueueStorageFactory> StorageFactory() {
  ComPtr<IQueueStorageFactory> factory;
  CheckOk(CoCreateInstance(kClsidQueueStorageFactory, &factory, "libmsgstore.so"),
          "CoCreateInstance of the storage factory");
  return factory;
}

// The storage `name` (type 0, files) under the directory `home`, created
// when missing.
inline ComPtr<IQueueStorage> OpenOrCreateStorage(IQueueStorageFactory* factory,
                                                 const std::string& home, const std::string& name) {
  const StorageParam params[] = {home};
  HRESULT created = factory->CreateStorage(0, name, params);
  if (created != kStorageAlreadyExists) CheckOk(created, "CreateStorage " + name);
  ComPtr<IQueueStorage> storage;
  CheckOk(factory->OpenStorage(0, name, params, storage.Put()), "OpenStorage " + name);
  return storage;
}

// The queue `name` of `storage`, created (and committed) when missing.
inline ComPtr<IMsgQueue> OpenOrCreateQueue(IQueueStorage* storage, const std::string& name) {
  std::string transaction;
  HRESULT created = storage->CreateQueue(name, &transaction);
  if (created != kStorageAlreadyExists) {
    CheckOk(created, "CreateQueue " + name);
    CheckOk(storage->Commit(transaction), "Commit of CreateQueue " + name);
  }
  ComPtr<IMsgQueue> queue;
  CheckOk(storage->OpenQueue(name, queue.Put()), "OpenQueue " + name);
  return queue;
}

// What a test sets in a message it commits.
struct TestMessage {
  std::string id{};  // empty: the identifier the new message was given
  uint8_t priority = 5;
  uint8_t notify = 0;
  TParticipantInfo sender{"alice", "AppS", "7"};
  TParticipantInfo recipient{"bob", "A", "1"};
  std::string_view body = "payload";   // viewed, not copied
  std::optional<TDocInfo> doc_info{};  // the document block, when set
};

// A message made by `queue` with the envelope and body of `m`, not put.
inline ComPtr<IVELTMessage> BuildMessage(IMsgQueue* queue, const TestMessage& m) {
  ComPtr<IVELTMessage> message;
  ComPtr<IVELTMessageAttr> attr;
  CheckOk(queue->CreateMessage(message.Put()), "CreateMessage");
  CheckOk(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
  if (!m.id.empty()) CheckOk(attr->SetMsgUUID(m.id), "SetMsgUUID");
  CheckOk(attr->SetMsgPriority(m.priority), "SetMsgPriority");
  CheckOk(attr->SetMsgNotify(m.notify), "SetMsgNotify");
  CheckOk(attr->SetMsgSender(m.sender), "SetMsgSender");
  CheckOk(attr->SetMsgRecipient(m.recipient), "SetMsgRecipient");
  if (m.doc_info) CheckOk(attr->SetDocInfo(*m.doc_info), "SetDocInfo");
  // The envelope first: setting the body then assembles the blob once.
  CheckOk(message->SetMessageAttr(attr.get()), "SetMessageAttr");
  CheckOk(message->SetMessageBody(reinterpret_cast<const uint8_t*>(m.body.data()),
                                  static_cast<uint32_t>(m.body.size())),
          "SetMessageBody");
  return message;
}

// Commits a message made by `queue` with the envelope and body of `m`;
// returns its identifier.
inline std::string CommitMessage(IMsgQueue* queue, const TestMessage& m) {
  ComPtr<IVELTMessage> message = BuildMessage(queue, m);
  std::string id = m.id;
  if (id.empty()) {
    ComPtr<IVELTMessageAttr> attr;
    CheckOk(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
    CheckOk(attr->GetMsgUUID(&id), "GetMsgUUID");
  }
  std::string transaction;
  CheckOk(queue->PutMessage(message.get(), &transaction), "PutMessage " + id);
  CheckOk(queue->Commit(transaction), "Commit of PutMessage " + id);
  return id;
}

// Writes a blob file at `path` (the body as `next_piece` hands it over, an
// empty span ending it, then `envelope` and the trailer with its CRC) and
// adopts it into `queue`, as a received message arrives: a body of any size
// never sits in memory. Returns the message's identifier. Its user also
// links the common library (the CRC and the trailer).
inline std::string AdoptBlobFile(IMsgQueue* queue, const std::string& path,
                                 std::string_view envelope,
                                 const std::function<std::span<const uint8_t>()>& next_piece) {
  UniqueFd out = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (!out) throw std::runtime_error("cannot create " + path);
  uint32_t crc = 0;
  uint64_t body_size = 0;
  bool written = true;
  for (std::span<const uint8_t> piece = next_piece(); written && !piece.empty();
       piece = next_piece()) {
    crc = Crc32(piece, crc);
    body_size += piece.size();
    written = out.WriteAll(piece);
  }
  const std::span<const uint8_t> envelope_bytes(reinterpret_cast<const uint8_t*>(envelope.data()),
                                                envelope.size());
  crc = Crc32(envelope_bytes, crc);
  BlobTrailer trailer{static_cast<uint32_t>(body_size), static_cast<uint32_t>(envelope.size()), 0};
  uint8_t tail[kBlobTrailerSize];
  WriteBlobTrailer(trailer, std::span<uint8_t, kBlobTrailerSize>(tail));
  trailer.crc = Crc32(std::span<const uint8_t>(tail, kBlobTrailerSize - 4), crc);
  WriteBlobTrailer(trailer, std::span<uint8_t, kBlobTrailerSize>(tail));
  if (!written || !out.WriteAll(envelope_bytes) || !out.WriteAll(tail) || !out.Close())
    throw std::runtime_error("cannot write " + path);
  ComPtr<IMessageFiles> files;
  CheckOk(queue->QueryInterface(IMessageFiles::kIid, files.PutVoid()), "IMessageFiles");
  std::string id;
  CheckOk(files->AdoptFile(path, &id), "AdoptFile");
  return id;
}

}  // namespace velt::testing

#endif  // VELT_TESTING_MESSAGE_STORE_H_
