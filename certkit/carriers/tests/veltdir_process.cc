#include "certkit/carriers/tests/veltdir_process.h"

#include <gtest/gtest.h>

#include <optional>

#include "certkit/directory/ldap_result.h"
#include "platform/files.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace velt::certkit::carriers::testing {

VeltdirProcess::VeltdirProcess(std::vector<std::string> extra)
    : port_(velt::testing::FreeLoopbackPort()), socket_(dir_ / "veltdir.sock") {
  std::vector<std::string> args = {"--root", dir_ / "store",        "--base",   "certs",
                                   "--port", std::to_string(port_), "--socket", socket_};
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string out = dir_ / "veltdir.out";
  process_ = std::make_unique<velt::testing::ChildProcess>(
      VELTDIR_PATH, args, std::map<std::string, std::string>{}, out);
  const bool ready = velt::testing::WaitUntil([&] {
    const auto text = ReadFileIfExists(out);
    // Both listeners announced: the socket first, then the TCP port.
    return text && text->find(":" + std::to_string(port_)) != std::string::npos;
  });
  if (!ready) ADD_FAILURE() << "veltdir did not start: " << ReadFileIfExists(out).value_or("");
}

void RunDirectoryRoundTrip(ldap::TLDC& client, const std::string& host, const std::string& port,
                           const std::string& where) {
  SCOPED_TRACE(where);
  using ldap::Attribute;
  ASSERT_EQ(client.cBind(host, port, "", ""), 0);
  ASSERT_EQ(client.cAdd("C=KZ", {Attribute{"mail", {"kz@example"}}}), 0);
  ASSERT_EQ(client.cAdd("C=KZ;O=Bank", {Attribute{"mail", {"bank@example", "desk@example"}}}), 0);
  EXPECT_EQ(client.cAdd("C=KZ;O=Bank", {Attribute{"mail", {"again"}}}), ldap::kEntryAlreadyExists);

  std::vector<Attribute> read = {{"mail", {}}};
  ASSERT_EQ(client.cRead("C=KZ;O=Bank", read), 0);
  EXPECT_EQ(read[0].values, (std::vector<std::string>{"bank@example", "desk@example"}));

  ASSERT_EQ(client.cSearchStart("C=KZ", ldap::Scope::kSubtree, {}, {"mail"}), 0);
  std::vector<std::string> names;
  int code = 0;
  while (true) {
    std::vector<Attribute> values = {{"mail", {}}};
    std::string name;
    code = client.cSearchNext(values, &name);
    if (code != ldap::kEntryFollows) break;
    names.push_back(name);
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(names, std::vector<std::string>{"C=KZ;O=Bank"});

  EXPECT_EQ(client.cDel("C=KZ;O=Bank"), 0);
  EXPECT_EQ(client.cDel("C=KZ;O=Bank"), ldap::kNoSuchObject);
  EXPECT_EQ(client.cDel("C=KZ"), 0);
  EXPECT_EQ(client.cRead("C=KZ", read), ldap::kNoEntry);
  EXPECT_EQ(client.cUnBind(), 0);
}

}  // namespace velt::certkit::carriers::testing
