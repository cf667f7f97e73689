// veltdir as a process, asked by OpenLDAP's command-line tools over TCP:
// what they add, modify, find and delete is what the file-backed directory
// does, and their exit codes are its result codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using velt::testing::ChildProcess;

// Whole contents of the file at `path`; nothing while it cannot be opened, so the polling callers
// simply try again.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "dn: " lines of ldapsearch's LDIF, in order.
std::vector<std::string> DnLines(const std::string& ldif) {
  std::vector<std::string> dns;
  std::istringstream in(ldif);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("dn: ", 0) == 0) dns.push_back(line.substr(4));
  return dns;
}

class AVeltdirAskedByLdapTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // veltdir runs as a separate process on a free loopback port, with its output captured in
    // veltdir.out.
    port_ = velt::testing::FreeLoopbackPort();
    server_ = std::make_unique<ChildProcess>(
        VELTDIR_PATH,
        std::vector<std::string>{"--root", dir_ / "store", "--base", "certs", "--port",
                                 std::to_string(port_)},
        std::map<std::string, std::string>{}, dir_ / "veltdir.out");
    // main prints "listening on" with std::endl only after ListenTcp has bound the port, so once
    // it appears the tools can connect.
    ASSERT_TRUE(velt::testing::WaitUntil(
        [&] { return Slurp(dir_ / "veltdir.out").find("listening on") != std::string::npos; }));
  }

  std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

  // Runs an ldap-utils program with a simple bind on the server; its exit
  // code, its standard output in `out`.
  int Tool(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
    // -x asks for a simple bind and -H names the server; the caller's arguments follow.
    std::vector<std::string> all = {"-x", "-H", Uri()};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out_path = dir_ / "tool.out";
    ChildProcess tool("/usr/bin/" + program, all, {}, out_path);
    // The tool's exit code is the LDAP result code the tests compare; a tool still running after
    // 20 s is not waited for longer.
    const int code = tool.ExitCode(std::chrono::seconds(20));
    if (out) *out = Slurp(out_path);
    return code;
  }

  std::vector<std::string> Search(std::vector<std::string> args, int* code) {
    std::string out;
    // -LLL drops comments and the version line; ldif-wrap=no keeps each long dn on one line so
    // that DnLines sees it whole.
    std::vector<std::string> all = {"-LLL", "-o", "ldif-wrap=no"};
    all.insert(all.end(), args.begin(), args.end());
    *code = Tool("ldapsearch", all, &out);
    return DnLines(out);
  }

  std::string Ldif(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  void AddTree() {
    // Parents come before their children in the LDIF, and ldapadd sends the entries in this order.
    const std::string ldif = Ldif("add.ldif",
                                  "dn: C=KZ\nmail: kz@example\n\n"
                                  "dn: C=KZ,O=Bank\nmail: bank@example\n\n"
                                  "dn: C=KZ,O=Bank,CN=Desk 1\nmail: desk1@example\n\n"
                                  "dn: C=KZ,O=Bank,CN=Desk 2\nmail: desk2@example\n\n"
                                  "dn: C=KZ,O=Shop\nmail: shop@example\n");
    ASSERT_EQ(Tool("ldapadd", {"-f", ldif}), 0);
  }

  velt::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(AVeltdirAskedByLdapTools, AddsEntriesAsFilesOfTheStore) {
  AddTree();
  // An entry is a file named after the base and the name's values: "C=KZ,O=Bank,CN=Desk 1" becomes
  // certs.KZ.Bank.Desk#201, with the space written as #20.
  std::ifstream desk(dir_ / "store/certs.KZ.Bank.Desk#201");
  EXPECT_TRUE(desk.good());
  // Added twice: entryAlreadyExists is ldapadd's exit code.
  EXPECT_EQ(Tool("ldapadd", {"-f", Ldif("again.ldif", "dn: C=KZ\nmail: x\n")}), 68);
  // A name with an OU component is refused with 34, LDAP's invalidDNSyntax.
  EXPECT_EQ(Tool("ldapadd", {"-f", Ldif("ou.ldif", "dn: C=KZ,OU=Dept\nmail: x\n")}), 34);
}

TEST_F(AVeltdirAskedByLdapTools, SearchesBaseOneLevelSubtreeAndWithFilters) {
  AddTree();
  int code = -1;
  // Names come back joined by semicolons, although they were added with commas.
  EXPECT_EQ(Search({"-b", "C=KZ", "-s", "base"}, &code), std::vector<std::string>{"C=KZ"});
  EXPECT_EQ(code, 0);
  // One level lists only the direct children; Desk 1 and Desk 2 stay out.
  EXPECT_EQ(Search({"-b", "C=KZ", "-s", "one"}, &code),
            (std::vector<std::string>{"C=KZ;O=Bank", "C=KZ;O=Shop"}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Search({"-b", "C=KZ", "-s", "sub"}, &code),
            (std::vector<std::string>{"C=KZ;O=Bank", "C=KZ;O=Bank;CN=Desk 1",
                                      "C=KZ;O=Bank;CN=Desk 2", "C=KZ;O=Shop"}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Search({"-b", "C=KZ", "-s", "sub", "(cn=Desk 2)"}, &code),
            std::vector<std::string>{"C=KZ;O=Bank;CN=Desk 2"});
  // No -s means a subtree search; the negated cn filter removes both desks.
  EXPECT_EQ(Search({"-b", "C=KZ", "(&(mail=*example)(!(cn=Desk*)))"}, &code),
            (std::vector<std::string>{"C=KZ;O=Bank", "C=KZ;O=Shop"}));
  EXPECT_EQ(code, 0);

  std::string out;
  // The base is written with commas, and only mail is asked for.
  ASSERT_EQ(Tool("ldapsearch", {"-LLL", "-b", "C=KZ,O=Bank,CN=Desk 1", "-s", "base", "mail"}, &out),
            0);
  EXPECT_NE(out.find("mail: desk1@example"), std::string::npos) << out;
  // Asking for mail alone leaves other attributes, such as timeCreate, out of the answer.
  EXPECT_EQ(out.find("timeCreate"), std::string::npos) << out;

  // Nothing below an existing base is an empty success; a base that does
  // not exist is noSuchObject.
  EXPECT_TRUE(Search({"-b", "C=KZ,O=Shop", "-s", "one"}, &code).empty());
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Search({"-b", "C=DE", "-s", "sub"}, &code).empty());
  EXPECT_EQ(code, 32);
}

TEST_F(AVeltdirAskedByLdapTools, ModifiesAndDeletesEntries) {
  AddTree();
  const std::string change = Ldif("modify.ldif",
                                  "dn: C=KZ,O=Shop\nchangetype: modify\n"
                                  "add: mail\nmail: second@example\n-\n"
                                  "replace: description\ndescription: a shop\n-\n");
  // add appends a second mail value and replace sets description; the search below reads the entry
  // back.
  ASSERT_EQ(Tool("ldapmodify", {"-f", change}), 0);
  std::string out;
  ASSERT_EQ(Tool("ldapsearch", {"-LLL", "-b", "C=KZ,O=Shop", "-s", "base"}, &out), 0);
  EXPECT_NE(out.find("mail: shop@example"), std::string::npos) << out;
  EXPECT_NE(out.find("mail: second@example"), std::string::npos) << out;
  EXPECT_NE(out.find("description: a shop"), std::string::npos) << out;

  EXPECT_EQ(Tool("ldapdelete", {"C=KZ,O=Bank"}), 33);  // it has children
  EXPECT_EQ(Tool("ldapdelete", {"C=KZ,O=Bank,CN=Desk 1"}), 0);
  // A second delete of the same entry finds nothing.
  EXPECT_EQ(Tool("ldapdelete", {"C=KZ,O=Bank,CN=Desk 1"}), 32);
  int code = -1;
  EXPECT_EQ(Search({"-b", "C=KZ,O=Bank", "-s", "one"}, &code),
            std::vector<std::string>{"C=KZ;O=Bank;CN=Desk 2"});
}

TEST_F(AVeltdirAskedByLdapTools, EndsWithinTwoSecondsOfSigterm) {
  AddTree();
  // SIGTERM reaches Run through the blocked-signal descriptor, and every wait is cut to kPollMs,
  // so exit 0 within 2 s is expected.
  server_->Signal(SIGTERM);
  const auto status = server_->Wait(std::chrono::seconds(2));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// ldapi:// is OpenLDAP's URL of a local socket: the path percent-encoded.
std::string LdapiUri(const std::string& path) {
  std::string uri = "ldapi://";
  for (char c : path) uri += c == '/' ? std::string("%2F") : std::string(1, c);
  return uri;
}

TEST(VeltdirOnItsLocalSocket, ServesLdapToolsOfItsOwnUser) {
  velt::testing::TempDir dir;
  const std::string sock = dir / "dir.sock";
  ChildProcess server(VELTDIR_PATH, {"--root", dir / "store", "--base", "certs", "--socket", sock},
                      {}, dir / "veltdir.out");
  ASSERT_TRUE(velt::testing::WaitUntil([&] {
    // Waits for the socket's own line, since no TCP line is printed here.
    return Slurp(dir / "veltdir.out").find("listening on " + sock) != std::string::npos;
  }));
  EXPECT_EQ(Slurp(dir / "veltdir.out").find("127.0.0.1"), std::string::npos);  // no TCP

  std::ofstream(dir / "add.ldif") << "dn: C=KZ\nmail: kz@example\n";
  // ldapadd runs as the test's user, which is the server's own uid, so the peer check lets it in.
  ChildProcess add("/usr/bin/ldapadd", {"-x", "-H", LdapiUri(sock), "-f", dir / "add.ldif"});
  ASSERT_EQ(add.ExitCode(), 0);
  ChildProcess search("/usr/bin/ldapsearch",
                      {"-x", "-LLL", "-H", LdapiUri(sock), "-b", "C=KZ", "-s", "base"}, {},
                      dir / "search.out");
  ASSERT_EQ(search.ExitCode(), 0);
  EXPECT_NE(Slurp(dir / "search.out").find("mail: kz@example"), std::string::npos);

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(std::chrono::seconds(2)));
  EXPECT_FALSE(std::ifstream(sock).good());  // removed at the end
}

// The socket's mode is opened here so that only veltdir's own check stands
// between another user and the directory.
TEST(VeltdirOnItsLocalSocket, ClosesConnectionsOfOtherUsersUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  velt::testing::TempDir dir;
  const std::string sock = dir / "dir.sock";
  ChildProcess server(VELTDIR_PATH, {"--root", dir / "store", "--base", "certs", "--socket", sock},
                      {}, dir / "veltdir.out");
  ASSERT_TRUE(velt::testing::WaitUntil([&] {
    return Slurp(dir / "veltdir.out").find("listening on " + sock) != std::string::npos;
  }));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // nobody: connect, send a bind, expect the connection closed, no answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock.copy(addr.sun_path, sock.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const uint8_t bind[] = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x60, 0x07,
                            0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
    (void)::send(fd, bind, sizeof bind, MSG_NOSIGNAL);
    // A 10 s receive timeout turns a server that neither answers nor closes into -1 with EAGAIN,
    // which gives exit 12.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t answer[64];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    // Closed with the bind unread: an end of stream or a reset.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 0 from the child means the connection closed without an answer.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(VeltdirWithCredentials, BindsOnlyWithThem) {
  velt::testing::TempDir dir;
  // After the newline is cut, the file's line "operator:s3cret" is the whole credential.
  std::ofstream(dir / "credentials") << "operator:s3cret\n";
  const int port = velt::testing::FreeLoopbackPort();
  ChildProcess server(VELTDIR_PATH,
                      {"--root", dir / "store", "--base", "certs", "--port", std::to_string(port),
                       "--credentials-file", dir / "credentials"},
                      {}, dir / "veltdir.out");
  ASSERT_TRUE(velt::testing::WaitUntil(
      [&] { return Slurp(dir / "veltdir.out").find("listening on") != std::string::npos; }));
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
  std::ofstream(dir / "add.ldif") << "dn: C=KZ\nmail: kz@example\n";
  // The password goes to -w with no bind DN, in the form user:password, and must match the file's
  // line as a whole.
  const auto add = [&](const std::string& password) {
    ChildProcess tool("/usr/bin/ldapadd",
                      {"-x", "-H", uri, "-w", password, "-f", dir / "add.ldif"});
    return tool.ExitCode();
  };
  EXPECT_EQ(add("operator:wrong"), 49);  // invalidCredentials
  EXPECT_EQ(add("operator:s3cret"), 0);
}

TEST(Veltdir, AnswersUsageErrorsWithExitCodeTwoAndHelpWithZero) {
  velt::testing::TempDir dir;
  // A base containing ".." is a usage error and exits 2 before anything is opened.
  ChildProcess bad(VELTDIR_PATH, {"--root", dir.path(), "--base", "../x"});
  EXPECT_EQ(bad.ExitCode(), 2);
  ChildProcess help(VELTDIR_PATH, {"--help"}, {}, dir / "help.out");
  EXPECT_EQ(help.ExitCode(), 0);
  EXPECT_NE(Slurp(dir / "help.out").find("Usage: veltdir"), std::string::npos);
  // A port taken by another listener: a clear failure, exit 1.
  velt::testing::LoopbackListener taken;
  // bind fails on a port that another listener holds, so ListenTcp throws and main exits 1.
  ChildProcess busy(VELTDIR_PATH, {"--root", dir.path(), "--base", "certs", "--port",
                                   std::to_string(taken.port())});
  EXPECT_EQ(busy.ExitCode(), 1);
}

}  // namespace
}  // namespace velt
