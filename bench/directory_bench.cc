// Searches of a 10,000-entry certificate store through veltdir over TCP
// beside OpenLDAP's slapd (a test-only reference) holding the same entries,
// both asked the same LDAP requests by the store's own client (TLDC over
// TSOCK; in the LDAP-server form for slapd) in one run:
//   - a subtree search under the country with an equality filter on cn that
//     one subject matches (a lookup of the store by name);
//   - a subtree search under one organisation that returns its 1,000
//     subjects with their certificate attributes (a group read).
// The store is made once: 10 organisations of 1,000 subjects under C=KZ,
// written as entry files, loaded into slapd with ldapadd from their LDIF.
// The figures to compare are the time per search and the ratios printed at
// the end (veltdir / slapd; below 1 means veltdir is faster); on a busy
// machine run with --benchmark_repetitions=5 and read the medians.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certkit/carriers/tsock.h"
#include "certkit/directory/entry_file.h"
#include "certkit/directory/entry_name.h"
#include "certkit/directory/ldap_filter.h"
#include "certkit/directory/ldap_result.h"
#include "certkit/directory/tests/store_ldif.h"
#include "certkit/directory/tldc.h"
#include "platform/files.h"
#include "platform/time_text.h"
#include "testing/child_process.h"
#include "testing/loopback.h"
#include "testing/slapd_runner.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

using namespace velt::certkit::ldap;
namespace der = velt::der;

constexpr int kOrganisations = 10;
constexpr int kSubjects = 1000;
constexpr char kBase[] = "certs";

std::string SubjectName(int org, int n) {
  return "Desk " + std::to_string(org) + "-" + std::to_string(n);
}

