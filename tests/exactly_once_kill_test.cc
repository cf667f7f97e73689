// Exactly-once delivery to applications with the real programs: a veltnode
// and two deliverysvc processes in their own homes, killed with SIGKILL at
// chosen moments and started again, while applications write and take their
// queues through the storage library. Whatever the node delivers again after
// a crash, an application sees each message once and its sender gets one
// delivery note for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/error.h"
#include "platform/time_text.h"
#include "platform/unique_fd.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"
#include "testing/child_process.h"
#include "testing/crypto_world.h"
#include "testing/directory.h"
#include "testing/message_store.h"
#include "testing/node_runner.h"
#include "testing/random.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// The names of the key owners of the test PKI: with keys, a service takes
// its owner's name whatever its configuration says.
const std::string kA = testing::CryptoWorld::Name("CLIENT_A");
const std::string kB = testing::CryptoWorld::Name("CLIENT_B");
constexpr const char* kNoteMark = "<refer_uuid>";

// Files renamed into a set of directories (the last step of a commit),
// reported through inotify as they happen.
class Landings {
 public:
  Landings() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_) throw std::runtime_error("inotify is not available");
  }
  void Watch(const std::string& dir) {
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO);
    if (wd < 0) throw std::runtime_error("cannot watch " + dir);
    dirs_[wd] = dir;
  }
  // The names (directory, file) that landed since the last call; waits up to
  // `timeout` for the first one, empty when none came.
  std::vector<std::pair<std::string, std::string>> Next(std::chrono::milliseconds timeout) {
    std::vector<std::pair<std::string, std::string>> names;
    pollfd p = {fd_.get(), POLLIN, 0};
    if (RetryOnEintr([&] { return ::poll(&p, 1, static_cast<int>(timeout.count())); }) <= 0)
      return names;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = RetryOnEintr([&] { return ::read(fd_.get(), buf, sizeof buf); });
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0) names.emplace_back(dirs_[e->wd], std::string(e->name));
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  UniqueFd fd_;
  std::map<int, std::string> dirs_;
};

// True when `file` is the committed file of message `id` ("<id>.<priority>").
bool IsFileOf(const std::string& file, const std::string& id) {
  return file.size() > id.size() && file.compare(0, id.size(), id) == 0 && file[id.size()] == '.';
}

// What an application took from its incoming queue, in order.
struct Taken {
  std::string id;
  std::string body;
  std::string at;  // the time of the log lines, "hh:nn:ss:zzz"
};

