/*
 * Runs a private slapd on a loopback port for tests, with an mdb database in the runner's
 * directory and the store's schema loaded, and loads LDIF into it through ldapadd. The constructor
 * tries Start up to three times. Each attempt writes a fresh configuration, picks a port and polls
 * until the port accepts connections or slapd exits. The destructor sends SIGTERM and waits.
 */
#include "testing/slapd_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/loopback.h"
#include "testing/wait.h"

namespace velt::testing {
namespace {

constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kLdapAdd[] = "/usr/bin/ldapadd";
constexpr char kCoreSchema[] = "/etc/ldap/schema/core.schema";
constexpr int kStartAttempts = 3;

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// A successful connect means slapd accepts on the port; the socket is closed either way.
bool Answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool SlapdRunner::Available() {
  return Executable(kSlapd) && Executable(kLdapAdd) && ::access(kCoreSchema, R_OK) == 0;
}

std::string SlapdRunner::StoreSchemaPath() { return VELT_STORE_SCHEMA_PATH; }

SlapdRunner::SlapdRunner() : SlapdRunner(Options{}) {}

SlapdRunner::SlapdRunner(Options options) : options_(std::move(options)) {
  std::string failure;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Each failed attempt overwrites failure with its own slapd error output, so the exception
    // carries the last one.
    if (Start(&failure)) return;
  }
  throw std::runtime_error("slapd did not start: " + failure);
}

SlapdRunner::~SlapdRunner() {
  if (!slapd_) return;
  slapd_->Signal(SIGTERM);
  // The ChildProcess kills what is still running when it goes.
  slapd_->Wait(std::chrono::seconds(10));
}

std::string SlapdRunner::uri() const { return "ldap://127.0.0.1:" + port_text() + "/"; }

bool SlapdRunner::Start(std::string* failure) {
  const std::string db = dir_ / "db";
  ::mkdir(db.c_str(), 0700);
  {
    std::ofstream conf(dir_ / "slapd.conf");
    conf << "include " << kCoreSchema << "\n"
         << "include " << StoreSchemaPath() << "\n"
         << "pidfile " << (dir_ / "slapd.pid") << "\n"
         << "argsfile " << (dir_ / "slapd.args") << "\n"
         << "modulepath /usr/lib/ldap\n"
         << "moduleload back_mdb\n"
         // Sizes of the store's answers: a search of every subject.
         << "sizelimit unlimited\n"
         << "database mdb\n"
         << "maxsize 268435456\n"
         << "suffix \"" << options_.suffix << "\"\n"
         << "rootdn \"" << options_.root_dn << "\"\n"
         << "rootpw \"" << options_.password << "\"\n"
         << "directory " << db << "\n"
         << "index objectClass eq\n";
  }
  port_ = FreeLoopbackPort();
  const std::string log = dir_ / "slapd.log";
  // -d 0 keeps slapd in the foreground (it is our child to stop); its error
  // output goes to slapd.log for the failure message.
  const std::string command = std::string("exec ") + kSlapd + " -f " + (dir_ / "slapd.conf") +
                              " -h ldap://127.0.0.1:" + port_text() + "/ -d 0 2>" + log;
  // Running through the shell with exec lets the redirection send slapd's error output to
  // slapd.log while slapd replaces the shell, so signals to the child reach slapd itself.
  slapd_ = std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
  bool exited = false;
  const bool up = WaitUntil(
      [&] {
        if (Answers(port_)) return true;
        // A zero wait only checks whether slapd has already exited, so a slapd that dies on a bad
        // configuration ends the wait at once instead of after 20 seconds.
        exited = slapd_->Wait(std::chrono::milliseconds(0)).has_value();
        return exited;
      },
      std::chrono::seconds(20));
  // Success needs the port answering while slapd still runs; otherwise the child is dropped and
  // the log becomes the failure text.
  if (up && !exited) return true;
  slapd_.reset();
  *failure = Slurp(log);
  return false;
}

int SlapdRunner::LdapAdd(const std::string& ldif_path) const {
  ChildProcess tool(
      kLdapAdd,
      {"-x", "-H", uri(), "-D", options_.root_dn, "-w", options_.password, "-f", ldif_path}, {},
      dir_ / "ldapadd.out");
  // Returns ldapadd's exit code, waiting up to two minutes; its output goes to ldapadd.out.
  return tool.ExitCode(std::chrono::seconds(120));
}

}  // namespace velt::testing
