#include "tools/veltnode/node_spool.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/crc32.h"
#include "platform/error.h"
#include "platform/files.h"
#include "service/protocol/command_block.h"
#include "tools/veltnode/blob_routing.h"

namespace velt {
namespace {

constexpr std::string_view kInbox = "inbox";
constexpr std::string_view kPartial = "partial";
constexpr std::string_view kDone = "done";
constexpr std::string_view kUndeliverable = "undeliverable";
constexpr size_t kMaxKeyLength = 200;
constexpr size_t kKeptOfLongKey = 180;

namespace fs = std::filesystem;

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// "PPP-SSSSSSSSSSSSSSSS-<id>" of an inbox entry.
std::string EntryFileName(uint8_t priority, uint64_t sequence, std::string_view id) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%03d-%016llu-", 255 - priority,
                static_cast<unsigned long long>(sequence));
  return prefix + std::string(id);
}

// The inverse of EntryFileName; false for any other name (a stray file).
bool ParseEntryFileName(const std::string& name, TSpoolEntry& entry) {
  if (name.size() < 22 || name[3] != '-' || name[20] != '-') return false;
  for (size_t i = 0; i < 20; ++i) {
    if (i != 3 && (name[i] < '0' || name[i] > '9')) return false;
  }
  int inverted = std::stoi(name.substr(0, 3));
  std::string id = name.substr(21);
  if (inverted > 255 || !IsSafeMessageName(id)) return false;
  entry.priority = static_cast<uint8_t>(255 - inverted);
  entry.sequence = std::stoull(name.substr(4, 16));
  entry.id = id;
  return true;
}

constexpr std::string_view kDoneLogSuffix = ".log";
// Never a message name (those have no dots), so never listed as a partial.
constexpr std::string_view kSpareName = ".spare";

uint64_t SizeOrZero(const std::string& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

std::string ParticipantKey(std::string_view name) {
  // Blanks around the separators do not make another participant.
  std::string normal;
  std::string part;
  for (char c : name) {
    if (c == ';' || c == '=') {
      normal += Trim(part);
      normal.push_back(c);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  normal += Trim(part);

  std::string key;
  for (char c : normal) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_') {
      key.push_back(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      key += hex;
    }
  }
  if (key.size() > kMaxKeyLength) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "~%08X", Crc32(normal.data(), normal.size()));
    key = key.substr(0, kKeptOfLongKey) + crc;
  }
  return key;
}

TNodeSpool::TNodeSpool(std::string root, TEventLogging& log, FileSystem& fs, size_t done_window)
    : root_(std::move(root)),
      log_(log),
      fs_(fs),
      done_window_(std::max<size_t>(done_window, 1)),
      spares_(fs, [this](const std::string& error) {
        log_.Write(kLogErr, "Spare file: " + error);  // the next upload makes its own file
      }) {
  for (auto area : {kInbox, kPartial, kDone, kUndeliverable})
    EnsureDirectory(JoinPath(root_, area));
  LoadIndex();
  LoadDone();
  RecoverInterruptedRoutes();
}

std::string TNodeSpool::DoneLogPath(const std::string& sender) const {
  return JoinPath(JoinPath(root_, kDone), sender + std::string(kDoneLogSuffix));
}

void TNodeSpool::LoadDone() {
  std::lock_guard lock(mu_);
  for (const auto& entry : fs::directory_iterator(JoinPath(root_, kDone))) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      // Marker files of an older spool.
      DoneIds& done = done_[name];
      for (const auto& marker : fs::directory_iterator(entry.path())) {
        std::string id = marker.path().filename().string();
        if (IsSafeMessageName(id)) RememberDoneLocked(done, id);
      }
      continue;
    }
    if (!entry.is_regular_file() || name.size() <= kDoneLogSuffix.size() ||
        name.compare(name.size() - kDoneLogSuffix.size(), kDoneLogSuffix.size(), kDoneLogSuffix) !=
            0) {
      continue;
    }
    DoneIds& done = done_[name.substr(0, name.size() - kDoneLogSuffix.size())];
    std::string text = ReadFile(entry.path().string());
    size_t at = 0;
    // A line cut short by a crash, or anything else that is no identifier,
    // is skipped.
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string id = text.substr(at, end - at);
      ++done.logged;
      if (IsSafeMessageName(id)) RememberDoneLocked(done, id);
    }
  }
}

void TNodeSpool::RememberDoneLocked(DoneIds& done, const std::string& id) {
  if (!done.ids.insert(id).second) return;
  done.order.push_back(id);
  if (done.order.size() > done_window_) {
    done.ids.erase(done.order.front());
    done.order.pop_front();
  }
}

