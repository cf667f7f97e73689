// Applications on the automation interface, end to end: a veltnode, two
// deliverysvc processes each on a private dbus-daemon of its own (two
// machines), and applications speaking through libveltclient.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "client/velt_client.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/node_runner.h"
#include "testing/private_bus.h"
#include "testing/random.h"
#include "testing/temp_dir.h"
#include "testing/two_services_on_buses.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using client::Connection;
using client::DeliverySubSystem3;
using client::Message;
using client::ServiceError;
using testing::ChildProcess;

// The fixture writes these names into homes A and B, and messages address the two clients by them.
const std::string kA = "C=KZ;O=E2E;CN=CLIENT_A";
const std::string kB = "C=KZ;O=E2E;CN=CLIENT_B";

// Copies the characters one per byte, so UTF-8 text becomes its encoded bytes.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class AutomationTest : public testing::TwoServicesOnBuses {
 protected:
  // Before each test, the base SetUp starts the node, both buses and both services from these
  // program paths.
  AutomationTest() : TwoServicesOnBuses(VELTNODE_PATH, DELIVERYSVC_PATH, kA, kB) {}

  // A filled message from AppA on A to AppB on B.
  static void Fill(Message& m, const std::vector<uint8_t>& body, int notify = 0) {
    m.SetSender({kA, "AppA", "1"});
    m.SetRecipient({kB, "AppB", "1"});
    m.SetDocVer("1");
    m.SetDocType("payment-order");
    m.SetDocID("PO-1");
    m.SetShouldNotify(notify);
    // An empty body is left unset, so the mapping cases can write theirs in blocks afterwards.
    if (!body.empty()) m.SetMsgData(body);
  }
};

// B's application, registered and waiting for its event.
struct Receiver {
  // bus is declared before ds, so the connection exists when ds is built on it; registration and
  // Advise need both.
  explicit Receiver(const std::string& address) : bus(Connection::OpenAt(address)), ds(bus) {
    ds.AppRegistration("AppB", "1");
    DeliverySubSystem3::Events events;
    // The counter is atomic because the test thread reads it in WaitUntil while the handler
    // increments it; the event's argument is ignored.
    events.on_new_message = [this](int32_t) { ++arrived; };
    ds.Advise(std::move(events));
  }
  bool WaitForMessage() {
    // A message already in the inbox also counts, so the wait ends even if the event was missed;
    // the limit is 60 s.
    return testing::WaitUntil([&] { return arrived > 0 || ds.InBoxMessages() > 0; }, 60s);
  }
  std::shared_ptr<Connection> bus;
  DeliverySubSystem3 ds;
  std::atomic<int> arrived{0};
};

// A put from AppA with notify 2 must raise OnNewMessage at AppB and arrive with its id, body,
// sender and document type intact. A velt-note referring to it must then come back to AppA.
TEST_F(AutomationTest, MessageReachesTheOtherApplicationWithItsEventAndTheConfirmationComesBack) {
  Receiver b(bus_b_->address());
  auto bus = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 a(bus);
  a.AppRegistration("AppA", "1");

  const std::vector<uint8_t> body = Bytes("Платёжное поручение №1\nсумма: 100.00\n");
  Message m(bus);
  Fill(m, body, /*notify=*/2);
  // The id is taken before the put so it can be compared with what B gets and with the refer_uuid
  // of the note.
  const std::string id = m.MsgUUID();
  a.PutMessageBin(m);

  // Waits for the event itself, not the inbox count, so the OnNewMessage delivery is what is
  // checked.
  ASSERT_TRUE(testing::WaitUntil([&] { return b.arrived > 0; }, 60s)) << "no OnNewMessage";
  Message got = b.ds.GetMessageBin();
  EXPECT_EQ(got.MsgUUID(), id);
  EXPECT_EQ(got.GetMsgData(), body);
  EXPECT_EQ(got.Sender(), (client::ParticipantInfo{kA, "AppA", "1"}));
  EXPECT_EQ(got.DocType(), "payment-order");
  EXPECT_FALSE(got.GetRouteInfo().empty());

  // The delivery confirmation reaches A's application.
  ASSERT_TRUE(testing::WaitUntil([&] { return a.InBoxMessages() > 0; }, 60s));
  Message note = a.GetMessageBin();
  EXPECT_EQ(note.DocType(), "velt-note");
  const std::vector<uint8_t> text = note.GetMsgData();
  EXPECT_NE(std::string(text.begin(), text.end()).find("<refer_uuid>" + id + "</refer_uuid>"),
            std::string::npos);
}

