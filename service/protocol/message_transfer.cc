#include "service/protocol/message_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/blob_trailer.h"
#include "common/byte_order.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "service/config/service_errors.h"
#include "service/config/storage_error_text.h"
#include "service/protocol/protocol_errors.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

constexpr const char* kStageText = "Идентификация не завершена";

std::string Joined(const std::string& text, const std::string& command) {
  return text + " : " + command;
}

}  // namespace

TMessageTransfer::TMessageTransfer(TDSSocket& socket, TLocalDSInfo& info, IMsgQueue* in_queue,
                                   IMsgQueue* out_queue)
    : socket_(socket),
      info_(info),
      log_(socket.log()),
      in_queue_(in_queue),
      out_queue_(out_queue),
      rejected_(info, socket.log(), in_queue),
      // After a failure the next transfer makes its own file.
      spares_(FileSystem::Default(),
              [this](const std::string& error) { log_.Write(kLogErr, error); }) {}

std::string TMessageTransfer::RawPath(const std::string& name) const {
  return JoinPath(socket_.raw_directory(), name);
}

ResumeState TMessageTransfer::BuildResumeState() {
  ResumeState state;
  log_.Write(kLogDbg, "Getting LastRecvMsgInfo");

  // A partial raw file: names without an extension. The smallest name wins
  // when there are several, so the choice does not depend on the file system.
  std::vector<std::string> partial;
  if (DIR* dir = ::opendir(socket_.raw_directory().c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.find('.') != std::string::npos || !IsSafeMessageName(name)) continue;
      struct stat st;
      if (::stat(RawPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) partial.push_back(name);
    }
    ::closedir(dir);
  }
  if (!partial.empty()) {
    std::string name = *std::min_element(partial.begin(), partial.end());
    struct stat st;
    off_t size = ::stat(RawPath(name).c_str(), &st) == 0 ? st.st_size : 0;
    log_.Write(kLogInf, "Найдено сообщение для докачки: " + name);
    state.name = name.substr(0, kCommandNameSize);
    state.offset = size > kResumeOverlap ? static_cast<uint32_t>(size - kResumeOverlap) : 0;
    state.resuming = true;
    return state;
  }

  std::string last_path = JoinPath(socket_.raw_directory(), kLastMsgFile);
  auto record = ReadFileIfExists(last_path);
  if (record) {
    log_.Write(kLogDbg, "Getting info from LastMsg.dat");
    // A short record (a crash while it was first written) reads as none.
    if (record->size() >= kLastMsgRecordSize) {
      std::string name(record->data(), kCommandNameSize);
      name.resize(strnlen(name.c_str(), kCommandNameSize));
      const auto* p = reinterpret_cast<const uint8_t*>(record->data()) + kCommandNameSize;
      uint32_t size = LoadLe32(p);
      if (IsSafeMessageName(name)) {
        state.name = name;
        state.offset = size;
      }
      log_.Write(kLogDbg, "LastMsg.dat: Size - " + std::to_string(static_cast<int32_t>(size)) +
                              " ID - " + PrintableName(name));
    }
  }
  return state;
}

