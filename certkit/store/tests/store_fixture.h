// The fixture of the store's tests: a home of its own (logs, locks), a
// directory folder, a store opened on it through libcertkit.so's exports,
// the suite's test PKI, and readers of the directory's entry files.
#ifndef VELT_CERTKIT_STORE_TESTS_STORE_FIXTURE_H_
#define VELT_CERTKIT_STORE_TESTS_STORE_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certkit/der/name.h"
#include "certkit/directory/entry_file.h"
#include "certkit/directory/entry_name.h"
#include "certkit/store/tests/store_library.h"
#include "certkit/store/tests/test_pki.h"
#include "platform/files.h"
#include "platform/home.h"
#include "testing/child_process.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt::certkit::testing {

// The base that every test's store and veltdir use, and under which entry names are mapped to find
// their files.
inline constexpr char kBase[] = "certs";
// The password Open sets on every store; the masking test checks that it never shows up in a log.
inline constexpr char kPassword[] = "s3cret-pass";

// The parameter is the carrier passed to CrtOpenStore: 3 in process, 0 over TCP, 1 over the local
// socket.
class StoreTest : public ::testing::TestWithParam<int> {
 public:
  // The test PKI is built once per suite, with VELT_HOME pointing at the suite's home only while
  // the ScopedEnv lives.
  static void SetUpTestSuite() {
    suite_home_ = std::make_unique<velt::testing::TempDir>();
    velt::testing::ScopedEnv home("VELT_HOME", suite_home_->path());
    pki_ = std::make_unique<TestPki>();
  }
  // Drops the PKI before the home it was built in.
  static void TearDownTestSuite() {
    pki_.reset();
    suite_home_.reset();
  }

 protected:
  // Each test gets its own VELT_HOME. home_ is declared before home_env_, so its folder exists
  // before the variable points at it. The debug log is off unless a test turns it on.
  StoreTest() : home_env_("VELT_HOME", home_.path()), debug_env_("VELT_CERTKIT_DEBUG_LOG", "0") {}