// The external signature travels as the envelope's text: its CR bytes and
// its Windows-1251 letters arrive as they left; bytes the text cannot carry
// are refused at the put, with the reason, and nothing is sent.
TEST_F(AutomationTest, AnExternalSignatureArrivesByteForByteOrIsRefusedAtThePut) {
  Receiver b(bus_b_->address());
  auto bus = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 a(bus);
  a.AppRegistration("AppA", "1");

  // CR, LF, tab and the high bytes 0xC0 and 0xFF must all survive the trip unchanged.
  const std::vector<uint8_t> sign = {'s', '\r', '\n', 'i', '\r', 'g', '\t', 0xC0, 0xFF, '\r'};
  Message m(bus);
  Fill(m, Bytes("signed"));
  m.SetExternalSing(sign);
  a.PutMessageBin(m);
  ASSERT_TRUE(b.WaitForMessage());
  EXPECT_EQ(b.ds.GetMessageBin().GetExternalSing(), sign);

  // Each byte is tried in a signature of its own, and each put must throw with the hresult and a
  // text naming ExternalSing.
  for (uint8_t bad : {uint8_t{0x98}, uint8_t{0x00}, uint8_t{0x1B}}) {
    SCOPED_TRACE(int{bad});
    Message refused(bus);
    Fill(refused, Bytes("refused"));
    refused.SetExternalSing({'s', bad, 'g'});
    try {
      a.PutMessageBin(refused);
      ADD_FAILURE() << "the put succeeded";
    } catch (const ServiceError& e) {
      EXPECT_EQ(static_cast<uint32_t>(e.hresult()), 0x8000FFFFu);
      EXPECT_NE(std::string(e.what()).find("ExternalSing"), std::string::npos) << e.what();
    }
  }
  // None of the refused puts may have left a message in A's outbox.
  EXPECT_EQ(a.OutBoxMessages(), 0);
}

