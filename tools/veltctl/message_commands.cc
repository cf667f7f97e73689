// send and receive: an application's side of the delivery subsystem, for
// operators and scripts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "tools/veltctl/commands.h"
#include "tools/veltctl/output.h"

namespace velt::ctl {
namespace {

using client::DeliverySubSystem3;
using client::Message;

// Bodies above this travel through the mapping members, in blocks of
// kBlockSize: one D-Bus call each, far below the bus's message limit.
constexpr uint64_t kMappingThreshold = 4 << 20;
constexpr size_t kBlockSize = 1 << 20;

// The body to send: a regular file is read in blocks as it is sent, anything
// else (a pipe, standard input) is read whole first, since its size must be
// known before the first block.
class BodySource {
 public:
  explicit BodySource(const std::string& name) : name_(name == "-" ? "standard input" : name) {
    if (name == "-") {
      fd_ = UniqueFd(::dup(STDIN_FILENO));
      if (!fd_) ThrowErrno("cannot read", name_);
    } else {
      fd_ = UniqueFd::Open(name, O_RDONLY | O_CLOEXEC);
      if (!fd_) ThrowErrno("cannot open", name);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<uint64_t>(st.st_size);
      streamed_ = true;
    } else {
      std::string all;
      if (!fd_.ReadToEnd(all)) ThrowErrno("cannot read", name_);
      data_.assign(all.begin(), all.end());
      size_ = data_.size();
    }
  }

  uint64_t size() const { return size_; }
  // The regular file the body is read from; null for a body read whole.
  const UniqueFd* file() const { return streamed_ ? &fd_ : nullptr; }

