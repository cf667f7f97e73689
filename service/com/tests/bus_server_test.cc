// The bus layer on a private dbus-daemon, in-process: fake automation
// objects behind a BusServer whose loop runs on a thread of the test, and
// raw sd-bus clients that can send what a well-behaved proxy never would.
#include "service/com/bus_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "client/bus_names.h"
#include "platform/com/hresult.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "service/com/bus_codec.h"
#include "service/com/type_library.h"
#include "testing/private_bus.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The standard D-Bus properties interface; the server answers it on each object beside the named
// interfaces, reading and writing properties through the same object calls as Invoke.
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// The bus names of the type library's IVELT3Message and IDeliverySubSystem3 interfaces and of the
// latter's event interface; calls through them are checked against the library's member list
// before any object runs.
constexpr char kMessageIface[] = "org.velt.IVELT3Message";
constexpr char kDeliveryIface[] = "org.velt.IDeliverySubSystem3";
constexpr char kDeliveryEvents[] = "org.velt.IDeliverySubSystem3Events";

// DISPIDs of the library.
constexpr int kMsgUUID = 202;
constexpr int kMsgPriority = 203;
constexpr int kSetMsgData = 215;
constexpr int kLeaveMessageMapping = 222;
// kGetMessageBin and kPutMessageBin are members of DeliverySubSystem3 and the three before them
// members of VELT3Message; kOnNewMessage is an event of IDeliverySubSystem3Events, fired through
// the object's EventSink.
constexpr int kGetMessageBin = 5;
constexpr int kPutMessageBin = 8;
constexpr int kOnNewMessage = 1;

// Looks the coclass up in the type library and copies its CLSID; the result of the lookup is
// dereferenced unchecked, so the name must exist in the library.
std::string Clsid(std::string_view coclass) {
  return std::string(FindCoclassByName(coclass)->clsid);
}

// One call as it reached a fake object, kept so a test can assert which DISPID, kind and arguments
// got through and, when the list stays empty, that a refused call never did.
struct Call {
  int dispid;
  InvokeKind kind;
  std::vector<AutoValue> in;
};

using Behaviour = std::function<AutoValue(int, InvokeKind, const std::vector<AutoValue>&,
                                          std::vector<AutoValue>&)>;

// What every fake object shares with the test (the objects run on the
// loop's thread).
struct Record {
  // Guards every field but `destroyed`, which is atomic so tests can poll it from their own thread
  // without the lock.
  std::mutex mu;
  std::vector<Call> calls;
  // What Invoke answers; when empty, Invoke returns an empty AutoValue. Invoke copies it under
  // `mu` and runs the copy outside the lock, so a behaviour may call Make, which takes `mu`
  // itself.
  Behaviour behaviour;
  // The members the objects mark NeedsAdmin.
  std::vector<std::pair<int, InvokeKind>> admin_members;
  // The members that finish later, and the ends of those started.
  std::vector<std::pair<int, InvokeKind>> later_members;
  // The MemberDone of each InvokeLater; a test takes the first one, calls it on the loop's thread
  // and clears the list so the next case waits only for its own.
  std::vector<MemberDone> pending;
  // Counted up by FakeObject's destructor, so a test sees when the server dropped its last
  // reference to an object.
  std::atomic<int> destroyed{0};

  // Returns a copy, so the test can inspect it while objects on the loop's thread keep appending.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Replaces the behaviour for all fake objects at once, including those already created.
  void Set(Behaviour b) {
    std::lock_guard lock(mu);
    behaviour = std::move(b);
  }
};

// An AutomationObject whose interface and events come from the real type library by name while
// every answer comes from the shared Record, so the server's own argument, rights and ownership
// checks run against the library while the object's work is scripted by the test.
class FakeObject final : public AutomationObject {
 public:
  // `events` may be null for a class without events; `iface` is looked up and dereferenced
  // unchecked, so it must name an interface of the library.
  FakeObject(Record& record, const char* iface, const char* events)
      : record_(record),
        iface_(*FindInterface(iface)),
        events_(events ? FindInterface(events) : nullptr) {}
  ~FakeObject() override { ++record_.destroyed; }

  const InterfaceInfo& Interface() const override { return iface_; }
  const InterfaceInfo* Events() const override { return events_; }
  // Records the call before running the behaviour, so even a call whose behaviour throws is
  // counted.
  AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   std::vector<AutoValue>& out) override {
    Behaviour behaviour;
    {
      std::lock_guard lock(record_.mu);
      record_.calls.push_back({dispid, kind, in});
      behaviour = record_.behaviour;
    }
    return behaviour ? behaviour(dispid, kind, in, out) : AutoValue{};
  }
  // Keeps what the server hands in on Advise, and null on Unadvise; sink() lets a test fire events
  // through it from the loop's thread.
  void SetEventSink(EventSink* sink) override { sink_ = sink; }
  // The server asks this for each member before running it; the answer is read from admin_members
  // under the lock, so a test may change the list between calls.
  bool NeedsAdmin(int dispid, InvokeKind kind) const override {
    std::lock_guard lock(record_.mu);
    return std::find(record_.admin_members.begin(), record_.admin_members.end(),
                     std::pair{dispid, kind}) != record_.admin_members.end();
  }
  // Tells the server to call InvokeLater instead of Invoke for the members listed in
  // later_members.
  bool FinishesLater(int dispid, InvokeKind kind) const override {
    std::lock_guard lock(record_.mu);
    return std::find(record_.later_members.begin(), record_.later_members.end(),
                     std::pair{dispid, kind}) != record_.later_members.end();
  }
  // Records the call and parks `done` without answering, so the caller's reply stays open until
  // the test calls that MemberDone.
  void InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   MemberDone done) override {
    std::lock_guard lock(record_.mu);
    record_.calls.push_back({dispid, kind, in});
    record_.pending.push_back(std::move(done));
  }
  EventSink* sink() const { return sink_; }

 private:
  Record& record_;
  const InterfaceInfo& iface_;
  const InterfaceInfo* events_;
  EventSink* sink_ = nullptr;
};