  // Working in home_ keeps anything the library writes into the current folder inside the test's
  // home. The server must be up before Open sets the store's host and port.
  void SetUp() override {
    ASSERT_EQ(::chdir(home_.path().c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    store_ = Open(0);
  }
  // Closes every store in open_, including store_ and any a test pushed itself; null handles from
  // failed opens are skipped.
  void TearDown() override {
    for (CertkitStore& s : open_) {
      if (s != nullptr) Api().CrtCloseStore(&s);
    }
  }

  // The directory the store speaks to: in process (3) the folder itself;
  // over TCP (0) and the local socket (1) veltdir serving that folder.
  void StartServer() {
    host_ = directory();
    port_ = kBase;
    // In process the host is the folder and the port is the base, so no server is started.
    if (carrier() != 0 && carrier() != 1) return;
    std::vector<std::string> args{"--root", directory(), "--base", kBase};
    if (carrier() == 0) {
      const int port = velt::testing::FreeLoopbackPort();
      args.insert(args.end(), {"--port", std::to_string(port)});
      host_ = "127.0.0.1";
      port_ = std::to_string(port);
    } else {
      args.insert(args.end(), {"--socket", home_ / "dir.sock", "--topic", "LOCAL"});
      host_ = "LOCAL";
      port_ = home_ / "dir.sock";
    }
    const std::string out = home_ / "veltdir.out";
    // veltdir's output goes to a file, which is polled for "listening on" before the test goes on.
    server_ = std::make_unique<velt::testing::ChildProcess>(
        ExecutableDirectory() + "veltdir", args, std::map<std::string, std::string>{}, out);
    ASSERT_TRUE(velt::testing::WaitUntil([&] {
      return ReadFileIfExists(out).value_or("").find("listening on") != std::string::npos;
    }));
  }

  int carrier() const { return GetParam(); }
  std::string directory() const { return home_ / "dir"; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

  CertkitStore Open(int placement) {
    CertkitStore s = nullptr;
    // Failures are EXPECTs, so a test goes on with a null handle; each handle, even a null one, is
    // recorded for TearDown.
    EXPECT_EQ(Api().CrtOpenStore(carrier(), 0, placement, 0, 0, &s), 0);
    EXPECT_EQ(
        Api().CrtSetStoreProperty(s, placement, host_.c_str(), port_.c_str(), "user", kPassword),
        0);
    open_.push_back(s);
    return s;
  }

  static const TestPki& pki() { return *pki_; }

  static int Add(CertkitStore s, const Bytes& der) {
    return Api().AddCertificate(s, der.data(), static_cast<uint32_t>(der.size()));
  }
  int Add(const Bytes& der) const { return Add(store_, der); }

  // The certificates GetGroupCertificate hands out (up to 64).
  std::vector<Bytes> Group(const char* group, int valid = 1, int revoked = 0,
                           const char* time = nullptr, uint32_t alg_class = 0,
                           const Bytes& filter = {}) const {
    // 64 slots of 4,096 bytes each. count and lengths go in as capacities and come back as the
    // number of certificates and their sizes.
    std::vector<Bytes> slots(64, Bytes(4096));
    std::vector<uint8_t*> pointers;
    std::vector<uint32_t> lengths(64, 4096);
    for (auto& s : slots) pointers.push_back(s.data());
    uint32_t count = 64;
    EXPECT_EQ(Api().GetGroupCertificate(store_, group, filter.empty() ? nullptr : filter.data(),
                                        static_cast<uint32_t>(filter.size()), alg_class, time,
                                        valid, revoked, &count, pointers.data(), lengths.data()),
              0);
    std::vector<Bytes> out;
    // Each slot is cut to the length the call wrote back for it.
    for (uint32_t i = 0; i < count; ++i) {
      out.emplace_back(slots[i].begin(), slots[i].begin() + lengths[i]);
    }
    return out;
  }

  // The entry file of `name`, decoded; nullopt when it does not exist.
  std::optional<ldap::Entry> EntryOf(const std::string& name) const {
    // A name that maps to no entry file counts as a missing entry.
    const auto path = ldap::MapEntryName(kBase, name);
    if (!path) return std::nullopt;
    const auto bytes = ReadFileIfExists(directory() + "/" + path->file_name);
    if (!bytes) return std::nullopt;
    return ldap::DecodeEntry(ldap::Bytes(*bytes));
  }
  std::vector<std::string> Values(const std::string& name, const std::string& type) const {
    const auto entry = EntryOf(name);
    if (!entry) return {};
    // A missing attribute reads as no values, the same as a missing entry.
    const ldap::Attribute* a = ldap::FindAttribute(*entry, type);
    return a == nullptr ? std::vector<std::string>() : a->values;
  }
  void WriteEntry(const std::string& name, const ldap::Entry& entry) const {
    const auto path = ldap::MapEntryName(kBase, name);
    ASSERT_TRUE(path);
    // Writes the encoded entry straight into the folder, bypassing the store, so tests can plant
    // entries.
    WriteFileAtomically(directory() + "/" + path->file_name, ldap::EncodeEntry(entry));
  }
  std::string Log(const std::string& name) const {
    return ReadFileIfExists(home_ / ("Logs/certkit/" + name)).value_or("");
  }

  // The number of certificates GetGroupCertificate finds (no outputs).
  size_t GroupCount(const char* group) const {
    uint32_t count = 0;
    // Null outputs with a count of 0 ask only for the number; valid 1 and revoked 0 match Group's
    // defaults.
    EXPECT_EQ(Api().GetGroupCertificate(store_, group, nullptr, 0, 0, nullptr, 1, 0, &count,
                                        nullptr, nullptr),
              0);
    return count;
  }

  // "C=KZ; O=Bank; CN=Desk 1" of a name text: how the store names entries
  // when it reads them.
  static std::string ReadNameOfTextForTest(const std::string& text) {
    // Example: "C=KZ;O=Bank;CN=Desk 1" becomes "C=KZ; O=Bank; CN=Desk 1". An empty organisation or
    // common name is left out.
    const NameParts parts = SplitName(text);
    std::string name = "C=" + parts.country;
    if (!parts.organization.empty()) name += "; O=" + parts.organization;
    if (!parts.common_name.empty()) name += "; CN=" + parts.common_name;
    return name;
  }

  static std::vector<std::string> FilesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    // Sorted, so listings taken before and after a call can be compared for equality; "." and ".."
    // are included.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

  // Members are built in declaration order. home_ comes first, so its path exists before home_env_
  // and the server use it.
  velt::testing::TempDir home_;
  velt::testing::ScopedEnv home_env_;
  std::unique_ptr<velt::testing::ChildProcess> server_;
  std::string host_, port_;
  velt::testing::ScopedEnv debug_env_;
  CertkitStore store_ = nullptr;
  std::vector<CertkitStore> open_;

  static inline std::unique_ptr<velt::testing::TempDir> suite_home_;
  static inline std::unique_ptr<TestPki> pki_;
};

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_STORE_TESTS_STORE_FIXTURE_H_
