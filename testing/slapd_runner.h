// OpenLDAP's slapd as the directory server a test talks to over TCP: a
// private instance in a temporary folder, with the core schema and the
// store's schema (certkit/directory/velt-store.schema), one mdb database
// under a suffix with a root name and password, listening on a free port of
// 127.0.0.1. slapd is a test-only reference; the system's own slapd (if one
// runs) is never used.
//
// Tests call Available() first and skip when slapd is not installed. Not
// thread-safe.
#ifndef VELT_TESTING_SLAPD_RUNNER_H_
#define VELT_TESTING_SLAPD_RUNNER_H_

#include <memory>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velt::testing {

class SlapdRunner {
 public:
  struct Options {
    std::string suffix = "o=velt";
    std::string root_dn = "cn=admin,o=velt";
    std::string password = "secret";
  };

  // True when slapd and ldapadd are installed.
  static bool Available();

  // Writes slapd.conf and starts slapd in the foreground; returns once it
  // answers on its port (a connect succeeds: slapd opens its listeners only
  // after its databases are up). Throws std::runtime_error, with slapd's
  // own error output, when it cannot start within 20 s (a port taken in
  // between is tried again with another port).
  SlapdRunner();
  explicit SlapdRunner(Options options);
  // Stops slapd with SIGTERM and waits for it (SIGKILL after 10 s).
  ~SlapdRunner();
  SlapdRunner(const SlapdRunner&) = delete;
  SlapdRunner& operator=(const SlapdRunner&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // "ldap://127.0.0.1:<port>/".
  std::string uri() const;
  const Options& options() const { return options_; }
  const std::string& folder() const { return dir_.path(); }

  // Adds the entries of the LDIF file at `ldif_path` with ldapadd bound as
  // the root name; ldapadd's exit code (0 when all were added). Its output
  // goes to `<folder>/ldapadd.out`.
  int LdapAdd(const std::string& ldif_path) const;

  // The path of the store's schema file the instance loads.
  static std::string StoreSchemaPath();

 private:
  bool Start(std::string* failure);

  Options options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> slapd_;
};

}  // namespace velt::testing

#endif  // VELT_TESTING_SLAPD_RUNNER_H_