// Flushes any queued outgoing messages before closing and dropping the client's connection.
struct BusClose {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

// A reply: the message, or the error's name and text.
struct Reply {
  // Null when the call failed; `error` and `text` are then filled from the sd_bus_error and stay
  // empty on success.
  BusMessagePtr message;
  std::string error;
  std::string text;
};

// Appends the arguments of a call.
using Args = std::function<void(sd_bus_message*)>;

// The cap on objects per client is passed in, so a derived fixture can run the same set-up with a
// small cap.
class BusServerTest : public ::testing::Test {
 protected:
  explicit BusServerTest(size_t max_objects_per_client = 4096) : cap_(max_objects_per_client) {}

  // The private bus comes first because the server connects to its address; the admin predicate
  // reads admin_ on every call so a test can flip it at run time; classes are registered before
  // the loop thread starts, and the client connects last.
  void SetUp() override {
    bus_ = std::make_unique<testing::PrivateBus>(dir_ / "bus");
    log_ = testing::MakeTestLog(dir_);
    server_ =
        std::make_unique<BusServer>(loop_, BusChoice{BusChoice::kAddress, bus_->address()}, *log_,
                                    cap_, [this](sd_bus_message*) { return admin_.load(); });
    server_->AddClass(Clsid("VELT3Message"), [this] { return Make("IVELT3Message", nullptr); });
    server_->AddClass(Clsid("DeliverySubSystem3"),
                      [this] { return Make("IDeliverySubSystem3", "IDeliverySubSystem3Events"); });
    thread_ = std::thread([this] { loop_.Run(); });
    client_ = Connect();
  }

