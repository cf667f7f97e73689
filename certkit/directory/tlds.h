// TLDS: the file-backed directory server. It answers LDAPv3 requests
// (RFC 4511, BER) from a tree of entry files in one folder: every entry of
// the store "<root>/<base>" is the file "<root>/<base>.<C>.<O>.<CN>"
// (certkit/directory/entry_name.h) holding the DER of its attributes
// (certkit/directory/entry_file.h).
//
// One object serves one client connection: ProcessRequest takes one whole
// request and queues its responses (at most kMaxResponses, each at most
// ldap::kMaxMessageSize bytes; a search that would need more is refused
// with sizeLimitExceeded or adminLimitExceeded, never cut short; all the
// responses of one request hold at most kMaxAnswerBytes), which
// TakeResponse hands out in order. Several objects, in this process or in
// others, may serve one store at once: every operation on the files holds
// the store's lock "<root>/<base>~.lock", so a read-modify-write of an
// entry never loses another writer's change. Entry files are replaced
// atomically in their own folder (written beside the target, fsynced,
// renamed over it, the folder fsynced) through the FileSystem given.
//
// Not thread-safe: one object is used by one thread at a time.
#ifndef VELT_CERTKIT_DIRECTORY_TLDS_H_
#define VELT_CERTKIT_DIRECTORY_TLDS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "certkit/directory/entry_file.h"
#include "certkit/directory/entry_name.h"
#include "common/der/der.h"
#include "platform/file_system.h"
#include "platform/named_lock.h"

namespace velt::certkit::ldap {

class TLDS {
 public:
  static constexpr size_t kMaxResponses = 1024;
  static constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;
  static constexpr size_t kMaxRequestedAttributes = 256;
  static constexpr size_t kMaxAttributeName = 127;
  static constexpr size_t kMaxBindText = 127;

  // Serves the store `base` in the folder `root` (created when missing).
  // Throws velt::Error (EINVAL) when `base` is not a valid base name
  // (IsValidBaseName) or `root` is empty, and when the lock cannot be opened.
  TLDS(std::string root, std::string base, FileSystem& fs = FileSystem::Default());
  TLDS(const TLDS&) = delete;
  TLDS& operator=(const TLDS&) = delete;

  // Handles one request message. Returns kOperationError (104) when the
  // message is not one BER LDAPMessage (nothing is queued then), else 0
  // with the responses queued (none for unbind and abandon). The queue of
  // the previous request is dropped first.
  int ProcessRequest(std::span<const uint8_t> message);

  // The next queued response, nullopt when none is left.
  std::optional<std::vector<uint8_t>> TakeResponse();
  size_t pending() const { return responses_.size(); }

  // From now on a bind succeeds only with the simple credentials
  // `credentials` (the client's "<user>:<password>"); another one is
  // invalidCredentials and leaves the server unbound. Without this call the
  // credentials are kept but not checked.
  void RequireCredentials(std::string credentials) { required_ = std::move(credentials); }

  // Log lines: level kLogError (10) for requests that failed, kLogTrace
  // (12) for the others. One line per request that gets a response:
  // "TLDS::Request:Oper = <tag>, err =  <result name>:<description>", the
  // description naming the entry, the search's scope and filter kind and
  // the attributes ("[DN=\"C=KZ\",scope=1,filter=0,attr={cn;mail}]"); text
  // of the request shows at most 256 bytes, other than printable ASCII
  // escaped.
  static constexpr int kLogError = 10;
  static constexpr int kLogTrace = 12;
  using LogCallback = std::function<void(const std::string& line, int level)>;
  void set_log(LogCallback log) { log_ = std::move(log); }

  // The result code of the last request.
  int last_result() const { return result_; }
  bool bound() const { return bound_; }

 private:
  struct Found {
    std::vector<std::string> values;
    std::string file_name;
  };

  int Handle(std::span<const uint8_t> message, uint8_t* op_tag);
  int DoBind(der::Reader req);
  int DoSearch(uint64_t id, der::Reader req);
  int DoAdd(der::Reader req);
  int DoDelete(std::span<const uint8_t> name);
  int DoModify(der::Reader req);

  // Reads the entry file `file_name`: 0, noSuchObject or
  // invalidAttributeSyntax.
  int ReadEntry(const std::string& file_name, Entry* entry) const;
  // Replaces the entry file atomically; 0 or busy when it cannot be written.
  int WriteEntry(const std::string& file_name, const Entry& entry);
  // The entry files of the store below (and, with `self`, equal to) the
  // file `file_name`, in the folder's order.
  std::vector<Found> ListEntries(const std::string& file_name, bool self) const;

  void QueueResult(uint64_t id, uint8_t tag, int code);

  const std::string root_;
  const std::string base_;
  FileSystem& fs_;
  NamedLock lock_;
  std::optional<std::string> required_;
  bool bound_ = false;
  int result_ = 0;
  std::deque<std::vector<uint8_t>> responses_;
  std::string description_;  // of the request being handled, for the log
  LogCallback log_;
};

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_TLDS_H_