std::chrono::milliseconds TMessageTransfer::ReceiveBackoffLeft() const {
  if (receive_retry_.count() == 0) return std::chrono::milliseconds(0);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(receive_due_ - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool TMessageTransfer::ReceiveStep() {
  if (receive_retry_.count() != 0 && Clock::now() < receive_due_) return false;
  log_.Write(kLogInf, "Прием сообщения...");
  ResumeState state = BuildResumeState();
  if (!socket_.SendCommand(BuildCommand(kCmdWantToReceive, 0, state.offset, state.name)))
    return true;
  // The next message's file, made while the node answers.
  if (std::exchange(spare_wanted_, false)) PrepareSpare();
  for (;;) {
    CommandBlock reply;
    if (!socket_.ReceiveCommand(reply)) return true;
    switch (reply.command()) {
      case kCmdSend: {
        CheckSendCommand(reply);
        std::string name = reply.name();
        if (state.resuming && name != state.name) {
          // The node no longer holds the message of the partial file; kept,
          // the file would hold back every acknowledgement for good.
          log_.Write(kLogInf, "Узел передает другое сообщение; недокачанное сообщение " +
                                  state.name + " удалено");
          DeleteRawMessage(state.name);
        }
        uint32_t wanted = reply.size() - reply.offset();
        uint32_t got = socket_.ReceiveMessageData(reply);
        if (got != wanted) return true;  // the partial file is resumed next time
        if (RawFileIsGood(RawPath(name), reply.size())) {
          const Stored stored = CompleteRawMessage(name);
          if (stored != Stored::kNotNow) spare_wanted_ = true;
          return stored != Stored::kNotNow;
        } else {
          log_.Write(kLogErr, "Нарушена целостность блока данных " + name);
          DeleteRawMessage(name);
          socket_.SendCommand(BuildCommand(kCmdBadCommand, kCmdSend, state.offset, state.name));
        }
        return true;
      }
      case kCmdNothingToReceive:
        log_.Write(kLogInf, "Нет сообщений для приема");
        if (state.resuming) {
          std::string name = CheckedMessageName(reply, /*allow_empty=*/true);
          if (!name.empty()) DeleteRawMessage(name);
        }
        return false;
      case kCmdNotify:
        continue;
      case kCmdBadCommand:
        FailOnBadCommand(reply, kStageText);
      default:
        FailOnUnexpected(reply);
    }
  }
}

bool TMessageTransfer::RawFileIsGood(const std::string& path, uint32_t size) {
  UniqueFd fd = UniqueFd::Open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) return false;
  // A longer file holds the tail of an earlier, different transfer.
  std::optional<uint64_t> held = fd.Size();
  if (!held) return false;
  if (*held > size && !fd.Truncate(size)) return false;
  if (*held < size) return false;
  // A file that cannot be read is no better than one that fails the check.
  try {
    return FileEndsWithItsCrc(fd, size, path);
  } catch (const Error&) {
    return false;
  }
}

ComPtr<IMessageFiles> TMessageTransfer::FilesOf(IMsgQueue* queue) {
  ComPtr<IMessageFiles> files;
  HRESULT hr = queue->QueryInterface(IMessageFiles::kIid, files.PutVoid());
  if (FAILED(hr) || !files) {
    log_.Write(kLogErr, "Не удалось получить доступ к интерфейсу IMessageFiles");
    return nullptr;
  }
  return files;
}

TMessageTransfer::Stored TMessageTransfer::CompleteRawMessage(const std::string& name) {
  log_.Write(kLogDbg, "CompleteRawMessage " + name);
  const std::string path = RawPath(name);
  UniqueFd file = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!file) ThrowErrno("cannot open", path);
  std::optional<uint64_t> held = file.Size();
  if (!held) ThrowErrno("cannot stat", path);
  const auto size = static_cast<uint32_t>(*held);  // RawFileIsGood cut it to its size
  ComPtr<IMessageFiles> files = FilesOf(in_queue_);
  if (!files) {
    BackOffReception("IMessageFiles");
    return Stored::kNotNow;
  }
  ComPtr<IVELTMessageAttr> attr;
  HRESULT hr = files->ReadMessageAttr(file.get(), size, attr.Put());
  if (hr != S_OK && hr != kStorageNoAttributes && !IsMessageFileRefusal(hr)) {
    BackOffReception(StorageErrorText("ReadMessageAttr", hr));
    return Stored::kNotNow;
  }
  if (std::string refusal = RefusalOf(hr, attr.get()); !refusal.empty()) {
    RejectRawMessage(name, size, refusal);
    return Stored::kRefused;
  }
  // Checked again by the storage as it takes the file, which is renamed
  // into the queue: the body is never read into memory or written twice.
  std::string id;
  hr = files->AdoptFile(path, &id);
  if (IsMessageFileRefusal(hr)) {
    // The storage will not take it (its identifier as a name), now or later.
    RejectRawMessage(name, size, StorageErrorText("AddMessage", hr));
    return Stored::kRefused;
  }
  if (hr != S_OK) {
    std::string reason = StorageErrorText("AddMessage", hr);
    log_.Write(kLogErr, "Ошибка AddMessage: КОД = " + HexCode(hr));
    BackOffReception(reason);
    return Stored::kNotNow;
  }
  ++info_.ReceivedCount;
  receive_retry_ = std::chrono::milliseconds(0);
  WriteLastMsg(name, size);
  return Stored::kYes;
}