  // The client goes first so the server still runs its clean-up for it while the loop is alive;
  // the loop is quit and joined before the server is destroyed, so no handler runs on a destroyed
  // server.
  void TearDown() override {
    client_.reset();
    loop_.Quit();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // The factory of both classes, run on the loop's thread; it keeps only a weak reference, so the
  // server's release of an object stays observable through `destroyed` and Created.
  ObjectRef Make(const char* iface, const char* events) {
    auto object = std::make_shared<FakeObject>(record_, iface, events);
    std::lock_guard lock(record_.mu);
    created_.push_back(object);
    return object;
  }

  // The i-th fake in creation order, or null once the server has dropped it; at throws for an
  // index not yet created.
  std::shared_ptr<FakeObject> Created(size_t i) {
    std::lock_guard lock(record_.mu);
    return created_.at(i).lock();
  }

  // Runs `f` on the loop's thread and gives its result.
  template <typename F>
  auto OnLoop(F f) {
    // The task lives on this frame and is captured by reference; done.get() waits until the loop
    // has run it, so the frame outlives that use.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    loop_.Post([&task] { task(); });
    return done.get();
  }

  // A raw client on the private bus; sd_bus_set_bus_client makes it say Hello and get a unique
  // name, the identity the ownership tests tell clients apart by.
  BusPtr Connect() {
    sd_bus* raw = nullptr;
    EXPECT_GE(sd_bus_new(&raw), 0);
    BusPtr bus(raw);
    EXPECT_GE(sd_bus_set_address(raw, bus_->address().c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(raw, 1), 0);
    EXPECT_GE(sd_bus_start(raw), 0);
    return bus;
  }

  // A blocking call with a ten-second timeout (10'000'000 microseconds); a null `iface` sends the
  // call without an interface field, which the first test uses to show the common members are
  // still found.
  static Reply CallOn(sd_bus* bus, const std::string& path, const char* iface, const char* member,
                      const Args& args = {}) {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(
        sd_bus_message_new_method_call(bus, &raw, bus::kServiceName, path.c_str(), iface, member),
        0);
    BusMessagePtr call(raw);
    if (args) args(call.get());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    Reply out;
    if (sd_bus_call(bus, call.get(), 10'000'000, &error, &reply) < 0) {
      out.error = error.name ? error.name : "";
      out.text = error.message ? error.message : "";
    }
    out.message.reset(reply);
    sd_bus_error_free(&error);
    return out;
  }
  Reply CallOn(const std::string& path, const char* iface, const char* member,
               const Args& args = {}) {
    return CallOn(client_.get(), path, iface, member, args);
  }

  // Asks the factory for an instance and returns its object path; on failure the expectation fails
  // and "" comes back.
  std::string Create(sd_bus* bus, const std::string& clsid) {
    Reply r = CallOn(bus, bus::kFactoryPath, bus::kFactoryInterface, "CreateInstance",
                     [&](sd_bus_message* m) { sd_bus_message_append(m, "s", clsid.c_str()); });
    EXPECT_EQ(r.error, "") << r.text;
    const char* path = "";
    if (r.message) sd_bus_message_read(r.message.get(), "o", &path);
    return path;
  }
  std::string Create(const std::string& clsid) { return Create(client_.get(), clsid); }

  // Builds Invoke's body: the DISPID as an int, then an array of variants into which `variants`
  // appends each argument as a "v".
  static Args InvokeArgs(int dispid, const Args& variants = {}) {
    return [=](sd_bus_message* m) {
      sd_bus_message_append(m, "i", dispid);
      sd_bus_message_open_container(m, 'a', "v");
      if (variants) variants(m);
      sd_bus_message_close_container(m);
    };
  }

  // Late-bound access to a member: for a property, no values reads it and one value writes it, as
  // InvokeReadsAndWritesPropertiesAndRefusesWhatDoesNotFit shows.
  Reply Invoke(const std::string& path, int dispid, const Args& variants = {}) {
    return CallOn(path, bus::kObjectInterface, "Invoke", InvokeArgs(dispid, variants));
  }

  // A failure of an object's member arrives under bus::kErrorName with a text of the form "<code>:
  // <message>".
  static void ExpectHresult(const Reply& r, const std::string& code) {
    EXPECT_EQ(r.error, bus::kErrorName) << r.text;
    EXPECT_THAT(r.text, StartsWith(code + ": "));
  }

  // Declared first so the directory outlives the bus, the log and the server, which all write
  // below it.
  testing::TempDir dir_;
  size_t cap_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<TEventLogging> log_;
  MessageLoop loop_;
  // Declared before server_, so it still exists while the server's destruction drops the fakes and
  // their destructors count into it.
  Record record_;
  std::atomic<bool> admin_{true};                   // the injected word on every caller
  std::vector<std::weak_ptr<FakeObject>> created_;  // guarded by record_.mu
  std::unique_ptr<BusServer> server_;
  std::thread thread_;
  BusPtr client_;
};

// Every call of the wrong shape, to a missing member or to an object that does not exist is
// answered by the server with a standard D-Bus error, and none reaches a fake object.
TEST_F(BusServerTest, CallsOfTheWrongShapeAreRefusedBeforeTheObjectRuns) {
  const std::string msg = Create(Clsid("VELT3Message"));
  // A lone string: the wrong arguments for each member it is sent to below.
  auto s = [](sd_bus_message* m) { sd_bus_message_append(m, "s", "x"); };
  struct Case {
    std::string path;
    const char* iface;
    const char* member;
    Args args;
    const char* error;
  } cases[] = {
      {msg, kMessageIface, "SetMsgData", s, SD_BUS_ERROR_INVALID_ARGS},
      {msg, bus::kObjectInterface, "Invoke", s, SD_BUS_ERROR_INVALID_ARGS},
      {msg, bus::kObjectInterface, "Invoke",
       [&](sd_bus_message* m) {
         // A well-formed Invoke body with one string too many after it: trailing arguments are
         // refused as well.
         InvokeArgs(kMsgUUID)(m);
         s(m);
       },
       SD_BUS_ERROR_INVALID_ARGS},
      {msg, bus::kObjectInterface, "GetIDsOfNames", s, SD_BUS_ERROR_INVALID_ARGS},
      {msg, bus::kObjectInterface, "Release", s, SD_BUS_ERROR_INVALID_ARGS},
      {msg, kProperties, "Get", s, SD_BUS_ERROR_INVALID_ARGS},
      {msg, kProperties, "Set",
       [](sd_bus_message* m) { sd_bus_message_append(m, "ss", kMessageIface, "MsgUUID"); },
       SD_BUS_ERROR_INVALID_ARGS},
      {bus::kFactoryPath, bus::kFactoryInterface, "CreateInstance",
       [](sd_bus_message* m) { sd_bus_message_append(m, "i", 1); }, SD_BUS_ERROR_INVALID_ARGS},
      {msg, kMessageIface, "NoSuchMember", {}, SD_BUS_ERROR_UNKNOWN_METHOD},
      {msg, bus::kObjectInterface, "NoSuchMember", {}, SD_BUS_ERROR_UNKNOWN_METHOD},
      {msg, kProperties, "NoSuchMember", s, SD_BUS_ERROR_UNKNOWN_METHOD},
      {msg, "org.velt.NoSuchInterface", "SetMsgData", {}, SD_BUS_ERROR_UNKNOWN_METHOD},
      // Without an interface, the common members are found too.
      {msg, nullptr, "GetIDsOfNames",
       [](sd_bus_message* m) { sd_bus_message_append(m, "as", 1, "MsgUUID"); }, ""},
      {bus::kFactoryPath, nullptr, "CreateInstance",
       [](sd_bus_message* m) { sd_bus_message_append(m, "s", Clsid("VELT3Message").c_str()); }, ""},
      {std::string(bus::kObjectPathPrefix) + "999",
       kMessageIface,
       "SetMsgData",
       {},
       SD_BUS_ERROR_UNKNOWN_OBJECT},
      // The object's own path only, no alias of it.
      {std::string(bus::kObjectPathPrefix) + "0" + msg.substr(msg.rfind('/') + 1),
       bus::kObjectInterface,
       "Release",
       {},
       SD_BUS_ERROR_UNKNOWN_OBJECT},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the loop reports many cases under one test.
    SCOPED_TRACE(c.path + " " + (c.iface ? c.iface : "") + "." + c.member);
    Reply r = CallOn(c.path, c.iface, c.member, c.args);
    EXPECT_EQ(r.error, c.error) << r.text;
  }
  // Even the two cases that succeed are answered by the server itself: GetIDsOfNames from the
  // library, CreateInstance by the factory.
  EXPECT_TRUE(record_.Calls().empty());
  // The message created above, plus the one the CreateInstance case without an interface made.
  EXPECT_EQ(OnLoop([&] { return server_->object_count(); }), 2u);
}

TEST_F(BusServerTest, AnUnknownClassIsNotRegisteredAndAMalformedIdIsNotEchoed) {
  // A well-formed but unregistered id is repeated in the failure text; the malformed one, with
  // markup, quotes and a control byte, must not be.
  const std::string unknown = "{00000000-0000-0000-0000-0000000000AB}";
  const std::string malformed = "<b>'; x {not-a-guid} \x01";
  for (const std::string& clsid : {unknown, malformed}) {
    Reply r = CallOn(bus::kFactoryPath, bus::kFactoryInterface, "CreateInstance",
                     [&](sd_bus_message* m) { sd_bus_message_append(m, "s", clsid.c_str()); });
    ExpectHresult(r, "0x80040154");
    if (clsid == unknown)
      EXPECT_THAT(r.text, HasSubstr(unknown));
    else
      EXPECT_THAT(r.text, Not(HasSubstr("not-a-guid")));
  }
  // A registered class in the other letter case is found.
  std::string lower = Clsid("VELT3Message");
  // Converted through unsigned char, since std::tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(Create(lower), StartsWith(bus::kObjectPathPrefix));
}

TEST_F(BusServerTest, InvokeReadsAndWritesPropertiesAndRefusesWhatDoesNotFit) {
  const std::string msg = Create(Clsid("VELT3Message"));
  // Answers every read with "uuid-1" and every write with nothing.
  record_.Set([](int, InvokeKind kind, const std::vector<AutoValue>&, std::vector<AutoValue>&) {
    return kind == InvokeKind::kPropertyGet ? AutoValue{std::string("uuid-1")} : AutoValue{};
  });

  // No values: the server calls the object with kPropertyGet and the result comes back as a
  // variant holding a string.
  Reply get = Invoke(msg, kMsgUUID);
  ASSERT_EQ(get.error, "") << get.text;
  const char* value = nullptr;
  EXPECT_GE(sd_bus_message_read(get.message.get(), "v", "s", &value), 0);
  EXPECT_STREQ(value, "uuid-1");
  // One value: the server calls the object with kPropertyPut, passing the value in `in`.
  Reply put = Invoke(msg, kMsgUUID,
                     [](sd_bus_message* m) { sd_bus_message_append(m, "v", "s", "uuid-2"); });
  ASSERT_EQ(put.error, "") << put.text;
  // "Nothing" comes back as an empty array of variants.
  char type = 0;
  const char* contents = nullptr;
  // The put's reply is one variant whose signature is "av", an empty array of variants.
  EXPECT_GT(sd_bus_message_peek_type(put.message.get(), &type, &contents), 0);
  EXPECT_EQ(type, 'v');
  EXPECT_STREQ(contents, "av");

  std::vector<Call> calls = record_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].dispid, kMsgUUID);
  EXPECT_EQ(calls[0].kind, InvokeKind::kPropertyGet);
  EXPECT_TRUE(calls[0].in.empty());
  EXPECT_EQ(calls[1].kind, InvokeKind::kPropertyPut);
  EXPECT_THAT(calls[1].in, ElementsAre(AutoValue{std::string("uuid-2")}));

