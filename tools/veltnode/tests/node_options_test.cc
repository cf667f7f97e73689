/*
 * Tests ParseNodeOptions and NodeUsage. It checks every switch with its value, the defaults with
 * every fault off, refusals thrown as velt::Error for bad or conflicting arguments, and a help
 * text that names each switch. The argument lists start with the first option, with no program
 * name before it.
 */
#include "tools/veltnode/node_options.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace velt {
namespace {

TEST(NodeOptions, ReadsEveryOption) {
  // --listen splits "address:port", here giving port 0, and --drop-random takes
  // "seed:probability". --bad-command splits at its first colon only, so the text "busy: try
  // later" keeps its own colon. --drop-count 0 means drop every time.
  TNodeOptions o = ParseNodeOptions({"--listen",
                                     "0.0.0.0:0",
                                     "--spool",
                                     "/s",
                                     "--name",
                                     "C=KZ;O=X;CN=N",
                                     "--log",
                                     "/l",
                                     "--log-level",
                                     "dbg",
                                     "--drop-after-bytes",
                                     "3000",
                                     "--drop-count",
                                     "0",
                                     "--drop-random",
                                     "42:0.25",
                                     "--corrupt-block",
                                     "--stall-after-bytes",
                                     "10",
                                     "--bad-command",
                                     "WantToSend:busy: try later",
                                     "--continue-other",
                                     "01C9A2B3-0F123456-ABCD-0E10",
                                     "--continue-partials",
                                     "--notify-on-idle",
                                     "500",
                                     "--keys",
                                     "/k",
                                     "--container",
                                     "node.bin",
                                     "--fault",
                                     "send-root",
                                     "--fault-keys",
                                     "/other"});
  EXPECT_EQ(o.listen_address, "0.0.0.0");
  EXPECT_EQ(o.listen_port, 0);
  EXPECT_EQ(o.spool, "/s");
  EXPECT_EQ(o.node_name, "C=KZ;O=X;CN=N");
  EXPECT_EQ(o.log_directory, "/l");
  EXPECT_EQ(o.log_level, "dbg");
  EXPECT_EQ(o.faults.drop_after_bytes, 3000u);
  EXPECT_EQ(o.faults.drop_count, 0);
  EXPECT_EQ(o.faults.drop_seed, 42u);
  EXPECT_DOUBLE_EQ(o.faults.drop_probability, 0.25);
  EXPECT_TRUE(o.faults.corrupt_block);
  EXPECT_EQ(o.faults.stall_after_bytes, 10u);
  EXPECT_EQ(o.faults.bad_commands.at("WantToSend"), "busy: try later");
  EXPECT_EQ(o.faults.continue_other, "01C9A2B3-0F123456-ABCD-0E10");
  EXPECT_TRUE(o.faults.continue_partials);
  EXPECT_EQ(o.faults.notify_on_idle_ms, 500);
  // Giving --name also sets node_name_given, besides storing the name.
  EXPECT_TRUE(o.node_name_given);
  EXPECT_EQ(o.keys_path, "/k");
  EXPECT_EQ(o.container_file, "node.bin");
  // "--fault send-root" sets the send_root flag; it is accepted here because --keys is given too.
  EXPECT_TRUE(o.faults.send_root);
  EXPECT_EQ(o.faults.fault_keys_path, "/other");
}

TEST(NodeOptions, DefaultsLeaveEveryFaultOff) {
  TNodeOptions o = ParseNodeOptions({"--spool", "/s"});
  EXPECT_EQ(o.listen_address, "127.0.0.1");
  EXPECT_EQ(o.listen_port, 9993);
  // Zero, empty or false stands for off for each fault switch.
  EXPECT_FALSE(o.faults.drop_after_bytes || o.faults.drop_seed || o.faults.stall_after_bytes ||
               o.faults.continue_other || o.faults.notify_on_idle_ms);
  EXPECT_FALSE(o.faults.corrupt_block || o.faults.continue_partials);
  EXPECT_TRUE(o.faults.bad_commands.empty());
  EXPECT_FALSE(o.node_name_given || o.faults.send_root);
  // With no --keys, no key path and no fault key path are set.
  EXPECT_TRUE(o.keys_path.empty() && o.faults.fault_keys_path.empty());
}

TEST(NodeOptions, RefusesWhatItDoesNotUnderstand) {
  // The reasons cover a missing spool, unknown switches, names and levels, and a switch without
  // its value. They also cover a port given without its address or above 65535, a negative byte
  // count, and a probability above 1 or missing. Finally they cover an identifier containing a
  // slash, and --container, --fault-keys or --fault given without --keys. The case "unknown fault"
  // passes --keys, so only the fault's name fails it.
  const struct {
    const char* why;
    std::vector<std::string> args;
  } cases[] = {
      {"no spool", {"--listen", "127.0.0.1:1"}},
      {"unknown option", {"--spool", "/s", "--fast"}},
      {"value missing", {"--spool"}},
      {"port without address", {"--spool", "/s", "--listen", "9993"}},
      {"port too large", {"--spool", "/s", "--listen", "h:65536"}},
      {"negative byte count", {"--spool", "/s", "--drop-after-bytes", "-1"}},
      {"probability above 1", {"--spool", "/s", "--drop-random", "1:1.5"}},
      {"probability missing", {"--spool", "/s", "--drop-random", "1"}},
      {"unknown command name", {"--spool", "/s", "--bad-command", "Hello:text"}},
      {"identifier with a slash", {"--spool", "/s", "--continue-other", "../x"}},
      {"unknown log level", {"--spool", "/s", "--log-level", "trace"}},
      {"unknown fault", {"--spool", "/s", "--keys", "/k", "--fault", "send-nothing"}},
      {"container without keys", {"--spool", "/s", "--container", "a.bin"}},
      {"fault keys without keys", {"--spool", "/s", "--fault-keys", "/other"}},
      {"root fault without keys", {"--spool", "/s", "--fault", "send-root"}},
  };
  // Each case must throw velt::Error; a bad argument is never silently ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(ParseNodeOptions(c.args), Error);
  }
}

TEST(NodeOptions, HelpNeedsNoSpoolAndNamesEverySwitch) {
  // --help parses without --spool, though every other use needs one.
  EXPECT_TRUE(ParseNodeOptions({"--help"}).help);
  for (const char* option :
       {"--listen", "--spool", "--name", "--log", "--drop-after-bytes", "--drop-count",
        "--drop-random", "--corrupt-block", "--stall-after-bytes", "--bad-command",
        "--continue-other", "--continue-partials", "--notify-on-idle", "--keys", "--container",
        "--fault send-root", "--fault-keys"}) {
    // "--fault send-root" is looked for as one phrase, so the usage must show the fault's name
    // right after its switch.
    EXPECT_NE(NodeUsage().find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace velt