// An application of a service: takes every message of its incoming queue as
// soon as it is there (reads it, then removes it) on a thread of its own,
// as fast as it can, and keeps what it took.
class Application {
 public:
  Application(const testing::TempDir& home, const std::string& ds_name, const std::string& queue)
      : home_(home.path()), ds_name_(ds_name), queue_(queue), factory_(testing::StorageFactory()) {
    ComPtr<IQueueStorage> storage = testing::OpenOrCreateStorage(factory_.get(), home_, ds_name_);
    testing::OpenOrCreateQueue(storage.get(), queue_);
    landings_.Watch(home / (ds_name + "/" + queue));
    thread_ = std::thread([this] { Run(); });
  }
  ~Application() {
    stop_ = true;
    thread_.join();
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  std::vector<Taken> taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  // The first failure of a storage call, "" while there was none.
  std::string failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void Run() {
    while (!stop_) {
      try {
        TakeAll();
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        if (failure_.empty()) failure_ = e.what();
      }
      // Woken by the next commit into the queue; the time-out only lets it stop.
      landings_.Next(50ms);
    }
  }
  void TakeAll() {
    // A fresh storage each time: the service adds files behind our back.
    ComPtr<IQueueStorage> storage;
    const StorageParam params[] = {home_};
    testing::CheckOk(factory_->OpenStorage(0, ds_name_, params, storage.Put()), "OpenStorage");
    ComPtr<IMsgQueue> queue;
    testing::CheckOk(storage->OpenQueue(queue_, queue.Put()), "OpenQueue " + queue_);
    ComPtr<IQueueNavigator> nav;
    testing::CheckOk(queue->QueryInterface(IQueueNavigator::kIid, nav.PutVoid()), "navigator");
    std::vector<std::string> ids;
    std::string id;
    for (HRESULT hr = nav->MoveFirst(&id); hr == S_OK; hr = nav->MoveNext(&id)) ids.push_back(id);
    for (const std::string& each : ids) {
      ComPtr<IVELTMessage> message;
      testing::CheckOk(queue->GetMessage(each, message.Put()), "GetMessage " + each);
      uint32_t size = 0;
      testing::CheckOk(message->GetMessageBodySize(&size), "GetMessageBodySize " + each);
      std::string body(size, '\0');
      testing::CheckOk(message->GetMessageBody(reinterpret_cast<uint8_t*>(body.data()), &size),
                       "GetMessageBody " + each);
      body.resize(size);
      std::string transaction;
      testing::CheckOk(queue->RemoveMessage(each, &transaction), "RemoveMessage " + each);
      testing::CheckOk(queue->Commit(transaction), "Commit of RemoveMessage " + each);
      std::lock_guard lock(mu_);
      taken_.push_back({each, std::move(body), LocalClockText(std::chrono::system_clock::now())});
    }
  }

  const std::string home_, ds_name_, queue_;
  ComPtr<IQueueStorageFactory> factory_;
  Landings landings_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Taken> taken_;  // Guarded by mu_.
  std::string failure_;       // Guarded by mu_.
  std::thread thread_;
};

// The identifier a delivery note refers to; "" for a message that is no note.
std::string NoteReference(const std::string& body) {
  const size_t at = body.find(kNoteMark);
  if (at == std::string::npos) return {};
  const size_t from = at + std::string(kNoteMark).size();
  return body.substr(from, body.find('<', from) - from);
}

// Regular files under `dir`, recursively; 0 when it is missing.
// Message files under `dir`: the node's empty spare files (".spare") are
// none.
int FilesUnder(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().front() != '.') ++n;
  }
  return n;
}

// The lines of the files under `dir` that mention `what`, but for the
// envelopes dumped whole.
std::string LinesWith(const std::string& dir, const std::string& what) {
  std::istringstream in(testing::ReadAllFiles(dir));
  std::string lines;
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos && line.find("AttrBody") == std::string::npos)
      lines += "    " + line + "\n";
  return lines;
}