// Three bodies go from A to B: a small deflated one through SetMsgData, and 600 KB written and
// read in blocks, plain and deflated.
TEST_F(AutomationTest, BodiesTravelCompressedAndThroughTheMappingMembers) {
  struct Case {
    const char* name;
    uint8_t compressed;
    size_t size;
    bool mapping;  // written and read in blocks
    // The rest reported after each read block, in order; the count of entries is also what
    // EnterReadSession must return.
    std::vector<int64_t> rests;
  };
  // For 614400 bytes the reads come as blocks of 262144, 262144 and 90112, leaving 352256, 90112
  // and 0. The deflated case expects the same rests, so the reads follow the plain body.
  const Case cases[] = {
      {"small, deflated", 1, 4000, false, {}},
      {"600 KB in blocks", 0, 614400, true, {352256, 90112, 0}},
      {"600 KB in blocks, deflated", 1, 614400, true, {352256, 90112, 0}},
  };
  Receiver b(bus_b_->address());
  auto bus = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 a(bus);
  a.AppRegistration("AppA", "1");
  // The seed goes into every trace, so a failing body can be rebuilt from it.
  const uint64_t seed = testing::FreshTestSeed();
  std::mt19937_64 random(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    std::vector<uint8_t> body(c.size);
    // Half random, half text: deflate has something to do and something not.
    for (size_t i = 0; i < body.size(); ++i)
      body[i] = i % 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>('a' + i % 7);
    Message m(bus);
    // A mapping case passes Fill an empty body, so SetMsgData is skipped and the body comes only
    // from the blocks.
    Fill(m, c.mapping ? std::vector<uint8_t>{} : body);
    m.SetCompressed(c.compressed);
    if (c.mapping) {
      m.EnterMessageMapping(static_cast<int64_t>(body.size()));
      // 100000-byte writes: for 614400 bytes, six full blocks and a last one of 14400.
      for (size_t at = 0; at < body.size(); at += 100000)
        m.WriteMessageBuffMapping(std::vector<uint8_t>(
            body.begin() + at, body.begin() + std::min(body.size(), at + 100000)));
      m.SetMsgDataEx();
    }
    a.PutMessageBin(m);
    if (c.mapping) m.LeaveMessageMapping();

    ASSERT_TRUE(testing::WaitUntil([&] { return b.ds.InBoxMessages() > 0; }, 60s));
    if (!c.mapping) {
      EXPECT_EQ(b.ds.GetMessageBin().GetMsgData(), body);
      // A plain case ends here; the rest reads the body back block by block.
      continue;
    }
    Message got = b.ds.GetMessageBinEx();
    EXPECT_EQ(got.Size(), static_cast<int64_t>(body.size()));
    // The mapping is entered with size 0 for reading, and the read session reports how many blocks
    // follow.
    got.EnterMessageMapping(0);
    EXPECT_EQ(got.EnterReadSession(), static_cast<int64_t>(c.rests.size()));
    std::vector<uint8_t> read;
    std::vector<int64_t> rests;
    for (size_t i = 0; i < c.rests.size(); ++i) {
      auto [block, rest] = got.ReadMessageBuffMapping();
      read.insert(read.end(), block.begin(), block.end());
      rests.push_back(rest);
    }
    got.ReleaseReadSession();
    got.LeaveMessageMapping();
    // The rests check the block boundaries, and the joined bytes check the content.
    EXPECT_EQ(rests, c.rests);
    EXPECT_EQ(read, body);
  }
}

TEST_F(AutomationTest, LateBoundPutByDispatchIdentifierDoesWhatTheNamedMemberDoes) {
  Receiver b(bus_b_->address());
  auto bus = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 a(bus);
  a.AppRegistration("AppA", "1");
  // putmessagebin in lower case still finds 8, and an unknown name gives -1.
  EXPECT_EQ(a.GetIDsOfNames({"putmessagebin", "OutBoxMessages", "Nothing"}),
            (std::vector<int32_t>{8, 12, -1}));
  Message named(bus);
  Fill(named, Bytes("named"));
  a.PutMessageBin(named);
  Message late(bus);
  Fill(late, Bytes("late-bound"));
  // Dispatch id 8 with the message's object path is the late-bound form of the put; it returns no
  // out arguments.
  auto [result, out] = a.Invoke(8, {sdbus::Variant(sdbus::ObjectPath(late.path()))});
  EXPECT_TRUE(out.empty());

  // Both puts must arrive, in either order, so their bodies are compared as a set.
  ASSERT_TRUE(testing::WaitUntil([&] { return b.ds.InBoxMessages() == 2; }, 60s));
  std::set<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> body = b.ds.GetMessageBin().GetMsgData();
    bodies.emplace(body.begin(), body.end());
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"named", "late-bound"}));
  // A property through Invoke: no argument reads it.
  EXPECT_EQ(b.ds.Invoke(11, {}).first.get<int32_t>(), 0);
  // The same error both ways: a message already put has no body (1024).
  for (bool late_bound : {false, true}) {
    // A second put of the same message fails the same way whichever form is used: the same hresult
    // and the same exact text.
    try {
      if (late_bound)
        a.Invoke(8, {sdbus::Variant(sdbus::ObjectPath(late.path()))});
      else
        a.PutMessageBin(late);
      ADD_FAILURE() << "a second put of one message succeeded";
    } catch (const ServiceError& e) {
      EXPECT_EQ(static_cast<uint32_t>(e.hresult()), 0x8000FFFFu);
      EXPECT_STREQ(e.what(), "Отсутствует тело сообщения");
    }
  }
}

