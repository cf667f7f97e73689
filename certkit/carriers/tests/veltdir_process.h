// veltdir started by a test: one file-backed store in a temporary folder,
// served on a free TCP port of 127.0.0.1 and on a local socket, ready when
// it says it listens; and the directory round trip the carrier tests run
// through it (bind, add, read, search, delete, unbind).
#ifndef VELT_CERTKIT_CARRIERS_TESTS_VELTDIR_PROCESS_H_
#define VELT_CERTKIT_CARRIERS_TESTS_VELTDIR_PROCESS_H_

#include <memory>
#include <string>
#include <vector>

#include "certkit/directory/tldc.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velt::certkit::carriers::testing {

class VeltdirProcess {
 public:
  // `extra` arguments go after the store, port and socket ones.
  explicit VeltdirProcess(std::vector<std::string> extra = {});

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  const std::string& socket_path() const { return socket_; }
  std::string store_path(const std::string& file) const { return dir_ / ("store/" + file); }

 private:
  velt::testing::TempDir dir_;
  int port_ = 0;
  std::string socket_;
  std::unique_ptr<velt::testing::ChildProcess> process_;
};

// Binds `client` to host:port, adds C=KZ and C=KZ;O=Bank with a mail value,
// reads it back, searches the subtree, deletes both and unbinds, checking
// each answer with gtest; `where` names the path in failure messages.
void RunDirectoryRoundTrip(ldap::TLDC& client, const std::string& host, const std::string& port,
                           const std::string& where);

}  // namespace velt::certkit::carriers::testing

#endif  // VELT_CERTKIT_CARRIERS_TESTS_VELTDIR_PROCESS_H_
