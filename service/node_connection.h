// Opening the TCP connection to the delivery node: name resolution, a
// connect bounded in time, TCP_NODELAY (the protocol alternates 40-byte
// command blocks with replies, which Nagle's algorithm would delay).
// TNodeConnector runs one such attempt on a worker thread of its own, so
// that the main loop never waits on the network.
#ifndef VELT_SERVICE_NODE_CONNECTION_H_
#define VELT_SERVICE_NODE_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/unique_fd.h"
#include "platform/worker_thread.h"

namespace velt {

inline constexpr std::chrono::milliseconds kNodeConnectTimeout = std::chrono::seconds(15);

// A connected, blocking socket. Throws velt::Error whose code is the errno
// of the failure (EHOSTUNREACH for a name that does not resolve) and whose
// text names the host and port. When `cancel_fd` (-1: none) becomes
// readable, a connect in progress ends at once with ECANCELED; name
// resolution itself cannot be interrupted and ends by the resolver's limits.
int ConnectToNode(const std::string& host, int port,
                  std::chrono::milliseconds timeout = kNodeConnectTimeout, int cancel_fd = -1);

// One ConnectToNode on a worker thread. The owner constructs it, calls
// Start(), learns of the end through `on_done` (run on the worker as its
// last step: it should only hand the news over, e.g. post it to a loop) and
// then calls TakeResult(). Cancel() may be called from any thread; the
// destructor cancels and joins, which is prompt except during resolution.
class TNodeConnector final : public WorkerThread {
 public:
  struct Result {
    UniqueFd socket;    // the connected socket; empty when the attempt failed
    int64_t error = 0;  // errno of the failure, ECANCELED after Cancel()
    std::string text;   // what failed, naming the host and port
  };

  // Throws velt::Error when the cancel event cannot be created.
  TNodeConnector(std::string host, int port, std::function<void()> on_done,
                 std::chrono::milliseconds timeout = kNodeConnectTimeout);
  ~TNodeConnector() override;

  void Cancel() { Terminate(); }
  // Waits for the worker (at once once `on_done` has run) and hands its
  // result over. Call once.
  Result TakeResult();

 protected:
  void Execute() override;
  void OnTerminate() override;

 private:
  const std::string host_;
  const int port_;
  const std::chrono::milliseconds timeout_;
  std::function<void()> on_done_;
  UniqueFd cancel_;  // eventfd: readable once cancelled
  Result result_;    // written by the worker; read after Join()
};

}  // namespace velt

#endif  // VELT_SERVICE_NODE_CONNECTION_H_