// Introspection needs no registration: the constructed object already has a path that busctl can
// read.
TEST_F(AutomationTest, IntrospectionShowsTheLibraryInterfacesWithTheirAnnotations) {
  auto bus = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 a(bus);
  const std::string out = dir_ / "introspect.xml";
  // busctl writes the XML of the interface on the object's path into out. Each wanted fragment is
  // looked for as a substring, and the whole XML is printed on a miss.
  ChildProcess busctl("/usr/bin/busctl",
                      {"--address=" + bus_a_->address(), "introspect", "--xml-interface",
                       "org.velt.DeliveryService", a.path()},
                      {}, out);
  ASSERT_EQ(busctl.ExitCode(), 0);
  const std::string xml = ReadFileIfExists(out).value_or("");
  for (const char* want :
       {"<interface name=\"org.velt.IDeliverySubSystem3\"",
        "<annotation name=\"org.velt.Iid\" value=\"{42241BAA-162F-4329-A879-A7C03C9AB85B}\"/>",
        "<method name=\"PutMessageBin\"", "<annotation name=\"org.velt.DispId\" value=\"8\"/>",
        "<signal name=\"OnNewMessage\"", "<interface name=\"org.velt.Object\""})
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
}

// A client killed after registering and advising must have its object released and its session
// ended by service A. The same application can then register again with an empty inbox.
TEST_F(AutomationTest, ObjectsOfAClientThatDiesGoWithIt) {
  // The client is a child process that registers and is killed.
  int ready[2];
  // The pipe tells the parent when the child has registered and advised, so the kill comes only
  // after the service holds its objects.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only the child runs this block, and it never returns to the test. Any exception ends it with
  // _Exit(1), which runs no destructors and no exit handlers.
  if (child == 0) {
    ::close(ready[0]);
    try {
      auto bus = Connection::OpenAt(bus_a_->address());
      DeliverySubSystem3 ds(bus);
      ds.AppRegistration("AppK", "1");
      ds.Advise({});
      [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
      // The child sleeps until a signal; the parent's SIGKILL ends it.
      for (;;) ::pause();
    } catch (...) {
      std::_Exit(1);
    }
  }
  ::close(ready[1]);
  char c = 0;
  // If the child exits early, its write end closes without a byte and read returns 0, so the
  // assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the client did not register";
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // Waits up to 30 s for each of two lines, one in A's system log and one in its client log.
  EXPECT_TRUE(testing::WaitForText(home_a_ / "Logs/system", "освобождено объектов: 1", 30s));
  EXPECT_TRUE(
      testing::WaitForText(home_a_ / "Logs/client", "Завершение DCom сеанса (AppK, 1)", 30s));
  // After the cleanup the same application name registers again on a fresh connection.
  auto bus = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 again(bus);
  again.AppRegistration("AppK", "1");
  again.Advise({});
  EXPECT_EQ(again.InBoxMessages(), 0);
}

// An object created through one connection must refuse a call that comes through a second
// connection on the same bus.
TEST_F(AutomationTest, AnObjectAnswersOnlyTheClientThatCreatedIt) {
  auto owner = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 ds(owner);
  auto other = Connection::OpenAt(bus_a_->address());
  // The proxy on the second connection reaches the same object path, so the call comes from a
  // client other than the one that created the object.
  auto proxy = sdbus::createProxy(other->bus(), other->service(), ds.path());
  try {
    proxy->callMethod("AppRegistration")
        .onInterface("org.velt.IDeliverySubSystem3")
        .withArguments(std::string("AppX"), std::string("1"));
    ADD_FAILURE() << "another client called the object";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "org.velt.Error");
    // Only the leading hex code, the first 10 characters of the error text, is compared.
    EXPECT_EQ(e.getMessage().substr(0, 10), "0x80070005");
  }
}

}  // namespace
}  // namespace velt