// Run without keys (the plain exchange) and with keys (the node and both
// services authenticate each other, the notes are signed).
class ExactlyOnce : public ::testing::TestWithParam<bool> {
 protected:
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  bool keyed() const { return GetParam(); }
  std::vector<std::string> NodeOptions() const {
    if (!keyed()) return {};
    return {"--keys", world_->KeyFolder("NODE")};
  }
  std::vector<testing::IniKey> Ds3(const std::string& name, const std::string& who) const {
    std::vector<testing::IniKey> keys = testing::NodeConnectionKeys(name, port_);
    if (keyed()) {
      keys.push_back({"Connection", "NodeName", testing::CryptoWorld::Name("NODE")});
      keys.push_back({"Cryptography", "KeysPath", world_->KeyFolder(who)});
    }
    return keys;
  }
  void SetUp() override {
    if (keyed() && world_ == nullptr) world_ = new testing::CryptoWorld();
    testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_, NodeOptions());
    node_ = std::move(node.process);
    port_ = node.port;
    ASSERT_NE(port_, 0);
    home_a_.WriteDs3(Ds3(kA, "CLIENT_A"));
    home_b_.WriteDs3(Ds3(kB, "CLIENT_B"));
    // The applications' queues exist before the services look for them.
    app_a_ = std::make_unique<Application>(home_a_, kA, "iAppA_1");
    app_b_ = std::make_unique<Application>(home_b_, kB, "iAppB_1");
    service_a_ = StartService(home_a_);
    service_b_ = StartService(home_b_);
    // Generous: two sanitizer-built services start on a loaded machine.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return FilesIn(home_a_, "InQueue") >= 0 && FilesIn(home_a_, "OutQueue") >= 0 &&
                 FilesIn(home_b_, "InQueue") >= 0 && FilesIn(home_b_, "OutQueue") >= 0;
        },
        std::chrono::seconds(60)))
        << "the services made no transport queues";
  }
  void TearDown() override {
    // The applications stop before their homes go.
    app_a_.reset();
    app_b_.reset();
  }

  std::unique_ptr<ChildProcess> StartService(const testing::TempDir& home) {
    return std::make_unique<ChildProcess>(
        DELIVERYSVC_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"VELT_HOME", home.path()},
                                           {"VELT_REGISTRY", dir_ / "registry"}});
  }
  static void Kill(std::unique_ptr<ChildProcess>& process) {
    process->Signal(SIGKILL);
    ASSERT_TRUE(process->Wait());
  }
  void RestartNode() {
    Kill(node_);
    node_ =
        testing::StartNode(VELTNODE_PATH, dir_, NodeOptions(), "127.0.0.1:" + std::to_string(port_))
            .process;
  }

  // Entries of a queue of `home`'s storage; -1 while the queue is missing.
  int FilesIn(const testing::TempDir& home, const std::string& queue) const {
    const std::string dir = home / ((&home == &home_a_ ? kA : kB) + "/" + queue);
    return std::filesystem::is_directory(dir) ? testing::FilesIn(dir) : -1;
  }
  std::string StorageDir(const testing::TempDir& home) const {
    return home / (&home == &home_a_ ? kA : kB);
  }

  // Commits `body` as a message asking for a delivery note into the
  // outgoing queue of the application of `home`'s service, to the other
  // service's application; returns its identifier. Throws when the storage
  // refuses.
  std::string Send(const testing::TempDir& home, const std::string& body) {
    const bool from_a = &home == &home_a_;
    ComPtr<IQueueStorageFactory> factory = testing::StorageFactory();
    ComPtr<IQueueStorage> storage =
        testing::OpenOrCreateStorage(factory.get(), home.path(), from_a ? kA : kB);
    ComPtr<IMsgQueue> queue =
        testing::OpenOrCreateQueue(storage.get(), from_a ? "oAppA_1" : "oAppB_1");
    testing::TestMessage m;
    m.notify = 2;
    m.sender = from_a ? TParticipantInfo{kA, "AppA", "1"} : TParticipantInfo{kB, "AppB", "1"};
    m.recipient = from_a ? TParticipantInfo{kB, "AppB", "1"} : TParticipantInfo{kA, "AppA", "1"};
    m.body = body;
    return testing::CommitMessage(queue.get(), m);
  }

  // Nothing left in transit: the services' queues and the node's spool hold
  // no message, and every application queue has been emptied.
  bool Settled() const {
    for (const testing::TempDir* home : {&home_a_, &home_b_})
      for (const char* queue : {"InQueue", "OutQueue", "oAppA_1", "oAppB_1", "iAppA_1", "iAppB_1"})
        if (FilesIn(*home, queue) > 0) return false;
    return FilesUnder(dir_ / "spool/inbox") == 0 && FilesUnder(dir_ / "spool/partial") == 0;
  }

  // Checks that `app` took every message of `sent` (identifier -> body)
  // exactly once with its body, nothing else but notes, and exactly one note
  // for each message of `noted`. A failure shows when the application took
  // each copy, `context` of the message and the services' log lines on it.
  void ExpectOnce(const Application& app, const std::map<std::string, std::string>& sent,
                  const std::map<std::string, std::string>& noted, const testing::TempDir& home,
                  const testing::TempDir& other, uint64_t seed,
                  const std::map<std::string, std::string>& context = {}) {
    std::map<std::string, int> messages, notes;
    std::map<std::string, std::string> times;
    for (const Taken& t : app.taken()) {
      std::string refers = NoteReference(t.body);
      if (!refers.empty()) {
        ++notes[refers];
        times[refers] += " " + t.at;
        continue;
      }
      ++messages[t.id];
      times[t.id] += " " + t.at;
      auto it = sent.find(t.id);
      if (it == sent.end()) {
        ADD_FAILURE() << "an application took a message nobody sent: " << t.id << " seed " << seed;
      } else {
        EXPECT_EQ(t.body, it->second) << t.id << " seed " << seed;
      }
    }
    for (const auto& [id, body] : sent) {
      EXPECT_EQ(messages[id], 1) << "message " << id << " (" << body << ") taken " << messages[id]
                                 << " times, at" << times[id] << ", seed " << seed << "\n"
                                 << (context.count(id) ? "  " + context.at(id) + "\n" : "")
                                 << "  receiver's lines:\n"
                                 << LinesWith(home / "Logs", id) << "  sender's lines:\n"
                                 << LinesWith(other / "Logs", id);
    }
    for (const auto& [id, body] : noted) {
      EXPECT_EQ(notes[id], 1) << "notes for " << id << " (" << body << "): " << notes[id] << " at"
                              << times[id] << ", seed " << seed << "\n"
                              << (context.count(id) ? "  " + context.at(id) + "\n" : "")
                              << "  sender's lines:\n"
                              << LinesWith(home / "Logs", id) << "  receiver's lines:\n"
                              << LinesWith(other / "Logs", id);
    }
    EXPECT_EQ(notes.size(), noted.size()) << "notes for messages nobody sent, seed " << seed;
    EXPECT_EQ(app.failure(), "");
  }

  // With keys, the sessions were authenticated by the crypto layer and the
  // notes signed by it.
  void ExpectKeysUsed() const {
    if (!keyed()) return;
    size_t signatures = 0;
    for (const testing::TempDir* home : {&home_a_, &home_b_}) {
      const std::string crypto = testing::ReadAllFiles(*home / "Logs/crypto");
      EXPECT_GT(testing::Occurrences(crypto, "Проверка авторизационной последовательности"), 0u);
      signatures += testing::Occurrences(crypto, "Постановка подписи");
    }
    EXPECT_GT(signatures, 0u);  // by the receiving side
  }

  // The PKI of the keyed runs, made once for the suite.
  static testing::CryptoWorld* world_;
  testing::TempDir dir_;
  testing::TestHome home_a_, home_b_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> node_;
  std::unique_ptr<Application> app_a_, app_b_;
  std::unique_ptr<ChildProcess> service_a_, service_b_;
};

