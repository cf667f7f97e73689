/*
 * Checks ParseDirOptions alone: its defaults, when TCP is served beside a local socket, the
 * accepted store topics, and command lines that must each throw std::invalid_argument.
 */
#include "tools/veltdir/dir_options.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velt {
namespace {

TEST(VeltdirOptions, ReadsTheStoreAndListensOnLoopbackByDefault) {
  const auto o = ParseDirOptions({"--root", "/srv/dir", "--base", "certs"});
  EXPECT_EQ(o.root, "/srv/dir");
  EXPECT_EQ(o.base, "certs");
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_EQ(o.port, 0);
  const auto p =
      ParseDirOptions({"--root", "r", "--base", "b", "--address", "0.0.0.0", "--port", "3890"});
  EXPECT_EQ(p.address, "0.0.0.0");
  EXPECT_EQ(p.port, 3890);
  EXPECT_TRUE(ParseDirOptions({"--help"}).help);
  // With no --socket, TCP is served even without --port.
  EXPECT_TRUE(o.tcp);
}

TEST(VeltdirOptions, ServesTcpBesideTheLocalSocketOnlyWhenAskedForAPort) {
  const auto local = ParseDirOptions({"--root", "r", "--base", "b", "--socket", "/run/d.sock"});
  EXPECT_EQ(local.socket, "/run/d.sock");
  EXPECT_FALSE(local.tcp);
  // Giving --port, even 0, which equals the default, asks for TCP beside the socket.
  EXPECT_TRUE(
      ParseDirOptions({"--root", "r", "--base", "b", "--socket", "/run/d.sock", "--port", "0"})
          .tcp);
  // 108 bytes leave no room for the NUL in a 108-byte sun_path, so the parser refuses the path.
  EXPECT_THROW(ParseDirOptions({"--root", "r", "--base", "b", "--socket", std::string(108, 'a')}),
               std::invalid_argument);
}

TEST(VeltdirOptions, ServesAnyStoreSelectionUnlessGivenItsTopic) {
  EXPECT_EQ(ParseDirOptions({"--root", "r", "--base", "b"}).topic, "");
  // Each of the five store topics is kept exactly as given.
  for (const char* topic : {"LOCAL", "ROOT", "CA", "MY", "ARCH"})
    EXPECT_EQ(ParseDirOptions({"--root", "r", "--base", "b", "--topic", topic}).topic, topic);
}

TEST(VeltdirOptions, RefusesWhatIsNotItsCommandLine) {
  const std::vector<std::vector<std::string>> bad = {
      {},                                                   // nothing
      {"--base", "certs"},                                  // no root
      {"--root", "r"},                                      // no base
      {"--root", "r", "--base", "../etc"},                  // base not a plain name
      {"--root", "r", "--base", "xcerts"},                  // base like a deleted copy
      {"--root", "r", "--base", "b", "--port", "65536"},    // port out of range
      {"--root", "r", "--base", "b", "--port", "-1"},       // not a number
      {"--root", "r", "--base", "b", "--address", "host"},  // not an IPv4 address
      {"--root", "r", "--base", "b", "--verbose"},          // unknown option
      {"--root", "r", "--base", "b", "--topic", "my"},      // topics are upper case
      {"--root", "r", "--base", "b", "--topic", "OTHER"},   // not a store topic
      {"--root"},                                           // value missing
  };
  for (const auto& args : bad) {
    // Names the failing command line in the test output.
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_THROW(ParseDirOptions(args), std::invalid_argument);
  }
}

}  // namespace
}  // namespace velt