void TNodeSpool::MarkDone(const std::string& sender, std::string_view id) {
  const std::string path = DoneLogPath(sender);
  std::lock_guard lock(mu_);
  DoneIds& done = done_[sender];
  RememberDoneLocked(done, std::string(id));
  if (done.logged >= 2 * done_window_) {
    // The log keeps what memory keeps; rewritten whole, so that a crash
    // leaves the old log or the new one.
    std::string text;
    for (const std::string& kept : done.order) text += kept + "\n";
    done.log.reset();
    WriteFileAtomically(path, text, 0644, fs_);
    done.logged = done.order.size();
    return;
  }
  if (!done.log) {
    done.log = fs_.Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (!done.log) ThrowErrno("cannot open", path);
  }
  // Not synced: it only spares a sender's retry a second routing, and a
  // line a power cut takes lets through a copy that the recipient's service
  // drops by its identifier.
  const std::string line = std::string(id) + "\n";
  if (!fs_.WriteAll(done.log, AsBytes(line))) ThrowErrno("cannot write", path);
  ++done.logged;
}

std::string TNodeSpool::Dir(std::string_view area, std::string_view key) const {
  return JoinPath(JoinPath(root_, area), key);
}

void TNodeSpool::EnsureDirectory(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (known_directories_.count(dir)) return;
  }
  bool existed = DirectoryExists(dir);
  MakeDirectories(dir, fs_);
  // A new directory is only durable once its parent's entry list is.
  if (!existed) SyncDirectory(DirName(dir), fs_);
  std::lock_guard lock(mu_);
  known_directories_.insert(dir);
}

void TNodeSpool::LoadIndex() {
  std::lock_guard lock(mu_);
  for (const auto& participant : fs::directory_iterator(JoinPath(root_, kInbox))) {
    if (!participant.is_directory()) continue;
    std::string key = participant.path().filename().string();
    for (const auto& file : fs::directory_iterator(participant.path())) {
      TSpoolEntry entry;
      if (!file.is_regular_file() || !ParseEntryFileName(file.path().filename().string(), entry)) {
        continue;
      }
      entry.size = file.file_size();
      entry.path = file.path().string();
      next_sequence_ = std::max(next_sequence_, entry.sequence + 1);
      AddToIndexLocked(key, std::move(entry));
    }
  }
}

void TNodeSpool::RecoverInterruptedRoutes() {
  for (const auto& sender : fs::directory_iterator(JoinPath(root_, kPartial))) {
    if (!sender.is_directory()) continue;
    std::string key = sender.path().filename().string();
    for (const auto& file : fs::directory_iterator(sender.path())) {
      std::string id = file.path().filename().string();
      if (!IsSafeMessageName(id)) continue;
      if (IsInInbox(file.path().string(), id)) {
        // Routed, but a power cut brought back the old name (the partial
        // directory is not synced after a routing).
        log_.Write(kLogInf, "Removing the routed upload " + id + " of " + key);
        DeletePartial(key, id);
        continue;
      }
      if (!IsCompleted(key, id)) continue;
      log_.Write(kLogInf, "Finishing the routing of " + id + " from " + key);
      MoveToInbox(key, id, /*data_synced=*/false);
    }
  }
}

bool TNodeSpool::IsInInbox(const std::string& partial, std::string_view id) const {
  std::string recipient;
  try {
    recipient = ParticipantKey(ReadBlobRouting(partial).recipient);
  } catch (const Error&) {
    return false;  // an unfinished upload: no envelope to read yet
  }
  return Find(recipient, id).has_value();
}

void TNodeSpool::AddToIndexLocked(const std::string& recipient, TSpoolEntry entry) {
  Inbox& inbox = inboxes_[recipient];
  Order order{255 - entry.priority, entry.sequence};
  inbox.by_id[entry.id] = order;
  inbox.entries[order] = std::move(entry);
}

std::string TNodeSpool::PartialPath(const std::string& sender, std::string_view id) {
  std::string dir = Dir(kPartial, sender);
  EnsureDirectory(dir);
  return JoinPath(dir, id);
}

void TNodeSpool::TakeSpare(const std::string& sender, const std::string& partial) {
  if (FileExists(partial)) return;
  // Without a spare (ENOENT) the upload makes its file itself.
  fs_.Rename(JoinPath(Dir(kPartial, sender), kSpareName), partial);
}

void TNodeSpool::PrepareSpare(const std::string& sender) {
  // Its directory is there: the sender's uploads made it.
  spares_.Ask(JoinPath(Dir(kPartial, sender), kSpareName), 0644);
}

uint64_t TNodeSpool::HeldBytes(const std::string& sender, std::string_view id) const {
  return SizeOrZero(JoinPath(Dir(kPartial, sender), id));
}

std::vector<std::pair<std::string, uint64_t>> TNodeSpool::Partials(
    const std::string& sender) const {
  std::vector<std::pair<std::string, uint64_t>> partials;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(Dir(kPartial, sender), ec)) {
    std::string id = file.path().filename().string();
    if (IsSafeMessageName(id)) partials.emplace_back(id, SizeOrZero(file.path().string()));
  }
  std::sort(partials.begin(), partials.end());
  return partials;
}

void TNodeSpool::DeletePartial(const std::string& sender, std::string_view id) {
  std::string path = JoinPath(Dir(kPartial, sender), id);
  if (!fs_.Unlink(path) && errno != ENOENT) ThrowErrno("cannot delete", path);
}

