// Message transfer throughput on loopback: a 100 MiB data block through
// TDSSocket::SendBlock -> TDSSocket::ReceiveToFile, beside a plain loop of
// 1460-byte send()/recv() with a write() of each piece to a file, in the
// same run. Both write into a fresh file in the same temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/event_logging.h"
#include "service/protocol/ds_socket.h"
#include "testing/loopback.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"

namespace {

constexpr size_t kMessageSize = 100u << 20;
constexpr char kName[] = "0123ABCD-4567EF01-89AB-CDEF";

const std::vector<uint8_t>& Message() {
  static const std::vector<uint8_t> message = [] {
    std::vector<uint8_t> data(kMessageSize);
    std::mt19937 rng(1);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    return data;
  }();
  return message;
}

class Socket : public velt::TDSSocket {
 public:
  using TDSSocket::TDSSocket;

 protected:
  void RunSession() override {}
};

void BM_SendBlockToReceiveToFile(benchmark::State& state) {
  velt::testing::TempDir dir;
  auto log = velt::testing::MakeTestLog(dir);
  const auto& message = Message();
  for (auto _ : state) {
    std::filesystem::remove(dir / ("RawMsg/" + std::string(kName)));
    velt::testing::LoopbackPair pair;
    // The peer's own TDSSocket sends; its fd is handed over with a dup.
    Socket sender(::dup(pair.peer()), *log, dir / "RawMsg");
    pair.ClosePeer();
    Socket receiver(pair.ReleaseClient(), *log, dir / "RawMsg");
    std::thread send([&] {
      if (!sender.SendBlock(message)) throw std::runtime_error("SendBlock failed");
    });
    uint32_t got = receiver.ReceiveToFile(kName, static_cast<uint32_t>(message.size()), 0);
    send.join();
    if (got != message.size()) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

void BM_PlainSendRecvWrite(benchmark::State& state) {
  velt::testing::TempDir dir;
  const auto& message = Message();
  const std::string path = dir / "plain";
  for (auto _ : state) {
    std::filesystem::remove(path);
    velt::testing::LoopbackPair pair;
    int peer = pair.peer();
    std::thread send([&] {
      for (size_t at = 0; at < message.size();) {
        ssize_t n = ::send(peer, message.data() + at, std::min<size_t>(1460, message.size() - at),
                           MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        at += static_cast<size_t>(n);
      }
    });
    int client = pair.ReleaseClient();
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    uint8_t piece[1460];
    size_t got = 0;
    while (got < message.size()) {
      ssize_t n = ::recv(client, piece, std::min(sizeof piece, message.size() - got), 0);
      if (n <= 0) break;
      if (::write(file, piece, static_cast<size_t>(n)) != n) break;
      got += static_cast<size_t>(n);
    }
    ::close(file);
    ::close(client);
    send.join();
    if (got != message.size()) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

BENCHMARK(BM_SendBlockToReceiveToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainSendRecvWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
