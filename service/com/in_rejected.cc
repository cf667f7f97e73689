/*
 * Sets an incoming message aside by putting it into the "InRejected" queue, which Queue() opens
 * once and caches. SetAside first asks Move to rename the message through the source queue's
 * IMessageMoves. If that interface is missing or answers E_NOINTERFACE, Copy writes a committed
 * copy and SetAside then removes the original in its own transaction. Copy streams the queue file
 * through a temporary blob that the target adopts, or, when either queue lacks IMessageFiles,
 * passes the whole message through memory.
 */
#include "service/com/in_rejected.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "platform/com/guid.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "service/config/service_storage.h"
#include "service/config/storage_error_text.h"
#include "storage/message_files.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {
namespace {

// Pieces in which a queue file is copied.
constexpr size_t kCopyBlock = size_t{1} << 20;

}  // namespace

TInRejected::TInRejected(IQueueStorage* storage, TEventLogging& log, std::string temp_dir)
    : storage_(storage), log_(log), temp_dir_(std::move(temp_dir)) {}

IMsgQueue* TInRejected::Queue() {
  // Cached after the first successful open; a failed open leaves queue_ null, so the next call
  // tries again.
  if (queue_) return queue_.get();
  HRESULT hr = OpenOrCreateQueue(storage_, kQueueName, log_, &queue_);
  if (hr != S_OK || !queue_) {
    queue_ = nullptr;
    throw Error(hr != S_OK ? hr : E_POINTER,
                StorageErrorText(std::string(" Ошибка при запросе очереди ") + kQueueName, hr));
  }
  return queue_.get();
}

void TInRejected::Copy(IMsgQueue* from, const std::string& id) {
  IMsgQueue* queue = Queue();
  ComPtr<IMessageFiles> source, target;
  // Either queue lacks file access: the message is read whole and put in one transaction, rolled
  // back when its commit fails; CheckStorage then throws with the commit's code.
  if (from->QueryInterface(IMessageFiles::kIid, source.PutVoid()) != S_OK ||
      queue->QueryInterface(IMessageFiles::kIid, target.PutVoid()) != S_OK) {
    ComPtr<IVELTMessage> message;
    CheckStorage(from->GetMessage(id, message.Put()), "GetMessage");
    std::string transaction;
    CheckStorage(queue->PutMessage(message.get(), &transaction), "PutMessage");
    HRESULT hr = queue->Commit(transaction);
    if (hr != S_OK) queue->Rollback(transaction);
    CheckStorage(hr, "Commit");
    return;
  }
  int raw = -1;
  uint64_t size = 0;
  CheckStorage(source->OpenMessageFile(id, &raw, &size), "OpenMessageFile");
  const UniqueFd in(raw);
  MakeDirectories(temp_dir_);
  // A new GUID per copy, together with O_EXCL below, keeps two copies from sharing one temporary
  // file.
  const std::string path = JoinPath(temp_dir_, GuidToString(NewGuid()) + ".blob");
  try {
    UniqueFd out = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (!out) ThrowErrno("cannot create", path);
    // The block is the smaller of the size and 1 MiB. A file of 2,500,000 bytes is read as
    // 1,048,576 + 1,048,576 + 402,848; a size of 0 gives an empty block and no reads.
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(size, kCopyBlock)));
    for (uint64_t done = 0; done < size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
      const ssize_t got = in.ReadAt(done, std::span<uint8_t>(block.data(), want));
      if (got < 0) ThrowErrno("cannot read", id);
      // A zero read before `done` reaches the size from OpenMessageFile means the file ended
      // early; without this check the loop would never end.
      if (got == 0) throw Error(EIO, "the file of " + id + " became shorter while it was copied");
      if (!out.WriteAll(std::span<const uint8_t>(block.data(), static_cast<size_t>(got))))
        ThrowErrno("cannot write", path);
      done += static_cast<uint64_t>(got);
    }
    if (!out.Close()) ThrowErrno("cannot close", path);
    std::string adopted;
    CheckStorage(target->AdoptFile(path, &adopted), "AdoptFile");
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

bool TInRejected::Move(IMsgQueue* from, const std::string& id) {
  ComPtr<IMessageMoves> moves;
  if (from->QueryInterface(IMessageMoves::kIid, moves.PutVoid()) != S_OK || !moves) return false;
  const HRESULT hr = moves->MoveMessageTo(id, Queue());
  // A queue that reports no interface for the move is treated like one without IMessageMoves, so
  // SetAside copies instead.
  if (hr == E_NOINTERFACE) return false;
  CheckStorage(hr, "MoveMessageTo");
  return true;
}

void TInRejected::SetAside(IMsgQueue* from, const std::string& id, const std::string& owner,
                           const std::string& reason) {
  // A rename within the storage takes the same short time for a message of
  // any size; the copy is for queues that cannot move their files.
  if (!Move(from, id)) {
    Copy(from, id);
    std::string transaction;
    // The original is removed only after the copy is committed; a failed commit is rolled back,
    // and CheckStorage throws with the failing code.
    HRESULT hr = from->RemoveMessage(id, &transaction);
    if (hr == S_OK) {
      hr = from->Commit(transaction);
      if (hr != S_OK) from->Rollback(transaction);
    }
    CheckStorage(hr, "RemoveMessage");
  }
  log_.Write(kLogErr, "Сообщение " + id + " не может быть выдано приложению" + owner +
                          ", перемещено в очередь " + kQueueName + ": " + reason);
}

}  // namespace velt
