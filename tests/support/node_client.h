// Test support for runs against a real veltnode process on loopback: start
// the node and learn its port (StartNode), and a client (NodeClient) with a
// home of its own, the real storage library, its "InQueue" and "OutQueue",
// and a thread that keeps a protocol session to the node running,
// reconnecting whenever the connection ends. Header-only and free of any
// test framework, so that tests and benchmarks share it; setup failures
// throw std::runtime_error.
//
// The storage library is the libmsgstore.so beside the executable when the
// class is not registered; callers that must not see a machine's registry
// point VELT_REGISTRY at a path that does not exist before the first client.
#ifndef VELT_TESTS_SUPPORT_NODE_CLIENT_H_
#define VELT_TESTS_SUPPORT_NODE_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/activation.h"
#include "platform/files.h"
#include "platform/tests/child_process.h"
#include "platform/tests/temp_dir.h"
#include "service/local_ds_info.h"
#include "service/node_connection.h"
#include "service/protocol/ds_protocol.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"
#include "storage/storage_interfaces.h"

namespace velt::testing {

// Throws when a storage call fails; `what` names the call.
inline void CheckOk(HRESULT hr, const char* what) {
  if (hr != S_OK)
    throw std::runtime_error(std::string(what) + " failed with " + std::to_string(hr));
}

struct StartedNode {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

// Starts the veltnode program `program` on `listen` (a free port of
// 127.0.0.1 by default), its spool and log under `dir`, its standard output
// in `dir`/node.out, and `extra` options (faults). Starting it again with
// the same `dir` and port is a node restart. Returns once the node has
// printed the port it listens on; throws when it does not within 5 seconds.
inline StartedNode StartNode(const std::string& program, const TempDir& dir,
                             const std::vector<std::string>& extra = {},
                             const std::string& listen = "127.0.0.1:0") {
  std::vector<std::string> args = {"--listen",    listen, "--spool",
                                   dir / "spool", "--log", dir / "nodelog"};
  args.insert(args.end(), extra.begin(), extra.end());
  StartedNode node;
  node.process = std::make_unique<ChildProcess>(program, args, std::map<std::string, std::string>{},
                                                dir / "node.out");
  for (int i = 0; i < 500; ++i) {
    auto text = ReadFileIfExists(dir / "node.out");
    size_t at = text ? text->find("listening on ") : std::string::npos;
    size_t end = at != std::string::npos ? text->find('\n', at) : std::string::npos;
    if (end != std::string::npos) {
      node.port = std::stoi(text->substr(text->rfind(':', end) + 1));
      return node;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(program + " did not report its port");
}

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
    CheckOk(CoCreateInstance(kClsidQueueStorageFactory, &factory_, "libmsgstore.so"),
            "CoCreateInstance of the storage factory");
    const StorageParam params[] = {home_.path()};
    CheckOk(factory_->CreateStorage(0, name, params), "CreateStorage");
    CheckOk(factory_->OpenStorage(0, name, params, storage_.Put()), "OpenStorage");
    in_ = Queue("InQueue");
    out_ = Queue("OutQueue");
  }
  ~NodeClient() { Stop(); }
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // Creates (or opens) the queue `name` of the client's storage.
  ComPtr<IMsgQueue> Queue(const std::string& name) {
    std::string transaction;
    HRESULT created = storage_->CreateQueue(name, &transaction);
    if (created != kStorageAlreadyExists) {
      CheckOk(created, "CreateQueue");
      CheckOk(storage_->Commit(transaction), "Commit of CreateQueue");
    }
    ComPtr<IMsgQueue> queue;
    CheckOk(storage_->OpenQueue(name, queue.Put()), "OpenQueue");
    return queue;
  }

  // Opens the transport queues again, so that they list files put into
  // their directories by other means. Before Start() only.
  void ReopenQueues() {
    in_ = Queue("InQueue");
    out_ = Queue("OutQueue");
  }

  // Commits a message for `recipient` into "OutQueue"; returns its identifier.
  std::string Send(const std::string& recipient, std::span<const uint8_t> body) {
    ComPtr<IVELTMessage> message;
    ComPtr<IVELTMessageAttr> attr;
    CheckOk(out_->CreateMessage(message.Put()), "CreateMessage");
    CheckOk(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
    CheckOk(attr->SetMsgRecipient({recipient, "app", "1"}), "SetMsgRecipient");
    CheckOk(attr->SetMsgSender({info_.DSName(), "app", "1"}), "SetMsgSender");
    std::string id;
    CheckOk(attr->GetMsgUUID(&id), "GetMsgUUID");
    // The envelope first: setting the body then assembles the blob once.
    CheckOk(message->SetMessageAttr(attr.get()), "SetMessageAttr");
    CheckOk(message->SetMessageBody(body.data(), static_cast<uint32_t>(body.size())),
            "SetMessageBody");
    std::string transaction;
    CheckOk(out_->PutMessage(message.get(), &transaction), "PutMessage");
    CheckOk(out_->Commit(transaction), "Commit of PutMessage");
    return id;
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

#endif  // VELT_TESTS_SUPPORT_NODE_CLIENT_H_