std::string TMessageTransfer::RefusalOf(HRESULT read, IVELTMessageAttr* attr) {
  // A blob without an envelope is stored with a default one, as before.
  if (read == kStorageNoAttributes) return {};
  if (read != S_OK)
    return StorageErrorText(read == kStorageFailed ? "GetMessageAttr" : "SetMessageBlob", read);
  // Everything the translators will read of the envelope must read now;
  // a message that fails later would sit in the in queue for good.
  HRESULT hr = S_OK;
  std::string uuid;
  TParticipantInfo participant;
  uint8_t number = 0;
  if ((hr = attr->GetMsgUUID(&uuid)) != S_OK) return StorageErrorText("GetMsgUUID", hr);
  if ((hr = attr->GetMsgRecipient(&participant)) != S_OK)
    return StorageErrorText("GetMsgRecipient", hr);
  if ((hr = attr->GetMsgSender(&participant)) != S_OK) return StorageErrorText("GetMsgSender", hr);
  if ((hr = attr->GetMsgPriority(&number)) != S_OK) return StorageErrorText("GetMsgPriority", hr);
  if ((hr = attr->GetMsgNotify(&number)) != S_OK) return StorageErrorText("GetMsgNotify", hr);
  return {};
}

void TMessageTransfer::RejectRawMessage(const std::string& name, uint32_t size,
                                        const std::string& reason) {
  std::string directory = JoinPath(socket_.raw_directory(), kRejectedRawDirectory);
  MakeDirectories(directory, *fs_);
  // A second rejected copy under one name keeps the first.
  std::string target = JoinPath(directory, name);
  for (int n = 1; ::access(target.c_str(), F_OK) == 0; ++n)
    target = JoinPath(directory, name + "." + std::to_string(n));
  if (!fs_->Rename(RawPath(name), target)) ThrowErrno("cannot move", target);
  SyncDirectory(directory, *fs_);
  SyncDirectory(socket_.raw_directory(), *fs_);
  log_.Write(kLogErr, "Сообщение " + name + " отвергнуто хранилищем и сохранено в " + target +
                          ": " + reason);
  // Acknowledged like a stored one, so the node lets it go.
  receive_retry_ = std::chrono::milliseconds(0);
  WriteLastMsg(name, size);
}

void TMessageTransfer::BackOffReception(const std::string& reason) {
  receive_retry_ = receive_retry_.count() == 0 ? kFirstReceiveRetry
                                               : std::min(receive_retry_ * 2, kMaxReceiveRetry);
  receive_due_ = Clock::now() + receive_retry_;
  log_.Write(kLogErr, "Сообщение не сохранено, повтор через " +
                          std::to_string(receive_retry_.count() / 1000) + " с: " + reason);
}

void TMessageTransfer::PrepareSpare() {
  spares_.Ask(JoinPath(socket_.raw_directory(), kSpareRawFile), 0640);
}

void TMessageTransfer::DeleteRawMessage(const std::string& name) {
  log_.Write(kLogDbg, "DeleteRawMessage " + name);
  if (::unlink(RawPath(name).c_str()) != 0 && errno != ENOENT)
    log_.Write(kLogErr, "Error on DeleteRawMessage " + name);
}