testing::CryptoWorld* ExactlyOnce::world_ = nullptr;

// A pause of 0..2 ms drawn from `rng`: where a kill falls after the event it
// follows, so that different steps of the work after it get hit.
std::chrono::microseconds KillDelay(std::mt19937_64& rng) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng));
}

TEST_P(ExactlyOnce, AServiceKilledAsEachMessageLandsHandsItOverOnceWithOneNote) {
  const uint64_t seed = testing::FreshTestSeed();
  std::mt19937_64 rng(seed);
  Landings in_b;
  in_b.Watch(StorageDir(home_b_) + "/InQueue");
  constexpr int kRounds = 25;
  std::map<std::string, std::string> sent, context;
  for (int round = 0; round < kRounds; ++round) {
    const std::string body = "round " + std::to_string(round) + ", seed " + std::to_string(seed);
    const std::string id = Send(home_a_, body);
    sent[id] = body;
    const auto delay = KillDelay(rng);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool landed = false;
    while (!landed && std::chrono::steady_clock::now() < deadline)
      for (const auto& [dir, file] : in_b.Next(1s)) landed = landed || IsFileOf(file, id);
    ASSERT_TRUE(landed) << "round " << round << ": " << id << " never reached B's InQueue, seed "
                        << seed;
    std::this_thread::sleep_for(delay);  // where the kill falls, not a wait for anything
    context[id] = "B was killed " + std::to_string(delay.count()) + " us after it landed, at " +
                  LocalClockText(std::chrono::system_clock::now());
    Kill(service_b_);
    service_b_ = StartService(home_b_);
  }

  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return app_b_->taken().size() >= sent.size() && app_a_->taken().size() >= sent.size() &&
               Settled();
      },
      120s))
      << "B's application took " << app_b_->taken().size() << ", A's " << app_a_->taken().size()
      << " of " << sent.size() << ", seed " << seed;
  // Kills fell where a message came to B again after its application had it
  // (the node delivered it again, or it was still in the InQueue): dropped.
  const size_t again = testing::Occurrences(testing::ReadAllFiles(home_b_ / "Logs/transin"),
                                            "Повторно получено доставленное сообщение");
  std::printf("%zu messages delivered again and dropped\n", again);
  EXPECT_GT(again, 0u) << "no kill made the node deliver a message again, seed " << seed;
  ExpectOnce(*app_b_, sent, {}, home_b_, home_a_, seed, context);
  ExpectOnce(*app_a_, {}, sent, home_a_, home_b_, seed, context);
  ExpectKeysUsed();
}

