// TDSSocket: the transport side of one session with the delivery node. It
// owns a connected TCP socket and moves command blocks and data blocks over
// it in pieces of at most kTransferPiece bytes, waiting for the peer with poll(), and
// it notices a peer that closed its side (FIN) or stopped moving data; both
// close the socket, which ends the session. Every step is written to the
// session ("comm") log given to the constructor.
//
// The class has no thread of its own: the session (a subclass implementing
// RunSession) calls Execute() on whatever thread it runs, and every method
// but Terminate(), stop_fd() and socket_fd() must be called from that one
// thread. Terminate() may be called from any thread: it also sets a stop
// event that every wait of the class polls beside the socket, so a stop ends
// whatever wait is in progress at once, however long its limit
// (TSocketLimits). The socket is closed by the destructor if still open.
// Failures of the socket itself (a reset connection) and of the raw file
// throw velt::Error; a refused name or offset throws EDSLightError.
#ifndef VELT_SERVICE_PROTOCOL_DS_SOCKET_H_
#define VELT_SERVICE_PROTOCOL_DS_SOCKET_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/event_logging.h"
#include "platform/unique_fd.h"
#include "service/protocol/command_block.h"
#include "service/protocol/socket_limits.h"

namespace velt {

// The raw directory's spare file: never a message name (those have no dots).
inline constexpr const char* kSpareRawFile = ".spare";

class TDSSocket {
 public:
  // Takes ownership of the connected socket `fd`. `raw_directory` (where
  // incoming messages are written, "<home>/RawMsg") is created when missing.
  // Throws velt::Error when it cannot be, or when the stop event cannot be
  // created; the socket is closed then.
  TDSSocket(int fd, TEventLogging& log, std::string raw_directory, TSocketLimits limits = {});
  virtual ~TDSSocket();
  TDSSocket(const TDSSocket&) = delete;
  TDSSocket& operator=(const TDSSocket&) = delete;

  // The body of the session thread: logs the peer, runs RunSession, closes
  // the socket when it is still open and logs the end, also when RunSession
  // throws (the exception then goes on to the caller).
  void Execute();

  // Makes every loop end at its next check and wakes every wait at once.
  // Any thread, any number of times; there is no way back.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Waits up to `timeout_ms` (-1: without limit) for Terminate(); true when
  // terminated. For the session's own waits that have no socket to watch.
  bool WaitForStop(int timeout_ms);
  // An eventfd that stays readable from the first Terminate() on, for a
  // session that polls its own descriptors: put it beside them in the same
  // poll() and stop waiting when it is readable. Never read or close it.
  int stop_fd() const { return stop_fd_.get(); }

  bool Connected() const { return fd_ >= 0; }
  // Closes the socket; later operations fail at once.
  void Close();
  // The socket, for a session that polls it beside its own events; -1 once
  // closed. Any thread (a server shuts down the sockets of its sessions).
  int socket_fd() const { return fd_; }

  // Sends a 40-byte block. False at once when terminating or closed, or
  // when SendBlock fails.
  bool SendCommand(const CommandBlock& block);
  // Receives a 40-byte block. False when fewer bytes arrived, or when its
  // check does not match (the input is then drained).
  bool ReceiveCommand(CommandBlock& block);

  // Writes all of `data`; false when terminating, closed, or the peer
  // closed or stalled (the socket is then closed).
  bool SendBlock(std::span<const uint8_t> data);
  // SendBlock of the `size` bytes of `file` from byte `offset` (one log
  // line for all of them), read with pread in blocks of kFileBlock so that
  // a message is never held whole. The bytes on the wire are the same.
  // Throws velt::Error naming `path` when the file cannot be read.
  bool SendFileRange(const UniqueFd& file, uint64_t offset, uint64_t size, const std::string& path);
  // Reads until `buffer` is full; returns the count received, less when the
  // loop ended early (terminating, FIN, stall).
  size_t ReceiveBlock(std::span<uint8_t> buffer);
  // Receives `size` bytes into the raw file `name` starting at byte `offset`
  // of the file (kept, created when missing), writing each piece as it
  // arrives; returns the count written. The file is closed in every case, so
  // an interrupted transfer leaves a partial file. `name` must pass
  // IsSafeMessageName, else EDSLightError and nothing is touched.
  uint32_t ReceiveToFile(std::string_view name, uint32_t size, uint32_t offset);
  // The data of a received "Send" block: CheckSendCommand, then
  // ReceiveToFile(name, size - offset, offset).
  uint32_t ReceiveMessageData(const CommandBlock& send);
  // Discards whatever input arrives within the drain wait.
  void DrainInput();

  TEventLogging& log() { return log_; }
  const std::string& raw_directory() const { return raw_directory_; }
  const TSocketLimits& limits() const { return limits_; }

 protected:
  // The session on top of the transport, run by Execute().
  virtual void RunSession() = 0;

 private:
  // The loop of SendBlock, without its log line: false when `data` did
  // not all go.
  bool SendAll(std::span<const uint8_t> data);
  // One step of the receive loops: reads up to `max` bytes into `dst`
  // (waiting up to one receive wait), counting idle rounds and closing the
  // socket on FIN or stall.
  size_t ReceiveSome(uint8_t* dst, size_t max, int& idle_rounds);
  // recv without waiting: bytes read, 0 on FIN, -1 when nothing is there.
  ssize_t TryReceive(uint8_t* dst, size_t max);
  // send without waiting: bytes written, -1 when there is no room.
  ssize_t TrySend(const uint8_t* src, size_t max);
  // True when the socket reports `events` (or an error) within `timeout_ms`;
  // false on time-out and as soon as the session is terminated.
  bool WaitFor(short events, int timeout_ms);
  size_t PendingBytes();
  void LogFinAndClose();
  void LogStallAndClose();
  std::string PeerAddress() const;

  // Atomic because socket_fd() is read by other threads while the session closes it.
  std::atomic<int> fd_;
  TEventLogging& log_;
  std::string raw_directory_;
  TSocketLimits limits_;
  std::atomic<bool> terminated_{false};
  UniqueFd stop_fd_;  // eventfd written by Terminate()
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_DS_SOCKET_H_