void TMessageTransfer::WriteLastMsg(const std::string& name, uint32_t size) {
  std::string label = name + "(" + std::to_string(size) + ")";
  log_.Write(kLogDbg, "Update LastMsg.dat " + label);
  std::string path = JoinPath(socket_.raw_directory(), kLastMsgFile);
  // The first record also makes the file's name durable (below).
  const bool created = !FileExists(path);
  UniqueFd fd = fs_->Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (!fd) ThrowErrno("cannot open", path);
  // Others are kept out while the record changes.
  if (RetryOnEintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0)
    ThrowErrno("cannot lock", path);
  log_.Write(kLogDbg, "Before write LastMsg.dat FMsgID: " + label);
  uint8_t record[kLastMsgRecordSize] = {};
  std::memcpy(record, name.data(), std::min(name.size(), kCommandNameSize));
  StoreLe32(record + kCommandNameSize, size);
  // Not synced: the message it names is already durable in the in queue,
  // and the record is only the acknowledgement the next "WantToReceive"
  // carries. A power cut that undoes it makes that an earlier message's
  // acknowledgement, which the node has already taken (every round repeats
  // it), and the node sends the message again: stored again under its
  // identifier, or dropped as delivered by the incoming translator.
  if (!fs_->WriteAt(fd, 0, record)) ThrowErrno("cannot write", path);
  if (created) SyncDirectory(socket_.raw_directory(), *fs_);
}

std::string TMessageTransfer::ReadBadCommandText(const CommandBlock& block, const char* stage) {
  uint32_t size = block.size();
  if (size < 1 || size > (1u << 20))
    throw EDSLightError(kErrBadCommand, Joined(stage, "BadCommand"));
  std::vector<uint8_t> text(size);
  if (socket_.ReceiveBlock(text) != size)
    throw EDSLightError(kErrBadCommand, Joined(stage, "BadCommand"));
  std::string decoded = NodeText(text);
  log_.Write(kLogErr, decoded);
  return decoded;
}

void TMessageTransfer::FailOnBadCommand(const CommandBlock& block, const char* stage) {
  ReadBadCommandText(block, stage);
  throw EDSLightError(kErrBadCommand, Joined(stage, "BadCommand"));
}

void TMessageTransfer::Refused(const Outgoing& out, const CommandBlock& reply) {
  int code = kErrUnexpectedCommand;
  std::string reason;
  if (reply.command() == kCmdBadCommand) {
    code = kErrBadCommand;
    reason = Joined(kStageText, "BadCommand") + " : " + ReadBadCommandText(reply, kStageText);
  } else {
    reason = Joined(kStageText, CommandName(reply.command())) + " : offset " +
             std::to_string(reply.offset()) + " beyond " + std::to_string(out.size);
  }
  int refusals = info_.CountRefusal(out.name);
  if (refusals >= kMaxRefusals)
    rejected_.SetAside(out_queue_, out.name, out.attr.get(), code,
                       "узел отверг сообщение " + std::to_string(refusals) + " раз: " + reason);
  if (code == kErrBadCommand) throw EDSLightError(code, Joined(kStageText, "BadCommand"));
  FailOnUnexpected(reply);
}

void TMessageTransfer::FailOnUnexpected(const CommandBlock& block) {
  throw EDSLightError(kErrUnexpectedCommand, Joined(kStageText, CommandName(block.command())));
}

bool TMessageTransfer::LoadOutgoing(const std::string& name, Outgoing& out, bool log_missing) {
  OutgoingCheck check = CheckOutgoing(out_queue_, name);
  switch (check.verdict) {
    case OutgoingCheck::Verdict::kSendable:
      break;
    case OutgoingCheck::Verdict::kRefused:
      // Never sendable: it would hold back every message behind it.
      rejected_.SetAside(out_queue_, name, check.attr.get(), check.code, check.reason);
      return false;
    case OutgoingCheck::Verdict::kUnreadable:
      if (log_missing)
        log_.Write(kLogErr, "Не удалось загрузить сообщение " + name + ": " + check.reason);
      return false;
  }
  out.name = name.substr(0, kCommandNameSize);
  out.file = std::move(check.file);
  out.size = static_cast<uint32_t>(check.size);
  out.attr = std::move(check.attr);
  return true;
}