  // A real descriptor, so the message can carry an "h" value; it is closed after the cases.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  struct Case {
    const char* name;
    int dispid;
    Args args;
    const char* code;
  } cases[] = {
      {"two values to a property", kMsgUUID,
       [](sd_bus_message* m) { sd_bus_message_append(m, "vv", "s", "a", "s", "b"); }, "0x8002000E"},
      {"unknown DISPID", 9999, {}, "0x80020003"},
      {"an argument to a method that takes none", kLeaveMessageMapping,
       [](sd_bus_message* m) { sd_bus_message_append(m, "v", "i", 1); }, "0x8002000E"},
      {"two arguments to a method that takes one", kSetMsgData,
       [](sd_bus_message* m) { sd_bus_message_append(m, "vv", "ay", 1, 7, "i", 1); }, "0x8002000E"},
      {"a dictionary", kSetMsgData,
       [](sd_bus_message* m) { sd_bus_message_append(m, "v", "a{sv}", 0); }, "0x80020005"},
      {"a file descriptor", kSetMsgData,
       [&](sd_bus_message* m) { sd_bus_message_append(m, "v", "h", null_fd); }, "0x80020005"},
  };
  // Each case is refused with its own code before reaching the object, which the unchanged count
  // of two calls below confirms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectHresult(Invoke(msg, c.dispid, c.args), c.code);
  }
  ::close(null_fd);
  EXPECT_EQ(record_.Calls().size(), 2u);

  // A method without a result.
  Reply none = Invoke(msg, kLeaveMessageMapping);
  ASSERT_EQ(none.error, "") << none.text;
  // A method without a result answers the same empty "av" in a variant as the put above.
  EXPECT_GE(sd_bus_message_enter_container(none.message.get(), 'v', "av"), 0);
  EXPECT_GE(sd_bus_message_enter_container(none.message.get(), 'a', "v"), 0);
  EXPECT_GT(sd_bus_message_at_end(none.message.get(), 0), 0);
}

// Names are matched ignoring letter case, answered in the order asked, and an unknown name gets -1
// without failing the call.
TEST_F(BusServerTest, GetIDsOfNamesIgnoresLetterCase) {
  const std::string msg = Create(Clsid("VELT3Message"));
  Reply r = CallOn(msg, bus::kObjectInterface, "GetIDsOfNames", [](sd_bus_message* m) {
    sd_bus_message_append(m, "as", 3, "msguuid", "SETMSGDATA", "NoSuchName");
  });
  ASSERT_EQ(r.error, "") << r.text;
  const void* data = nullptr;
  size_t size = 0;
  // The array comes back as raw bytes; `size / 4` turns them into the count of 32-bit ids.
  ASSERT_GE(sd_bus_message_read_array(r.message.get(), 'i', &data, &size), 0);
  const auto* ids = static_cast<const int32_t*>(data);
  EXPECT_THAT(std::vector<int32_t>(ids, ids + size / 4), ElementsAre(kMsgUUID, kSetMsgData, -1));
}