  // The next block of up to `max` bytes; empty at the end.
  std::vector<uint8_t> Next(size_t max) {
    std::vector<uint8_t> block;
    if (!streamed_) {
      const size_t n = std::min<size_t>(max, data_.size() - at_);
      block.assign(data_.begin() + static_cast<ptrdiff_t>(at_),
                   data_.begin() + static_cast<ptrdiff_t>(at_ + n));
      at_ += n;
      return block;
    }
    block.resize(max);
    const ssize_t n = fd_.ReadExactly(block);
    if (n < 0) ThrowErrno("cannot read", name_);
    block.resize(static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return block;
  }

 private:
  std::string name_;
  UniqueFd fd_;
  bool streamed_ = false;
  uint64_t size_ = 0;
  std::vector<uint8_t> data_;
  size_t at_ = 0;
};

int32_t NotifyCode(const std::string& text) {
  const char* names[] = {"none", "sent", "delivered", "all"};  // MessageNotify
  for (int32_t i = 0; i < 4; ++i)
    if (text == names[i]) return i;
  throw UsageError("--notify is one of none, sent, delivered, all, not '" + text.substr(0, 40) +
                   "'");
}

std::string Required(const ParsedArgs& args, const std::string& name) {
  std::optional<std::string> v = args.Value(name);
  if (!v || v->empty()) throw UsageError("--" + name + " is required");
  return *v;
}

// A message identifier from the service as part of a file name: the
// characters identifiers are made of, anything else as "_", at most 64 of
// them.
std::string SafeFormOf(const std::string& id) {
  std::string safe;
  for (char c : id.substr(0, 64))
    safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_');
  return safe.empty() ? "message" : safe;
}

// "<n>-<safe form of id>" in `dir` for the first n from `*number` on whose
// name is free; advances `*number` past it. The counter keeps two
// identifiers of the same safe form apart and the files in arrival order.
std::string FreeFileName(const std::string& dir, const std::string& id, int64_t* number) {
  for (;; ++*number) {
    char counter[24];
    std::snprintf(counter, sizeof counter, "%06lld-", static_cast<long long>(*number));
    const std::string file = JoinPath(dir, counter + SafeFormOf(id));
    if (!FileExists(file) && !FileExists(file + ".part")) {
      ++*number;
      return file;
    }
  }
}

// Writes the body of `m` (taken with GetMessageBinEx) to `fd` block by block.
uint64_t CopyBody(Message& m, const UniqueFd& fd, const std::string& where) {
  const int64_t size = m.Size();
  Progress progress("receiving", size > static_cast<int64_t>(kMappingThreshold) ? size : 0);
  m.EnterMessageMapping(0);
  const int64_t blocks = m.EnterReadSession();
  uint64_t written = 0;
  for (int64_t i = 0; i < blocks; ++i) {
    auto [block, rest] = m.ReadMessageBuffMapping();
    if (!fd.WriteAll(block)) ThrowErrno("cannot write", where);
    written += block.size();
    progress.Update(written);
    if (rest == 0) break;
  }
  m.ReleaseReadSession();
  m.LeaveMessageMapping();
  return written;
}

}  // namespace

int RunSend(const GlobalOptions& global, const ParsedArgs& args) {
  const std::string from_app = Required(args, "from-app");
  const std::string to = Required(args, "to");
  const std::string to_app = Required(args, "to-app");
  const std::string instance = args.Value("instance").value_or("1");
  const std::string to_instance = args.Value("to-instance").value_or("1");
  const std::optional<int64_t> priority = args.Number("priority", 0, 9);
  const std::optional<std::string> notify = args.Value("notify");
  const int32_t notify_code = notify ? NotifyCode(*notify) : 0;
  if (args.positionals().size() != 1)
    throw UsageError("send wants one FILE (or - for standard input)");
  BodySource body(args.positionals()[0]);

  auto bus = OpenConnection(global);
  DeliverySubSystem3 ds(bus);
  ds.AppRegistration(from_app, instance);
  const client::DSInfo info = ds.GetDSInfo();

  Message m(bus);
  const std::string id = m.MsgUUID();
  m.SetSender({info.ClientName, from_app, instance});
  m.SetRecipient({to, to_app, to_instance});
  m.SetDocVer("1");
  m.SetDocType(args.Value("doc-type").value_or("document"));
  m.SetDocID(args.Value("doc-id").value_or(id));
  if (priority) m.SetMsgPriority(static_cast<uint8_t>(*priority));
  m.SetShouldNotify(notify_code);
  if (args.Has("compress")) m.SetCompressed(1);
  if (args.Has("crypt")) m.SetCrypted(true);

  // A regular file goes to the service as a descriptor when it takes one:
  // it reads the file itself, at the disk's pace.
  const bool descriptor = body.file() != nullptr && body.size() > 0 && ds.OffersDescriptors();
  const bool mapping = !descriptor && body.size() > kMappingThreshold;
  if (descriptor) {
    ds.PutMessageBinFd(m, body.file()->get());
  } else if (!mapping) {
    m.SetMsgData(body.Next(body.size()));
  } else {
    Progress progress("sending", body.size());
    m.EnterMessageMapping(static_cast<int64_t>(body.size()));
    uint64_t sent = 0;
    for (std::vector<uint8_t> block = body.Next(kBlockSize); !block.empty();
         block = body.Next(kBlockSize)) {
      m.WriteMessageBuffMapping(block);
      sent += block.size();
      progress.Update(sent);
    }
    if (sent != body.size()) throw Error(EIO, "the file changed while it was being sent");
    m.SetMsgDataEx();
  }
  if (!descriptor) ds.PutMessageBin(m);
  if (mapping) m.LeaveMessageMapping();

  if (global.json)
    std::cout << JsonObject().Add("id", id).Add("size", static_cast<int64_t>(body.size())).str()
              << "\n";
  else
    std::cout << id << "\n";
  return 0;
}

int RunReceive(const GlobalOptions& global, const ParsedArgs& args) {
  const std::string app = Required(args, "app");
  const std::string instance = args.Value("instance").value_or("1");
  const int64_t wait_seconds = args.Number("wait", 0, 7 * 24 * 3600).value_or(0);
  const std::optional<std::string> out_dir = args.Value("out");
  std::optional<int64_t> count = args.Number("count", 1, 1000000);
  if (!args.positionals().empty()) throw UsageError("receive takes no FILE");
  if (!out_dir) {
    if (count && *count != 1) throw UsageError("more than one message needs --out DIR");
    count = 1;
  } else {
    MakeDirectories(*out_dir);
  }
  // The body alone goes to standard output; the report then goes to stderr.
  std::ostream& report = out_dir ? std::cout : std::cerr;

  // Declared before the objects whose events use them, so they outlive them.
  std::mutex mu;
  std::condition_variable arrived;
  bool news = false;  // Guarded by mu.
  auto bus = OpenConnection(global);
  DeliverySubSystem3 ds(bus);
  ds.AppRegistration(app, instance);
  DeliverySubSystem3::Events events;
  events.on_new_message = [&](int32_t) {
    std::lock_guard<std::mutex> lock(mu);
    news = true;
    arrived.notify_all();
  };
  ds.Advise(std::move(events));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  std::vector<std::string> json;
  int64_t taken = 0;
  int64_t file_number = 1;
  constexpr int kGetAttempts = 5;
  int failed_gets = 0;
  // Into a directory the service writes each body itself when it takes a
  // descriptor: into a file named after the message once it is known.
  const bool descriptors = out_dir && ds.OffersDescriptors();
  while (!count || taken < *count) {
    if (ds.InBoxMessages() == 0) {
      if (taken > 0 && !count) break;  // everything that was there
      std::unique_lock<std::mutex> lock(mu);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // The event wakes us; the poll covers an event lost with a reconnect.
      arrived.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)),
                         [&] { return news; });
      news = false;
      continue;
    }
    // Taken in a transaction that is committed only once the body is on
    // the disk: a failed write, a full disk or an interrupt leaves the
    // message in the inbox (the service forgets the transaction of a client
    // that leaves the bus). Ex: the body arrives through a file whatever its
    // size, so a body too big for one bus message is read in blocks.
    const std::string transaction = ds.StartTransaction();
    std::string id, doc_type, doc_id, file, part;
    client::ParticipantInfo sender;
    uint64_t size = 0;
    std::optional<Message> got;
    UniqueFd received;
    try {
      if (descriptors) {
        part = JoinPath(*out_dir, ".veltctl-" + std::to_string(::getpid()) + ".part");
        received = UniqueFd::Open(part, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (!received) ThrowErrno("cannot create", part);
        got.emplace(ds.GetMessageBinTransFd(transaction, received.get()));
      } else {
        got.emplace(ds.GetMessageBinTransEx(transaction));
      }
    } catch (const std::exception&) {
      if (!part.empty()) ::unlink(part.c_str());
      part.clear();
      ds.RollBackTransaction(transaction);
      // The message counted may have been set aside by the service (it
      // cannot be handed out) while the next one was still on its way: look
      // again, a few times, before a get that keeps failing is the answer.
      if (++failed_gets < kGetAttempts) continue;
      throw;
    }
    failed_gets = 0;
    try {
      Message& m = *got;
      id = m.MsgUUID();
      sender = m.Sender();
      doc_type = m.DocType();
      doc_id = m.DocID();
      if (received) {
        file = FreeFileName(*out_dir, id, &file_number);
        size = static_cast<uint64_t>(m.Size());
        if (!received.Sync() || !received.Close()) ThrowErrno("cannot write", part);
        if (::rename(part.c_str(), file.c_str()) != 0) ThrowErrno("cannot rename", part);
        part.clear();
        SyncDirectory(*out_dir);
      } else if (out_dir) {
        file = FreeFileName(*out_dir, id, &file_number);
        part = file + ".part";
        UniqueFd fd = UniqueFd::Open(part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (!fd) ThrowErrno("cannot create", part);
        size = CopyBody(m, fd, part);
        if (!fd.Sync() || !fd.Close()) ThrowErrno("cannot write", part);
        if (::rename(part.c_str(), file.c_str()) != 0) ThrowErrno("cannot rename", part);
        part.clear();
        SyncDirectory(*out_dir);
      } else {
        const UniqueFd out(::dup(STDOUT_FILENO));
        size = CopyBody(m, out, "standard output");
        // A pipe or a terminal cannot be synced; a file can and must be.
        if (!out.Sync() && errno != EINVAL && errno != EROFS)
          ThrowErrno("cannot write", "standard output");
      }
      ds.CommitTransaction(transaction);
    } catch (...) {
      if (!part.empty()) ::unlink(part.c_str());
      try {
        ds.RollBackTransaction(transaction);
      } catch (const std::exception&) {
        // The message stays in the inbox all the same once this client goes.
      }
      throw;
    }
    ++taken;
    if (global.json) {
      JsonObject o;
      o.Add("id", id)
          .AddRaw("sender", JsonObject()
                                .Add("name", sender.Name)
                                .Add("application", sender.Application)
                                .Add("instance", sender.AppInstance)
                                .str())
          .Add("doc_type", doc_type)
          .Add("doc_id", doc_id)
          .Add("size", static_cast<int64_t>(size));
      if (out_dir) o.Add("file", file);
      json.push_back(o.str());
    } else {
      report << id << "\t" << sender.Name << "\t" << sender.Application << "\t" << doc_type << "\t"
             << size << "\n"
             << std::flush;
    }
  }
  if (global.json) report << JsonArray(json) << "\n";
  if (count && taken < *count) {
    std::cerr << "veltctl: " << taken << " of " << *count << " messages arrived within "
              << wait_seconds << " s\n";
    return 1;
  }
  return 0;
}

}  // namespace velt::ctl
