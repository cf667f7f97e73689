// TDirServer: veltdir's listeners. It listens on one IPv4 address, on a
// local stream socket, or both, and serves each connection on a thread of
// its own with a file-backed directory server object (TLDS) of the store,
// reading one LDAP message at a time (BER framing, at most
// ldap::kMaxMessageSize) and writing back its responses. A connection ends
// at the client's unbind, at a message that is not one LDAP message, when
// it closes, or when it stays idle, or leaves a message or an answer
// unfinished, beyond its Limits. At most kMaxConnections are served at
// once; more are closed at once. A local connection is served only to root,
// veltdir's own user and the group "velt" (peer_check.h). A store selection
// (certkit/directory/store_selection.h) is answered here, before the
// directory server sees anything: success for the topic served (any of
// the five when none is set), unwillingToPerform for another one.
//
// Run() returns soon after the stop descriptor becomes readable (every wait
// of a connection is bounded to kPollMs), with every thread joined.
// Used by one thread (the one that calls ListenTcp, ListenLocal and Run).
#ifndef VELT_TOOLS_VELTDIR_DIR_SERVER_H_
#define VELT_TOOLS_VELTDIR_DIR_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace velt {

class TDirServer {
 public:
  static constexpr int kMaxConnections = 64;
  static constexpr int kPollMs = 200;

  // How long a connection may keep a thread without progress.
  struct Limits {
    std::chrono::milliseconds idle = std::chrono::minutes(15);     // between messages
    std::chrono::milliseconds message = std::chrono::seconds(60);  // to finish one
  };

  TDirServer(std::string root, std::string base, Limits limits);
  TDirServer(std::string root, std::string base) : TDirServer(root, base, Limits{}) {}
  ~TDirServer();
  TDirServer(const TDirServer&) = delete;
  TDirServer& operator=(const TDirServer&) = delete;

  // Binds and listens on `address`:`port`; the port bound. Throws
  // velt::Error naming the address when it cannot.
  uint16_t ListenTcp(const std::string& address, uint16_t port);
  // Binds and listens on the local socket `path` (mode 0660), replacing a
  // stale socket there; removed again by the destructor. Throws velt::Error
  // naming the path when it cannot, or when `path` is something else.
  void ListenLocal(const std::string& path);
  // Every connection's bind must give `credentials` from now on.
  void RequireCredentials(std::string credentials) { credentials_ = std::move(credentials); }
  // The store selections answered with success name `topic` from now on.
  // REQUIRES: certkit::ldap::IsStoreTopic(topic).
  void ServeTopic(std::string topic) { topic_ = std::move(topic); }

  // Accepts and serves until `stop_fd` is readable.
  void Run(int stop_fd);

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Serve(int fd, Connection* self);
  // The result code of a store selection of `topic`.
  int SelectionResult(const std::string& topic) const;
  void Reap(bool all);

  void Accept(int listener, bool local);

  const std::string root_;
  const std::string base_;
  const Limits limits_;
  std::optional<std::string> credentials_;
  std::optional<std::string> topic_;
  UniqueFd tcp_;
  UniqueFd local_;
  std::string local_path_;
  std::atomic<bool> stopping_{false};
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace velt

#endif  // VELT_TOOLS_VELTDIR_DIR_SERVER_H_