// Writes the entry files of the store as the file-backed directory does
// (certkit/directory/FORMAT.md), without an fsync per file.
void WriteStore(const std::string& root) {
  velt::MakeDirectories(root);
  const std::string now = velt::UtcTimeText();
  const auto write = [&](const std::vector<std::string>& values, Entry extra) {
    Entry entry = {{"cn", {values.empty() ? std::string() : values.back()}},
                   {"timeCreate", {now}},
                   {"timeModify", {now}}};
    for (auto& a : extra) entry.push_back(std::move(a));
    const auto path = MapEntryName(kBase, EntryNameText(values));
    const auto bytes = EncodeEntry(entry);
    std::ofstream(velt::JoinPath(root, path->file_name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  write({}, {{"owner", {"C=KZ;O=Org0;CN=Desk 0-0"}}});
  write({"KZ"}, {});
  for (int org = 0; org < kOrganisations; ++org) {
    const std::string o = "Org" + std::to_string(org);
    write({"KZ", o}, {{"trustName", {o}}});
    for (int n = 0; n < kSubjects; ++n) {
      std::string serial(8, '\0');
      for (int i = 0; i < 8; ++i) serial[i] = static_cast<char>((org * kSubjects + n) >> (i * 3));
      write({"KZ", o, SubjectName(org, n)}, {{"serialNumber", {serial}},
                                             {"validityFrom", {"20260101000000Z"}},
                                             {"validityTo", {"20270101000000Z"}},
                                             {"keyOID", {"1.2.643.2.2.19"}}});
    }
  }
}

struct Servers {
  velt::testing::TempDir dir;
  std::unique_ptr<velt::testing::ChildProcess> veltdir;
  int veltdir_port = 0;
  std::unique_ptr<velt::testing::SlapdRunner> slapd;

  Servers() {
    const std::string root = dir / "store";
    WriteStore(root);
    veltdir_port = velt::testing::FreeLoopbackPort();
    veltdir = std::make_unique<velt::testing::ChildProcess>(
        VELTDIR_PATH,
        std::vector<std::string>{"--root", root, "--base", kBase, "--port",
                                 std::to_string(veltdir_port)},
        std::map<std::string, std::string>{}, dir / "veltdir.out");
    if (!velt::testing::WaitUntil([&] {
          return velt::ReadFile(dir / "veltdir.out").find("listening on") != std::string::npos;
        })) {
      std::fprintf(stderr, "veltdir did not start\n");
      std::exit(1);
    }
    slapd = std::make_unique<velt::testing::SlapdRunner>();
    const std::string ldif = dir / "store.ldif";
    std::ofstream(ldif) << StoreLdif(root, kBase, {slapd->options().suffix});
    if (slapd->LdapAdd(ldif) != 0) {
      std::fprintf(stderr, "ldapadd failed\n");
      std::exit(1);
    }
  }
  ~Servers() {
    veltdir->Signal(SIGTERM);
    veltdir->Wait(std::chrono::seconds(5));
  }
};

Servers& TheServers() {
  static Servers servers;
  return servers;
}

enum Peer { kVeltdir = 0, kSlapd = 1 };

std::unique_ptr<TLDC> Client(Peer peer) {
  auto& s = TheServers();
  auto client = std::make_unique<TLDC>(std::make_unique<velt::certkit::carriers::TSOCK>());
  int rc;
  if (peer == kSlapd) {
    client->set_server_form({s.slapd->options().suffix});
    rc = client->cBind("127.0.0.1", s.slapd->port_text(), s.slapd->options().root_dn,
                       s.slapd->options().password);
  } else {
    rc = client->cBind("127.0.0.1", std::to_string(s.veltdir_port), "", "");
  }
  if (rc != 0) {
    std::fprintf(stderr, "bind failed: %d\n", rc);
    std::exit(1);
  }
  return client;
}

// One search and its whole answer; the number of entries.
int Search(TLDC& client, const std::string& base, const std::vector<uint8_t>& filter,
           std::vector<Attribute>& attributes) {
  std::vector<std::string> names;
  for (const auto& a : attributes) names.push_back(a.type);
  if (client.cSearchStart(base, Scope::kSubtree, filter, names) != 0) return -1;
  int entries = 0;
  int rc;
  while ((rc = client.cSearchNext(attributes)) == kEntryFollows) ++entries;
  return rc == 0 ? entries : -1;
}

void Check(benchmark::State& state, int got, int want) {
  if (got != want)
    state.SkipWithError(
        ("answered " + std::to_string(got) + " entries, not " + std::to_string(want)).c_str());
}

void BM_FindOneSubject(benchmark::State& state) {
  auto client = Client(static_cast<Peer>(state.range(0)));
  der::Writer w;
  w.AddNested(kFilterEquality, [](der::Writer& f) {
    f.Add(der::kOctetString, Bytes("cn"));
    f.Add(der::kOctetString, Bytes(SubjectName(7, 321)));
  });
  const auto filter = w.Take();
  std::vector<Attribute> attributes = {{"serialNumber", {}}, {"validityTo", {}}};
  for (auto _ : state) Check(state, Search(*client, "C=KZ", filter, attributes), 1);
  state.SetLabel(state.range(0) == kVeltdir ? "veltdir" : "slapd");
}
BENCHMARK(BM_FindOneSubject)
    ->Arg(kVeltdir)
    ->Arg(kSlapd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReadOneOrganisation(benchmark::State& state) {
  auto client = Client(static_cast<Peer>(state.range(0)));
  std::vector<Attribute> attributes = {
      {"serialNumber", {}}, {"validityFrom", {}}, {"validityTo", {}}, {"keyOID", {}}};
  for (auto _ : state) Check(state, Search(*client, "C=KZ;O=Org4", {}, attributes), kSubjects);
  state.SetItemsProcessed(state.iterations() * kSubjects);
  state.SetLabel(state.range(0) == kVeltdir ? "veltdir" : "slapd");
}
BENCHMARK(BM_ReadOneOrganisation)
    ->Arg(kVeltdir)
    ->Arg(kSlapd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps the time per iteration of every run (of every repetition), for the
// ratios of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.run_name.str()].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* name : {"BM_FindOneSubject", "BM_ReadOneOrganisation"}) {
      const auto v = times_.find(std::string(name) + "/0/real_time");
      const auto s = times_.find(std::string(name) + "/1/real_time");
      if (v == times_.end() || s == times_.end()) continue;
      std::printf("%s: veltdir / slapd = %.2f (medians of %zu runs)\n", name,
                  Median(v->second) / Median(s->second), v->second.size());
    }
  }

 private:
  static double Median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!velt::testing::SlapdRunner::Available()) {
    std::fprintf(stderr, "slapd is not installed\n");
    return 1;
  }
  TheServers();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