TEST_F(BusServerTest, PropertiesGoThroughTheObject) {
  const std::string msg = Create(Clsid("VELT3Message"));
  // Answers every write with nothing, and every read of a property not handled here with an empty
  // AutoValue.
  record_.Set([](int dispid, InvokeKind kind, const std::vector<AutoValue>&,
                 std::vector<AutoValue>&) -> AutoValue {
    if (kind != InvokeKind::kPropertyGet) return {};
    if (dispid == 203) return uint8_t{5};  // MsgPriority
    // A struct value, the type GetAll is expected to report under Sender below.
    if (dispid == 206) return TParticipantInfo{"n", "a", "i"};
    return {};  // the empty value of the property's type
  });
  Reply get = CallOn(msg, kProperties, "Get", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ss", kMessageIface, "MsgPriority");
  });
  ASSERT_EQ(get.error, "") << get.text;
  uint8_t priority = 0;
  EXPECT_GE(sd_bus_message_read(get.message.get(), "v", "y", &priority), 0);
  EXPECT_EQ(priority, 5);

  Reply set = CallOn(msg, kProperties, "Set", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ssv", kMessageIface, "MsgPriority", "y", 7);
  });
  ASSERT_EQ(set.error, "") << set.text;

  // GetAll reads each property of the interface through the object and sends them as a dictionary
  // of name to variant.
  Reply all = CallOn(msg, kProperties, "GetAll",
                     [](sd_bus_message* m) { sd_bus_message_append(m, "s", kMessageIface); });
  ASSERT_EQ(all.error, "") << all.text;
  std::map<std::string, char> names;  // name -> first type character
  ASSERT_GE(sd_bus_message_enter_container(all.message.get(), 'a', "{sv}"), 0);
  // For each entry, read the name, peek at the variant's inner signature, then skip the variant
  // and leave the entry.
  while (sd_bus_message_enter_container(all.message.get(), 'e', "sv") > 0) {
    const char* name = nullptr;
    const char* contents = nullptr;
    char type = 0;
    sd_bus_message_read(all.message.get(), "s", &name);
    sd_bus_message_peek_type(all.message.get(), &type, &contents);
    // Only the first character of the variant's signature is kept, which is enough to tell a byte,
    // a bool or a struct ("(") apart.
    names[name] = contents ? contents[0] : '?';
    sd_bus_message_skip(all.message.get(), "v");
    sd_bus_message_exit_container(all.message.get());
  }
  EXPECT_EQ(names["MsgPriority"], 'y');
  EXPECT_EQ(names["Sender"], '(');
  // The behaviour gives Hugememory nothing, yet it is listed with its declared type, bool.
  EXPECT_EQ(names["Hugememory"], 'b');

  // The calls so far, so the check after the two refused Sets can show they added none.
  const size_t before = record_.Calls().size();
  // A read-only property, and a value of the wrong type.
  Reply read_only = CallOn(msg, kProperties, "Set", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ssv", kMessageIface, "Hugememory", "b", 1);
  });
  // Refused by the server from the library's description, before the object is called.
  EXPECT_EQ(read_only.error, SD_BUS_ERROR_PROPERTY_READ_ONLY) << read_only.text;
  Reply wrong_type = CallOn(msg, kProperties, "Set", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ssv", kMessageIface, "MsgPriority", "s", "7");
  });
  EXPECT_EQ(wrong_type.error, SD_BUS_ERROR_INVALID_ARGS) << wrong_type.text;
  EXPECT_EQ(record_.Calls().size(), before);

  // A number the property's type cannot hold is the object's fault, not a
  // different number.
  record_.Set([](int dispid, InvokeKind, const std::vector<AutoValue>&,
                 std::vector<AutoValue>&) -> AutoValue {
    if (dispid == 213) return int32_t{300};         // Compressed: a byte
    return static_cast<int64_t>(int64_t{1} << 40);  // ShouldNotify: a long
  });
  for (const char* property : {"Compressed", "ShouldNotify"}) {
    SCOPED_TRACE(property);
    ExpectHresult(
        CallOn(msg, kProperties, "Get",
               [&](sd_bus_message* m) { sd_bus_message_append(m, "ss", kMessageIface, property); }),
        "0x8000FFFF");
  }

  // The first call is the Get of MsgPriority, the second the Set, whose "y" value reached the
  // object as a uint8_t.
  std::vector<Call> calls = record_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].dispid, 203);
  EXPECT_EQ(calls[0].kind, InvokeKind::kPropertyGet);
  EXPECT_EQ(calls[1].kind, InvokeKind::kPropertyPut);
  EXPECT_THAT(calls[1].in, ElementsAre(AutoValue{uint8_t{7}}));
}

// A member marked NeedsAdmin is refused for a caller without the rights on every path that reaches
// it, while a member of the same object that needs nothing still runs.
TEST_F(BusServerTest, MembersForAdministratorsRunOnlyForThem) {
  const std::string msg = Create(Clsid("VELT3Message"));
  {
    std::lock_guard lock(record_.mu);
    // The method SetMsgData and only the put of MsgPriority, so the get of the same property stays
    // open to everyone.
    record_.admin_members = {{kSetMsgData, InvokeKind::kMethod},
                             {kMsgPriority, InvokeKind::kPropertyPut}};
  }
  // One byte as an "ay", the argument SetMsgData takes.
  auto bytes = [](sd_bus_message* m) { sd_bus_message_append(m, "ay", 1, 'x'); };
  auto priority = [](sd_bus_message* m) {
    sd_bus_message_append(m, "ssv", kMessageIface, "MsgPriority", "y", 7);
  };
  // Each way of reaching the two members, and a member of the same object
  // that needs nothing.
  const std::vector<std::pair<const char*, std::function<Reply()>>> ways = {
      {"named method", [&] { return CallOn(msg, kMessageIface, "SetMsgData", bytes); }},
      {"method without an interface", [&] { return CallOn(msg, nullptr, "SetMsgData", bytes); }},
      {"Invoke of the method",
       [&] {
         return Invoke(msg, kSetMsgData,
                       [](sd_bus_message* m) { sd_bus_message_append(m, "v", "ay", 1, 'x'); });
       }},
      {"Properties.Set", [&] { return CallOn(msg, kProperties, "Set", priority); }},
      {"Invoke of the put",
       [&] {
         return Invoke(msg, kMsgPriority,
                       [](sd_bus_message* m) { sd_bus_message_append(m, "v", "y", 7); });
       }},
  };
  // From here on the predicate answers no for every caller.
  admin_ = false;
  for (const auto& [name, call] : ways) {
    SCOPED_TRACE(name);
    Reply r = call();
    ExpectHresult(r, "0x80070005");
    EXPECT_THAT(r.text, HasSubstr("this needs the rights of the group velt-admin"));
  }
  // No path let either member reach the object.
  EXPECT_TRUE(record_.Calls().empty());
  // The get of the same property is anyone's.
  Reply get = CallOn(msg, kProperties, "Get", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ss", kMessageIface, "MsgPriority");
  });
  EXPECT_EQ(get.error, "") << get.text;
  // Only the get reached the object.
  ASSERT_EQ(record_.Calls().size(), 1u);

  admin_ = true;
  for (const auto& [name, call] : ways) {
    SCOPED_TRACE(name);
    Reply r = call();
    EXPECT_EQ(r.error, "") << r.text;
  }
  std::vector<Call> calls = record_.Calls();
  // The get plus one call per path; the first path is the named SetMsgData and the fourth
  // Properties.Set, the property's put.
  ASSERT_EQ(calls.size(), 1u + ways.size());
  EXPECT_EQ(calls[1].dispid, kSetMsgData);
  EXPECT_EQ(calls[4].dispid, kMsgPriority);
  EXPECT_EQ(calls[4].kind, InvokeKind::kPropertyPut);
}