bool TNodeSpool::IsCompleted(const std::string& sender, std::string_view id) const {
  std::lock_guard lock(mu_);
  auto done = done_.find(sender);
  return done != done_.end() && done->second.ids.count(std::string(id)) != 0;
}

std::string TNodeSpool::Route(const std::string& sender, std::string_view id, bool data_synced) {
  MarkDone(sender, id);
  return MoveToInbox(sender, id, data_synced);
}

std::string TNodeSpool::MoveToInbox(const std::string& sender, std::string_view id,
                                    bool data_synced) {
  std::string partial_dir = Dir(kPartial, sender);
  std::string from = JoinPath(partial_dir, id);
  // The partial file reaches the disk before its name moves.
  if (!data_synced) {
    UniqueFd file = UniqueFd::Open(from, O_RDONLY | O_CLOEXEC);
    if (!file) ThrowErrno("cannot open", from);
    if (!fs_.Sync(file)) ThrowErrno("cannot sync", from);
  }

  std::string recipient;
  TBlobRouting routing;
  try {
    routing = ReadBlobRouting(from);
    recipient = ParticipantKey(routing.recipient);
  } catch (const Error& e) {
    log_.Write(kLogErr,
               "Undeliverable message " + std::string(id) + " from " + sender + ": " + e.what());
  }
  TSpoolEntry entry;
  entry.id = std::string(id);
  entry.priority = routing.priority;
  entry.size = SizeOrZero(from);
  {
    std::lock_guard lock(mu_);
    entry.sequence = next_sequence_++;
  }
  std::string to_dir = recipient.empty() ? JoinPath(root_, kUndeliverable) : Dir(kInbox, recipient);
  EnsureDirectory(to_dir);
  entry.path = JoinPath(to_dir, EntryFileName(entry.priority, entry.sequence, id));
  if (!fs_.Rename(from, entry.path)) ThrowErrno("cannot move", from);
  const std::string text = "Routed " + std::string(id) + " (" + std::to_string(entry.size) +
                           " bytes, priority " + std::to_string(entry.priority) + ") from " +
                           sender + " to " + (recipient.empty() ? "undeliverable" : recipient);
  if (!recipient.empty()) {
    // Offered to the recipient while the inbox is flushed: the sender is
    // acknowledged only after the flush and sends the message again if the
    // node goes down before it, and the recipient's delivered record drops
    // a second copy.
    std::lock_guard lock(mu_);
    AddToIndexLocked(recipient, std::move(entry));
    auto waiters = waiters_.find(recipient);
    if (waiters != waiters_.end()) {
      for (int fd : waiters->second) {
        uint64_t one = 1;
        // An eventfd at its limit is already signalled; nothing is lost.
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      }
    }
  }
  // The inbox entry is what the sender's acknowledgement stands on. The
  // partial directory is left unsynced: an old name that a power cut brings
  // back is removed at the next start (RecoverInterruptedRoutes).
  SyncDirectory(to_dir, fs_);
  log_.Write(kLogInf, text);
  return recipient;
}

std::optional<TSpoolEntry> TNodeSpool::First(const std::string& recipient) const {
  std::lock_guard lock(mu_);
  auto inbox = inboxes_.find(recipient);
  if (inbox == inboxes_.end() || inbox->second.entries.empty()) return std::nullopt;
  return inbox->second.entries.begin()->second;
}

std::optional<TSpoolEntry> TNodeSpool::Find(const std::string& recipient,
                                            std::string_view id) const {
  std::lock_guard lock(mu_);
  auto inbox = inboxes_.find(recipient);
  if (inbox == inboxes_.end()) return std::nullopt;
  auto order = inbox->second.by_id.find(id);
  if (order == inbox->second.by_id.end()) return std::nullopt;
  return inbox->second.entries.at(order->second);
}

size_t TNodeSpool::Count(const std::string& recipient) const {
  std::lock_guard lock(mu_);
  auto inbox = inboxes_.find(recipient);
  return inbox == inboxes_.end() ? 0 : inbox->second.entries.size();
}

bool TNodeSpool::Acknowledge(const std::string& recipient, std::string_view id) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto inbox = inboxes_.find(recipient);
    if (inbox == inboxes_.end()) return false;
    auto order = inbox->second.by_id.find(id);
    if (order == inbox->second.by_id.end()) return false;
    path = inbox->second.entries.at(order->second).path;
    inbox->second.entries.erase(order->second);
    inbox->second.by_id.erase(order);
  }
  // Not synced: nothing was promised on it. A message a power cut brings
  // back goes to its recipient again, whose service drops an identifier it
  // has delivered.
  if (!fs_.Unlink(path) && errno != ENOENT) ThrowErrno("cannot delete", path);
  return true;
}

void TNodeSpool::Subscribe(const std::string& recipient, int event_fd) {
  std::lock_guard lock(mu_);
  waiters_[recipient].insert(event_fd);
}

void TNodeSpool::Unsubscribe(const std::string& recipient, int event_fd) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(recipient);
  if (it == waiters_.end()) return;
  auto one = it->second.find(event_fd);
  if (one != it->second.end()) it->second.erase(one);
  if (it->second.empty()) waiters_.erase(it);
}

}  // namespace velt
