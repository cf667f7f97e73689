// Crash safety: a writer process killed with SIGKILL at random moments of
// 200 AddCertificate and AddCRL calls leaves every entry of the directory
// readable, each holding the values it held before the call in flight or
// after it, and every call that returned in place.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "certkit/directory/entry_name.h"
#include "certkit/store/tests/store_fixture.h"
#include "testing/child_process.h"
#include "testing/random.h"
#include "testing/wait.h"

namespace velt::certkit::testing {
namespace {

constexpr int kOperations = 200;

using AStoreWriter = StoreTest;

struct Operation {
  bool crl = false;
  std::string entry;  // the entry it writes, read spelling
  Bytes der;
};

// The number of the last "done N" line, -1 when there is none.
int LastDone(const std::string& path) {
  const std::string out = ReadFileIfExists(path).value_or("");
  const size_t at = out.rfind("done ");
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + 5);
}

TEST_P(AStoreWriter, LeavesEveryEntryWholeWhenKilledAtRandomMoments) {
  const uint64_t seed = velt::testing::FreshTestSeed();
  std::mt19937_64 rng(seed);
  const std::string ops = home_ / "ops";
  ASSERT_EQ(::mkdir(ops.c_str(), 0700), 0);
  // Certificates of 12 subjects, and CRLs of 4 issuers, in a random order.
  std::vector<Operation> operations;
  std::map<std::string, int> crl_numbers;
  for (int i = 0; i < kOperations; ++i) {
    Operation op;
    char name[16];
    std::snprintf(name, sizeof name, "%03d", i);
    if (rng() % 5 == 0) {
      const std::string issuer = "C=KZ;O=Issuers;CN=CA " + std::to_string(rng() % 4);
      op.crl = true;
      op.entry = ReadNameOfTextForTest(issuer);
      op.der = pki().Crl(++crl_numbers[issuer], {static_cast<uint64_t>(i)});
      WriteFileAtomically(ops + "/" + name + ".crl", op.der);
      WriteFileAtomically(ops + "/" + name + ".issuer", issuer);
    } else {
      const std::string subject = "C=KZ;O=Bank;CN=Desk " + std::to_string(rng() % 12);
      op.entry = ReadNameOfTextForTest(subject);
      op.der = pki().Participant(subject, 1000 + i);
      WriteFileAtomically(ops + "/" + name + ".cer", op.der);
    }
    operations.push_back(std::move(op));
  }

  const std::string writer = ExecutableDirectory() + "store_crash_writer";
  const std::string progress = home_ / "progress.txt";
  int next = 0;
  int kills = 0;
  while (next < kOperations) {
    ::unlink(progress.c_str());
    velt::testing::ChildProcess child(
        writer, {directory(), kBase, ops, std::to_string(next), std::to_string(kOperations)}, {},
        progress);
    const int target = next + static_cast<int>(rng() % 12);
    std::optional<int> status;
    velt::testing::WaitUntil(
        [&] {
          status = child.Wait(std::chrono::milliseconds(0));
          return status.has_value() || LastDone(progress) >= target;
        },
        std::chrono::seconds(60));
    if (!status) {
      // A random moment inside the calls that follow.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      child.Signal(SIGKILL);
      status = child.Wait();
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "seed " << seed;
    }
    const int done = LastDone(progress);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", done " + std::to_string(done));

    // Every entry file reads whole.
    for (const std::string& file : FilesOf(directory())) {
      if (!ldap::EntryValuesOfFile(kBase, file)) continue;
      const auto bytes = ReadFile(directory() + "/" + file);
      ASSERT_TRUE(ldap::DecodeEntry(ldap::Bytes(bytes))) << file;
    }
    // Each call that returned is in place; the one in flight may be too.
    std::map<std::string, std::set<std::string>> certificates;
    for (int i = 0; i <= std::min(done + 1, kOperations - 1); ++i) {
      const Operation& op = operations[i];
      if (op.crl) continue;
      certificates[op.entry].insert(AsText(op.der));
    }
    for (const auto& [entry, expected] : certificates) {
      const auto stored = Values(entry, "userCertificate");
      for (const char* type : {"serialNumber", "validityFrom", "validityTo", "keyOID"}) {
        ASSERT_EQ(Values(entry, type).size(), stored.size()) << entry << " " << type;
      }
      std::set<std::string> seen(stored.begin(), stored.end());
      ASSERT_EQ(seen.size(), stored.size()) << entry;
      for (const std::string& s : stored) ASSERT_TRUE(expected.count(s)) << entry;
      for (int i = 0; i <= done; ++i) {
        if (!operations[i].crl && operations[i].entry == entry) {
          ASSERT_TRUE(seen.count(AsText(operations[i].der))) << entry << " lost " << i;
        }
      }
    }
    // A CRL entry holds the last returned CRL or the one in flight.
    std::map<std::string, std::set<std::string>> crls;
    for (int i = 0; i <= std::min(done + 1, kOperations - 1); ++i) {
      if (!operations[i].crl) continue;
      auto& allowed = crls[operations[i].entry];
      if (i <= done) allowed.clear();
      allowed.insert(AsText(operations[i].der));
    }
    for (const auto& [entry, allowed] : crls) {
      const auto stored = Values(entry, "CRL");
      if (stored.empty()) continue;  // its first CRL was the one in flight
      ASSERT_EQ(stored.size(), 1u) << entry;
      ASSERT_TRUE(allowed.count(stored[0])) << entry;
    }
    next = done + 1;
  }
  std::printf("writer killed %d times\n", kills);
  EXPECT_EQ(GroupCount("C=KZ;O=Bank"),
            static_cast<size_t>(std::count_if(operations.begin(), operations.end(),
                                              [](const Operation& o) { return !o.crl; })));
}

INSTANTIATE_TEST_SUITE_P(InProcess, AStoreWriter, ::testing::Values(3));

}  // namespace
}  // namespace velt::certkit::testing