// Each failure thrown by an object becomes a code and text on the bus, whether reached by Invoke
// or by Properties.Get.
TEST_F(BusServerTest, FailuresOfTheObjectBecomeHresults) {
  const std::string msg = Create(Clsid("VELT3Message"));
  struct Case {
    const char* name;
    std::function<AutoValue()> fail;
    const char* expected;  // the start of the text
  } cases[] = {
      {"a service error number", []() -> AutoValue { throw Error(1024, "text"); },
       "0x8000FFFF: text"},
      {"a failure HRESULT", []() -> AutoValue { throw Error(0x8004040E, "closing"); },
       "0x8004040E: closing"},
      {"a storage HRESULT", []() -> AutoValue { throw Error(0x80040405, "no such queue"); },
       "0x8000FFFF: no such queue"},
      {"an argument fault", []() -> AutoValue { throw Error(0x80020005, "wrong type"); },
       "0x80020005: wrong type"},
      {"a foreign exception", []() -> AutoValue { throw std::runtime_error("boom"); },
       "0x8000FFFF: boom"},
      {"invalid UTF-8 in the text",
       []() -> AutoValue { throw Error(1024, "bad \xFF\xC0\xAF\xED\xA0\x80 end"); },
       "0x8000FFFF: bad "},
      {"invalid UTF-8 in a result", [] { return AutoValue{std::string("\xFF")}; }, "0x8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case by reference; the case stays in place until both calls below have been
    // answered.
    record_.Set([&](int, InvokeKind, const std::vector<AutoValue>&, std::vector<AutoValue>&) {
      return c.fail();
    });
    // The same failure is checked through Invoke and through Properties.Get of MsgUUID.
    for (const char* member : {"Invoke", "MsgUUID"}) {
      Reply r = std::string(member) == "Invoke"
                    ? Invoke(msg, kMsgUUID)
                    : CallOn(msg, kProperties, "Get", [](sd_bus_message* m) {
                        sd_bus_message_append(m, "ss", kMessageIface, "MsgUUID");
                      });
      EXPECT_EQ(r.error, bus::kErrorName) << r.text;
      EXPECT_THAT(r.text, StartsWith(c.expected));
    }
  }
}

// Texts sent to clients lose the prefix given to HideFromClients, while the service's log keeps
// the whole text.
TEST_F(BusServerTest, AFailureReachesTheClientWithoutTheServicesHome) {
  const std::string msg = Create(Clsid("VELT3Message"));
  const std::string home = "/srv/velt-home/";
  OnLoop([&] {
    // Run on the loop's thread, where the server's state belongs.
    server_->HideFromClients(home);
    return 0;
  });
  const std::string whole = "cannot rename " + home + "C=KZ/oApp_1/.tmp.1 to " + home +
                            "C=KZ/oApp_1/" + std::string(300, 'A') + ": File name too long";
  record_.Set([&](int, InvokeKind, const std::vector<AutoValue>&,
                  std::vector<AutoValue>&) -> AutoValue { throw Error(ENAMETOOLONG, whole); });
  Reply r = Invoke(msg, kMsgUUID);
  EXPECT_EQ(r.error, bus::kErrorName);
  EXPECT_EQ(r.text, "0x8000FFFF: cannot rename C=KZ/oApp_1/.tmp.1 to C=KZ/oApp_1/" +
                        std::string(300, 'A') + ": File name too long");
  // The log has an ERR line carrying the whole, unshortened text.
  EXPECT_TRUE(testing::HasLine(testing::ReadLog(*log_), {"ERR", whole}));
}

// A member that waits for the outside world (a connection) answers its
// caller when it has finished, with its failure; the main thread serves
// other calls meanwhile.
TEST_F(BusServerTest, AMemberThatFinishesLaterAnswersWhenItHasFinished) {
  // InitConnection of IDeliverySubSystem3, the member this test marks as finishing later.
  constexpr int kInitConnection = 3;
  const std::string ds = Create(Clsid("DeliverySubSystem3"));
  // A second client with its own object, to show the main thread serves other calls while the
  // first reply is still open.
  BusPtr other_client = Connect();
  const std::string other = Create(other_client.get(), Clsid("VELT3Message"));
  {
    std::lock_guard lock(record_.mu);
    record_.later_members = {{kInitConnection, InvokeKind::kMethod}};
  }
  // The failure handed to the parked MemberDone in the refused cases.
  const Error refused(ECONNREFUSED, "connect 127.0.0.1:9: Connection refused");
  struct Case {
    const char* name;
    bool late_bound;
    const Error* failure;
  } cases[] = {
      {"named, connected", false, nullptr},
      {"named, refused", false, &refused},
      {"late-bound, connected", true, nullptr},
      {"late-bound, refused", true, &refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run on its own thread because the call blocks until the member has finished.
    std::future<Reply> reply = std::async(std::launch::async, [&] {
      return c.late_bound ? Invoke(ds, kInitConnection)
                          : CallOn(ds, kDeliveryIface, "InitConnection");
    });
    // Waits until the server has called InvokeLater, so the reply cannot have been sent yet.
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(record_.mu);
      return !record_.pending.empty();
    }));
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Reply meanwhile = CallOn(other_client.get(), other, bus::kObjectInterface, "Invoke",
                             InvokeArgs(kLeaveMessageMapping));
    EXPECT_EQ(meanwhile.error, "") << meanwhile.text;

    // The MemberDone is called on the loop's thread, as an object would call it.
    OnLoop([&] {
      MemberDone done;
      {
        std::lock_guard lock(record_.mu);
        done = std::move(record_.pending.front());
        record_.pending.clear();
      }
      // A null failure answers success; a failure answers with its code and text.
      done(c.failure);
      return 0;
    });
    Reply r = reply.get();
    if (c.failure != nullptr) {
      EXPECT_EQ(r.error, bus::kErrorName);
      EXPECT_EQ(r.text, "0x8000FFFF: connect 127.0.0.1:9: Connection refused");
    } else {
      EXPECT_EQ(r.error, "") << r.text;
      ASSERT_NE(r.message, nullptr);
      if (c.late_bound) {
        // A late-bound success carries the result variant and the array of [out] values, as
        // Invoke's replies do.
        EXPECT_STREQ(sd_bus_message_get_signature(r.message.get(), 1), "vav");
      }
    }
  }
}