TEST_P(ExactlyOnce, AStormOfKillsOfBothServicesAndTheNodeLosesAndRepeatsNothing) {
  const uint64_t seed = testing::FreshTestSeed();
  std::mt19937_64 rng(seed);
  auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  // Every commit on the way of a message or a note.
  Landings traffic;
  for (const testing::TempDir* home : {&home_a_, &home_b_})
    for (const char* queue : {"InQueue", "OutQueue"})
      traffic.Watch(StorageDir(*home) + "/" + queue);
  traffic.Watch(StorageDir(home_a_) + "/iAppA_1");
  traffic.Watch(StorageDir(home_b_) + "/iAppB_1");

  constexpr int kKills = 40;
  std::map<std::string, std::string> a_to_b, b_to_a;
  int sent = 0, kills_of_a = 0, kills_of_b = 0, kills_of_node = 0;
  std::string schedule;  // who was killed when
  for (int kill = 0; kill < kKills; ++kill) {
    for (int i = draw(1, 2); i > 0; --i) {
      const std::string to_b =
          "A to B " + std::to_string(++sent) + ", seed " + std::to_string(seed);
      a_to_b[Send(home_a_, to_b)] = to_b;
      const std::string to_a =
          "B to A " + std::to_string(++sent) + ", seed " + std::to_string(seed);
      b_to_a[Send(home_b_, to_a)] = to_a;
    }
    // The kill follows a random number of commits anywhere, or a moment
    // without traffic (a service waiting to reconnect).
    int commits = draw(1, 6);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    for (auto now = std::chrono::steady_clock::now(); commits > 0 && now < until;
         now = std::chrono::steady_clock::now())
      commits -= static_cast<int>(
          traffic.Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now)).size());
    std::this_thread::sleep_for(KillDelay(rng));  // where the kill falls, not a wait for anything
    // The node less often: the services come back to it only after their
    // reconnection delay.
    const int victim = draw(0, 9);
    schedule += std::string(victim < 4   ? " A"
                            : victim < 8 ? " B"
                                         : " node") +
                "@" + LocalClockText(std::chrono::system_clock::now());
    if (victim < 4) {
      ++kills_of_a;
      Kill(service_a_);
      service_a_ = StartService(home_a_);
    } else if (victim < 8) {
      ++kills_of_b;
      Kill(service_b_);
      service_b_ = StartService(home_b_);
    } else {
      ++kills_of_node;
      RestartNode();
    }
  }
  std::printf("%d kills of A, %d of B, %d of the node; %d messages\nkills:%s\n", kills_of_a,
              kills_of_b, kills_of_node, sent, schedule.c_str());

  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return app_b_->taken().size() >= 2 * a_to_b.size() &&
               app_a_->taken().size() >= 2 * b_to_a.size() && Settled();
      },
      120s))
      << "B's application took " << app_b_->taken().size() << ", A's " << app_a_->taken().size()
      << " of " << 2 * sent << " messages and notes, seed " << seed;
  ExpectOnce(*app_b_, a_to_b, b_to_a, home_b_, home_a_, seed);
  ExpectOnce(*app_a_, b_to_a, a_to_b, home_a_, home_b_, seed);
  ExpectKeysUsed();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutKeys, ExactlyOnce, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Keyed" : "Plain";
                         });

}  // namespace
}  // namespace velt
