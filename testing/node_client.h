// A client of a real veltnode process, for tests and benchmarks alike: a
// home of its own, the real storage library, its "InQueue" and "OutQueue",
// and a thread that keeps a protocol session to the node running,
// reconnecting whenever the connection ends. Header-only and free of any
// test framework; setup failures throw std::runtime_error. A user links
// velt_service_core and has libmsgstore.so built beside it.
//
// The storage library is the libmsgstore.so beside the executable when the
// class is not registered; callers that must not see a machine's registry
// point VELT_REGISTRY at a directory of their own before the first client.
#ifndef VELT_TESTING_NODE_CLIENT_H_
#define VELT_TESTING_NODE_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/event_logging.h"
#include "service/config/local_ds_info.h"
#include "service/node_connection.h"
#include "service/protocol/ds_protocol.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"
#include "testing/message_store.h"
#include "testing/node_runner.h"
#include "testing/temp_dir.h"

namespace velt::testing {

class NodeClient {
 public:
  // A client named `name` (its DS name, also the recipient name others
  // address) of the node listening on 127.0.0.1:`port`.
  NodeClient(const std::string& name, int port) : info_(home_.path()) {
    info_.SetDSName(name);
    info_.SetNodeDNSName("");
    info_.SetNodeAddr("127.0.0.1");
    info_.SetNodePort(port);
    log_ = std::make_unique<TEventLogging>(home_ / "Logs/comm", "comm", TEventLogging::Clock{},
                                           home_ / "Locks");
    factory_ = StorageFactory();
    storage_ = OpenOrCreateStorage(factory_.get(), home_.path(), name);
    in_ = Queue("InQueue");
    out_ = Queue("OutQueue");
  }
  ~NodeClient() { Stop(); }
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // Creates (or opens) the queue `name` of the client's storage.
  ComPtr<IMsgQueue> Queue(const std::string& name) {
    return OpenOrCreateQueue(storage_.get(), name);
  }

  // Opens the transport queues again, so that they list files put into
  // their directories by other means. Before Start() only.
  void ReopenQueues() {
    in_ = Queue("InQueue");
    out_ = Queue("OutQueue");
  }

  // Commits a message for `recipient` into "OutQueue"; returns its identifier.
  std::string Send(const std::string& recipient, std::span<const uint8_t> body) {
    TestMessage m;
    m.sender = {info_.DSName(), "app", "1"};
    m.recipient = {recipient, "app", "1"};
    m.body = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
    return CommitMessage(out_.get(), m);
  }

  // Runs sessions with the node on a thread of their own until Stop(): a
  // new connection whenever one ends, after 50 ms when connecting failed.
  // The socket and idle waits are short so that a broken connection and
  // Stop() are noticed within a fraction of a second.
  void Start() {
    stop_ = false;
    runner_ = std::thread([this] {
      using namespace std::chrono_literals;
      while (!stop_) {
        try {
          int fd = ConnectToNode("127.0.0.1", info_.NodePort(), 2s);
          TSocketLimits limits;
          limits.receive_wait_ms = 200;
          limits.drain_wait_ms = 200;
          TSessionLimits session_limits;
          session_limits.idle_wait_ms = 200;
          TDSProtocol session(fd, info_, *log_, in_.get(), out_.get(), limits, session_limits);
          session.Start();
          while (!stop_ && !session.Finished()) std::this_thread::sleep_for(10ms);
          session.Stop();
          ++sessions_;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (runner_.joinable()) runner_.join();
  }

  // Identifier -> body of every message in `queue`.
  std::map<std::string, std::vector<uint8_t>> Bodies(IMsgQueue* queue) {
    std::map<std::string, std::vector<uint8_t>> bodies;
    ComPtr<IQueueNavigator> nav;
    CheckOk(queue->QueryInterface(IQueueNavigator::kIid, nav.PutVoid()), "IQueueNavigator");
    std::string id;
    for (HRESULT hr = nav->MoveFirst(&id); hr == S_OK; hr = nav->MoveNext(&id)) {
      ComPtr<IVELTMessage> message;
      if (queue->GetMessage(id, message.Put()) != S_OK) continue;
      uint32_t size = 0;
      message->GetMessageBodySize(&size);
      std::vector<uint8_t> body(size);
      message->GetMessageBody(body.data(), &size);
      bodies[id] = std::move(body);
    }
    return bodies;
  }
  // Messages in `queue`; 0 when it cannot be counted.
  int Count(IMsgQueue* queue) {
    ComPtr<IQueueNavigator> nav;
    int32_t count = 0;
    if (queue->QueryInterface(IQueueNavigator::kIid, nav.PutVoid()) == S_OK) nav->GetCount(&count);
    return count;
  }

  IMsgQueue* in() { return in_.get(); }
  IMsgQueue* out() { return out_.get(); }
  // Sessions that ended (each connection is one).
  int sessions() const { return sessions_; }
  const TempDir& home() const { return home_; }

 private:
  TempDir home_;
  TLocalDSInfo info_;
  std::unique_ptr<TEventLogging> log_;
  ComPtr<IQueueStorageFactory> factory_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> in_, out_;
  std::thread runner_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
};

}  // namespace velt::testing

#endif  // VELT_TESTING_NODE_CLIENT_H_