bool TMessageTransfer::SelectOutgoing(Outgoing& out) {
  ComPtr<IQueueNavigator> navigator;
  if (FAILED(out_queue_->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid())) ||
      !navigator) {
    log_.Write(kLogErr, "Не удалось получить доступ к интерфейсу IQueueNavigator");
    return false;
  }
  std::string name;
  if (navigator->MoveFirst(&name) != S_OK) {
    log_.Write(kLogInf, "Нет сообщений в очереди на отправку");
    return false;
  }
  // One message that does not load must not hold back the ones behind it:
  // it stays queued (and logged) and the next entry is tried.
  do {
    if (name.empty()) {
      log_.Write(kLogErr, "Не удалось получить MsgID");
      continue;
    }
    if (LoadOutgoing(name, out, /*log_missing=*/true)) return true;
  } while (navigator->MoveNext(&name) == S_OK);
  return false;
}

void TMessageTransfer::RemoveSent(const std::string& name) {
  // The node's confirmation is the durable fact; the removal need not be
  // flushed. A message a power cut brings back is offered again, and the
  // node confirms an upload it already routed without a second copy.
  HRESULT hr = E_NOINTERFACE;
  if (ComPtr<IMessageMoves> moves;
      out_queue_->QueryInterface(IMessageMoves::kIid, moves.PutVoid()) == S_OK && moves)
    hr = moves->DropMessage(name);
  if (hr == E_NOINTERFACE) {
    std::string transaction;
    hr = out_queue_->RemoveMessage(name, &transaction);
    if (hr == S_OK) hr = out_queue_->Commit(transaction);
  }
  if (hr == S_OK) ++info_.SentCount;
  info_.ForgetRefusals(name);
}

bool TMessageTransfer::ReceiveSendReply(CommandBlock& reply) {
  for (;;) {
    if (!socket_.ReceiveCommand(reply)) return false;
    if (reply.command() != kCmdNotify) return true;
    notified_ = true;
  }
}

bool TMessageTransfer::SendStep() {
  log_.Write(kLogInf, "Отправка сообщения...");
  Outgoing current;
  if (!SelectOutgoing(current)) return false;
  const uint32_t size = current.size;
  if (!socket_.SendCommand(BuildCommand(kCmdWantToSend, size, 0, current.name))) return true;
  CommandBlock reply;
  if (!ReceiveSendReply(reply)) return true;
  if (reply.command() == kCmdBadCommand) Refused(current, reply);
  if (reply.command() != kCmdReceiveResult) FailOnUnexpected(reply);

  std::string named = CheckedMessageName(reply, /*allow_empty=*/true);
  uint32_t offset = reply.offset();
  const bool offered = named == current.name;
  if (!offered) {
    // The node wants an earlier, interrupted transfer continued.
    Outgoing other;
    if (!named.empty() && LoadOutgoing(named, other, /*log_missing=*/false)) {
      current = std::move(other);
    } else {
      if (!SelectOutgoing(current)) return true;
      offset = 0;
    }
  }
  if (offset > current.size) Refused(current, reply);  // nothing past the blob is sent
  if (offset == current.size && offered) {
    RemoveSent(current.name);
    return true;
  }
  // A continued message the node holds whole still gets its "Send" (with an
  // empty data block): the node waits for it before it confirms.
  return Transfer(current, offset);
}

bool TMessageTransfer::Transfer(const Outgoing& out, uint32_t offset) {
  const uint32_t size = out.size;
  if (!socket_.SendCommand(BuildCommand(kCmdSend, size, offset, out.name))) return true;
  if (!socket_.SendFileRange(out.file, offset, size - offset, out.name)) return true;
  CommandBlock reply;
  if (!ReceiveSendReply(reply)) return true;
  if (reply.command() == kCmdBadCommand) Refused(out, reply);
  if (reply.command() != kCmdReceiveResult) FailOnUnexpected(reply);
  if (reply.name() == out.name && reply.offset() > size) Refused(out, reply);
  if (reply.name() == out.name && reply.offset() == size) RemoveSent(out.name);
  return true;
}

}  // namespace velt
