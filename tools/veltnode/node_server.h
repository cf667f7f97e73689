// TNodeServer: the listening socket of the node and one thread per client
// connection, each running a TNodeSession over the shared spool and fault
// plan. Run() accepts until the stop descriptor becomes readable (the
// program's signalfd), then terminates every session, wakes those blocked
// in the socket and joins them. Listen() and Run() are called from one
// thread; failures to bind or listen throw velt::Error.
#ifndef VELT_TOOLS_VELTNODE_NODE_SERVER_H_
#define VELT_TOOLS_VELTNODE_NODE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "tools/veltnode/node_session.h"

namespace velt {

class TNodeServer {
 public:
  explicit TNodeServer(TNodeContext& context);
  ~TNodeServer();
  TNodeServer(const TNodeServer&) = delete;
  TNodeServer& operator=(const TNodeServer&) = delete;

  // Binds the address and port of the options and listens; returns the
  // port actually bound (the chosen one for port 0).
  uint16_t Listen();
  // Serves until `stop_fd` is readable; returns when every session ended.
  void Run(int stop_fd);

 private:
  struct Connection {
    std::shared_ptr<TNodeSession> session;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void Accept();
  // Joins the threads of ended sessions.
  void Reap();

  TNodeContext& context_;
  UniqueFd listener_;
  std::list<Connection> connections_;
};

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_NODE_SERVER_H_