// A member that finishes later with results answers with them as Invoke's
// would have been answered: an object handed out becomes the caller's.
TEST_F(BusServerTest, AMemberThatFinishesLaterAnswersWithItsResults) {
  constexpr int kGetMessageBinEx = 21;
  const std::string ds = Create(Clsid("DeliverySubSystem3"));
  {
    std::lock_guard lock(record_.mu);
    record_.later_members = {{kGetMessageBinEx, InvokeKind::kMethod}};
  }
  for (const bool late_bound : {false, true}) {
    SCOPED_TRACE(late_bound ? "late-bound" : "named");
    std::future<Reply> reply = std::async(std::launch::async, [&] {
      return late_bound ? Invoke(ds, kGetMessageBinEx)
                        : CallOn(ds, kDeliveryIface, "GetMessageBinEx");
    });
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(record_.mu);
      return !record_.pending.empty();
    }));
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    OnLoop([&] {
      MemberDone done;
      {
        std::lock_guard lock(record_.mu);
        done = std::move(record_.pending.front());
        record_.pending.clear();
      }
      // An empty result and one object among the [out] values; the server registers that object
      // for the waiting caller.
      done.Return({}, {Make("IVELT3Message", nullptr)});
      return 0;
    });
    Reply r = reply.get();
    ASSERT_EQ(r.error, "") << r.text;
    const char* path = nullptr;
    if (late_bound) {
      // Skips the result variant, then reads the object path from the one-element [out] array.
      ASSERT_GE(sd_bus_message_skip(r.message.get(), "v"), 0);
      ASSERT_GE(sd_bus_message_read(r.message.get(), "av", 1, "o", &path), 0);
    } else {
      ASSERT_GE(sd_bus_message_read(r.message.get(), "o", &path), 0);
    }
    ASSERT_NE(path, nullptr);
    EXPECT_THAT(path, StartsWith(bus::kObjectPathPrefix));
    // The path handed out works for the caller that got it.
    EXPECT_EQ(Invoke(path, kMsgUUID).error, "");  // the caller's own
  }
}

// Advise is granted once per object and only where the class has events, and a fired event goes to
// the owner's connection only.
TEST_F(BusServerTest, EventsReachTheirOwnerOnly) {
  const std::string ds = Create(Clsid("DeliverySubSystem3"));
  const std::string msg = Create(Clsid("VELT3Message"));
  // Unadvise before any Advise is refused, as are a second Advise and Advise on a class without
  // events, each with its own code.
  ExpectHresult(CallOn(ds, bus::kObjectInterface, "Unadvise"), "0x80040200");
  ASSERT_EQ(CallOn(ds, bus::kObjectInterface, "Advise").error, "");
  ExpectHresult(CallOn(ds, bus::kObjectInterface, "Advise"), "0x80040202");
  ExpectHresult(CallOn(msg, bus::kObjectInterface, "Advise"), "0x80040200");  // no events

  BusPtr other = Connect();
  int32_t got_owner = 0;
  int32_t got_other = 0;
  // Stores the signal's first int argument where `userdata` points.
  auto on_signal = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
    sd_bus_message_read(m, "i", static_cast<int32_t*>(userdata));
    return 0;
  };
  sd_bus_slot* owner_slot = nullptr;
  sd_bus_slot* other_slot = nullptr;
  ASSERT_GE(sd_bus_match_signal(client_.get(), &owner_slot, nullptr, ds.c_str(), kDeliveryEvents,
                                "OnNewMessage", on_signal, &got_owner),
            0);
  ASSERT_GE(sd_bus_match_signal(other.get(), &other_slot, nullptr, ds.c_str(), kDeliveryEvents,
                                "OnNewMessage", on_signal, &got_other),
            0);

  // Fired through the sink the server gave the first created object on Advise.
  OnLoop([&] {
    Created(0)->sink()->Fire(kOnNewMessage, {int32_t{7}});
    return 0;
  });
  // Pumps the client: processes every queued message, then waits up to ten milliseconds for more.
  EXPECT_TRUE(testing::WaitUntil([&] {
    while (sd_bus_process(client_.get(), nullptr) > 0) {
    }
    sd_bus_wait(client_.get(), 10'000);
    return got_owner == 7;
  }));
  // A call answered after the signal was sent: had the signal come to the
  // other connection, it would be queued before this reply.
  ASSERT_EQ(CallOn(other.get(), ds, "org.freedesktop.DBus.Introspectable", "Introspect").error, "");
  // Drains what the other connection received, which would include the signal had it been sent
  // there.
  while (sd_bus_process(other.get(), nullptr) > 0) {
  }
  EXPECT_EQ(got_other, 0);

  ASSERT_EQ(CallOn(ds, bus::kObjectInterface, "Unadvise").error, "");
  // Unadvise takes the sink back from the object.
  EXPECT_EQ(OnLoop([&] { return Created(0)->sink(); }), nullptr);
  sd_bus_slot_unref(owner_slot);
  sd_bus_slot_unref(other_slot);
}

// An object answers only the client that created it, and goes when that client leaves the bus.
TEST_F(BusServerTest, ObjectsBelongToTheirCreatorAndGoWhenItLeaves) {
  const std::string ds = Create(Clsid("DeliverySubSystem3"));
  ASSERT_EQ(CallOn(ds, bus::kObjectInterface, "Advise").error, "");
  BusPtr other = Connect();
  // Another client may neither call, read a property of, nor release the owner's object, and the
  // object is never called.
  ExpectHresult(CallOn(other.get(), ds, bus::kObjectInterface, "Invoke", InvokeArgs(11)),
                "0x80070005");
  ExpectHresult(CallOn(other.get(), ds, kProperties, "Get",
                       [](sd_bus_message* m) {
                         sd_bus_message_append(m, "ss", kDeliveryIface, "InBoxMessages");
                       }),
                "0x80070005");
  ExpectHresult(CallOn(other.get(), ds, bus::kObjectInterface, "Release"), "0x80070005");
  EXPECT_TRUE(record_.Calls().empty());

  // An object of the other client, which must outlive the first client's departure.
  const std::string others = Create(other.get(), Clsid("VELT3Message"));

  // Only the bus itself says who left.
  const char* owner_name = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(client_.get(), &owner_name), 0);
  sd_bus_message* raw = nullptr;
  // A NameOwnerChanged forged by the other client, claiming the owner has left; the server must
  // not act on a signal that does not come from the bus itself.
  ASSERT_GE(sd_bus_message_new_signal(other.get(), &raw, "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged"),
            0);
  BusMessagePtr forged(raw);
  sd_bus_message_append(forged.get(), "sss", owner_name, owner_name, "");
  sd_bus_message_set_destination(forged.get(), server_->unique_name().c_str());
  ASSERT_GE(sd_bus_send(other.get(), forged.get(), nullptr), 0);
  // A round trip on the same connection: the forged signal was queued before this call, so it has
  // been handled by the time the answer arrives.
  ASSERT_EQ(CallOn(other.get(), ds, "org.freedesktop.DBus.Introspectable", "Introspect").error, "");
  EXPECT_EQ(record_.destroyed, 0);

  // A log that cannot be written (a full disk) does not stop the clean-up,
  // nor the serving.
  std::filesystem::rename(dir_ / "Logs/comm", dir_ / "Logs/moved");
  // A regular file now stands where the log was, so writing the log fails.
  WriteFileAtomically(dir_ / "Logs/comm", "");
  // The owner leaves, and the server drops its object.
  client_.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return record_.destroyed == 1; }));
  // Only the other client's object is left.
  EXPECT_EQ(OnLoop([&] { return server_->object_count(); }), 1u);
  // The other client's object is still served.
  EXPECT_EQ(CallOn(other.get(), others, bus::kObjectInterface, "Release").error, "");
  EXPECT_TRUE(testing::WaitUntil([&] { return record_.destroyed == 2; }));
}

