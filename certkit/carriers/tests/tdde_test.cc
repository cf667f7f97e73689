// The local-socket carrier: the directory client to veltdir's local socket
// with the store selected by its topic; refused topics, paths and stores;
// the log lines that remain of the DDE conversation.
#include "certkit/carriers/tdde.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "certkit/carriers/socket_io.h"
#include "certkit/carriers/tests/veltdir_process.h"
#include "certkit/directory/store_selection.h"
#include "certkit/directory/tldc.h"
#include "platform/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit::carriers {
namespace {

using testing::VeltdirProcess;

class ALocalSocketCarrier : public ::testing::Test {
 protected:
  // Reads the carrier's log under the test's own VELT_HOME; empty when nothing was logged.
  std::string DdeLog() const {
    return ReadFileIfExists(home_ / "Logs/certkit/lib_dde.log").value_or("");
  }
  velt::testing::TempDir home_;
  velt::testing::ScopedEnv env_{"VELT_HOME", home_.path()};
};

TEST_F(ALocalSocketCarrier, CarriesTheDirectoryClientToVeltdir) {
  // veltdir serves only MY. The round trip goes through TLDC, so the carrier is driven the way the
  // directory client drives it.
  VeltdirProcess veltdir({"--topic", "MY"});
  ldap::TLDC client(std::make_unique<TDDE>());
  testing::RunDirectoryRoundTrip(client, "MY", veltdir.socket_path(), "local socket");
  const std::string log = DdeLog();
  // [1] and 0x0: connected on the first attempt with no errno.
  EXPECT_NE(log.find("TDDE::Connect:DdeConnect[1]=0x0\n"), std::string::npos) << log;
  // A store selection result of 0, whatever the serial.
  EXPECT_NE(log.find("]=0x0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TDDE::WriteData:Begin...("), std::string::npos) << log;
  EXPECT_NE(log.find(") size=6\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TDDE::Disconnect:DdeDisconnect["), std::string::npos) << log;
}

TEST_F(ALocalSocketCarrier, AnyTopicReachesAVeltdirServingAnyStore) {
  // Without --topic, veltdir accepts every store selection; each topic gets a fresh carrier and a
  // new serial.
  VeltdirProcess veltdir;
  for (const char* topic : {"LOCAL", "ROOT", "CA", "MY", "ARCH"}) {
    SCOPED_TRACE(topic);
    TDDE carrier;
    EXPECT_EQ(carrier.Connect(topic, veltdir.socket_path(), 5000), 0);
    carrier.Disconnect();
  }
}

TEST_F(ALocalSocketCarrier, RefusesTopicsPathsAndAnotherStore) {
  VeltdirProcess veltdir({"--topic", "ROOT"});
  const std::string missing = home_ / "no-such.sock";
  struct Case {
    const char* why;
    std::string topic;
    std::string path;
    int code;
  } const cases[] = {
      {"a topic that is no store", "OTHER", veltdir.socket_path(), TDDE::kBadTopic},
      {"topics are upper case", "root", veltdir.socket_path(), TDDE::kBadTopic},
      {"a relative path", "ROOT", "veltdir.sock", kBadAddress},
      {"an empty path", "ROOT", "", kBadAddress},
      {"a path too long for a socket", "ROOT", "/" + std::string(200, 'a'), kBadAddress},
      {"another store than veltdir serves", "MY", veltdir.socket_path(), ldap::kUnwillingToPerform},
  };
  // After every refusal the socket is closed, so a read reports kNotConnected instead of waiting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TDDE carrier;
    EXPECT_EQ(carrier.Connect(c.topic, c.path, 5000), c.code);
    uint8_t byte = 0;
    EXPECT_EQ(carrier.ReadData(std::span(&byte, 1)), kNotConnected);
  }
  // Nobody listens: every attempt within the time limit, then the failure.
  TDDE carrier;
  // The 100 ms asked for is raised to 60 s, so all 64 attempts run with about 3.2 s of pauses. The
  // last errno logged is ENOENT (2 on Linux) for the missing path.
  EXPECT_EQ(carrier.Connect("ROOT", missing, 100), kConnectFailed);
  const std::string log = DdeLog();
  EXPECT_NE(log.find("TDDE::Connect:DdeConnect[64]=0x2\n"), std::string::npos) << log;
  // Written by the MY case above, whose selection veltdir refused.
  EXPECT_NE(log.find("]=0x35\n"), std::string::npos) << log;  // 53: another store
  EXPECT_NE(log.find("TDDE::Connect:End...("), std::string::npos) << log;
  EXPECT_NE(log.find(") result=UNSPECIFIED_ERROR"), std::string::npos) << log;
}

// Encodes the selection messages and reads them back without a server.
TEST(StoreSelection, RoundTripsAndRefusesOtherMessages) {
  const auto request = ldap::EncodeSetStoreRequest("CA");
  const auto read = ldap::ReadSetStoreRequest(request);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->message_id, ldap::kSetStoreMessageId);
  EXPECT_EQ(read->topic, "CA");
  EXPECT_EQ(ldap::ReadExtendedResponse(ldap::EncodeExtendedResponse(7, 53), 7), 53);
  // Reading a response with a message ID other than the one it carries gives no result.
  EXPECT_FALSE(ldap::ReadExtendedResponse(ldap::EncodeExtendedResponse(7, 0), 8).has_value());
  // A bind request is no selection; nor is a cut one.
  const std::vector<uint8_t> bind = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x60, 0x07,
                                     0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
  EXPECT_FALSE(ldap::ReadSetStoreRequest(bind).has_value());
  // A request one byte short is refused as well.
  EXPECT_FALSE(ldap::ReadSetStoreRequest(std::span(request).first(request.size() - 1)));
}

}  // namespace
}  // namespace velt::certkit::carriers