// An object an object hands out becomes a path owned by the caller; a path passed as an argument
// must belong to that caller, and reaches the object as the same object.
TEST_F(BusServerTest, InterfacePointersTravelAsPathsOfTheCaller) {
  const std::string ds = Create(Clsid("DeliverySubSystem3"));
  record_.Set(
      [this](int dispid, InvokeKind, const std::vector<AutoValue>&, std::vector<AutoValue>& out) {
        // A new fake among the [out] values; the server turns it into a path owned by the caller.
        if (dispid == kGetMessageBin) out.push_back(Make("IVELT3Message", nullptr));
        return AutoValue{};
      });
  Reply got = CallOn(ds, kDeliveryIface, "GetMessageBin");
  ASSERT_EQ(got.error, "") << got.text;
  const char* raw_path = nullptr;
  ASSERT_GE(sd_bus_message_read(got.message.get(), "o", &raw_path), 0);
  const std::string handed_out = raw_path;
  EXPECT_THAT(handed_out, StartsWith(bus::kObjectPathPrefix));
  EXPECT_NE(handed_out, ds);
  EXPECT_EQ(Invoke(handed_out, kMsgUUID).error, "");  // the caller's own
  // Late-bound, it comes among the [out] values.
  Reply late = Invoke(ds, kGetMessageBin);
  ASSERT_EQ(late.error, "") << late.text;
  const char* late_path = nullptr;
  ASSERT_GE(sd_bus_message_skip(late.message.get(), "v"), 0);
  ASSERT_GE(sd_bus_message_read(late.message.get(), "av", 1, "o", &late_path), 0);
  EXPECT_THAT(late_path, StartsWith(bus::kObjectPathPrefix));
  EXPECT_EQ(Invoke(late_path, kMsgUUID).error, "");

  BusPtr other = Connect();
  // The handed-out object belongs to its caller; another client is refused like any other owner's
  // object.
  ExpectHresult(
      CallOn(other.get(), handed_out, bus::kObjectInterface, "Invoke", InvokeArgs(kMsgUUID)),
      "0x80070005");
  const std::string others = Create(other.get(), Clsid("VELT3Message"));

  const size_t before = record_.Calls().size();
  auto put = [&](const std::string& path) {
    return CallOn(ds, kDeliveryIface, "PutMessageBin",
                  [&](sd_bus_message* m) { sd_bus_message_append(m, "o", path.c_str()); });
  };
  // Passing another client's object as an argument is refused by named call and by Invoke alike,
  // before the object runs.
  ExpectHresult(put(others), "0x80070057");
  ExpectHresult(
      Invoke(ds, kPutMessageBin,
             [&](sd_bus_message* m) { sd_bus_message_append(m, "v", "o", others.c_str()); }),
      "0x80070057");
  EXPECT_EQ(record_.Calls().size(), before);
  ASSERT_EQ(put(handed_out).error, "");
  std::vector<Call> calls = record_.Calls();
  ASSERT_EQ(calls.size(), before + 1);
  ASSERT_EQ(calls.back().in.size(), 1u);
  // The object the member received is the very fake handed out by the first GetMessageBin, the
  // second one created.
  EXPECT_EQ(std::get<ObjectRef>(calls.back().in[0]), ObjectRef(Created(1)));
}

// Runs the same fixture with a cap of two objects per client.
class BusServerCapTest : public BusServerTest {
 protected:
  BusServerCapTest() : BusServerTest(2) {}
};

TEST_F(BusServerCapTest, OneClientHoldsABoundedNumberOfObjects) {
  const std::string ds = Create(Clsid("DeliverySubSystem3"));
  record_.Set(
      [this](int dispid, InvokeKind, const std::vector<AutoValue>&, std::vector<AutoValue>& out) {
        if (dispid == kGetMessageBin) out.push_back(Make("IVELT3Message", nullptr));
        return AutoValue{};
      });
  // The DeliverySubSystem3 and the object it handed out: the client is now at the cap.
  ASSERT_EQ(CallOn(ds, kDeliveryIface, "GetMessageBin").error, "");
  // At the cap: neither a new instance nor an object handed out, and the
  // object is not called to make one.
  ExpectHresult(CallOn(bus::kFactoryPath, bus::kFactoryInterface, "CreateInstance",
                       [](sd_bus_message* m) {
                         sd_bus_message_append(m, "s", Clsid("VELT3Message").c_str());
                       }),
                "0x8007000E");
  ExpectHresult(CallOn(ds, kDeliveryIface, "GetMessageBin"), "0x8007000E");
  ExpectHresult(Invoke(ds, kGetMessageBin), "0x8007000E");
  // Only the first GetMessageBin reached the object; the refused ones never ran it.
  EXPECT_EQ(record_.Calls().size(), 1u);
  EXPECT_EQ(OnLoop([&] { return server_->object_count(); }), 2u);
  BusPtr other = Connect();
  // The cap counts per client, so a second client can still create an object.
  EXPECT_THAT(Create(other.get(), Clsid("VELT3Message")), StartsWith(bus::kObjectPathPrefix));
}

}  // namespace
}  // namespace velt
