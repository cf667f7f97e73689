// The certificate store's lookups over a large store: GetCertificateCollection
// of one participant and of all, and GetCurrentCRL, through libcertkit.so's
// exports, in process and over TCP to veltdir, beside the floor of reading
// the same entry file straight from the disk cache in the same run.
//
// The store holds kParticipants certificates (one subject each, 100 per
// organisation) and kCrls CRLs of kRevoked entries each, made with veltca's
// DER writer (their signature is filler: the store never checks one). It is
// laid out by writing the entry files of the file-backed directory directly
// (certkit/directory/FORMAT.md), not by kParticipants AddCertificate calls,
// which would fsync for minutes before the first figure.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certkit/der/name.h"
#include "certkit/der/time_text.h"
#include "certkit/directory/entry_file.h"
#include "certkit/directory/entry_name.h"
#include "certkit/store/tests/store_library.h"
#include "platform/files.h"
#include "platform/home.h"
#include "testing/child_process.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/veltca/x509_writer.h"

namespace {

using velt::certkit::testing::Api;
using Bytes = std::vector<uint8_t>;

constexpr int kParticipants = 10000;
constexpr int kCrls = 100;
constexpr int kRevoked = 10000;
constexpr char kBase[] = "certs";
constexpr char kKeyOid[] = "1.3.6.1.4.1.32473.1.2.2";

std::string Subject(int i) {
  return "C=KZ;O=Org " + std::to_string(i / 100) + ";CN=Desk " + std::to_string(i);
}
std::string Issuer(int k) { return "C=KZ;O=Org " + std::to_string(k) + ";CN=CA"; }

Bytes NameOf(const std::string& text) {
  Bytes der;
  velt::certkit::TextToName(text, &der);
  return der;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

void WriteEntry(const std::string& folder, const std::string& name,
                velt::certkit::ldap::Entry entry) {
  const auto path = velt::certkit::ldap::MapEntryName(kBase, name);
  const auto values = velt::certkit::ldap::EntryValuesOfFile(kBase, path->file_name);
  const std::string cn = values->empty() ? std::string() : values->back();
  const std::string now = velt::certkit::TimeTextOf(std::time(nullptr));
  entry.insert(entry.begin(), {{"cn", {cn}}, {"timeCreate", {now}}, {"timeModify", {now}}});
  const Bytes bytes = velt::certkit::ldap::EncodeEntry(entry);
  // Without a sync per file: the figures are of lookups in the disk cache.
  FILE* file = std::fopen((folder + "/" + path->file_name).c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// The store on disk, made once, and the names asked for.
struct Store {
  std::unique_ptr<velt::testing::TempDir> dir;
  std::string folder;
  std::vector<std::string> names;
  std::unique_ptr<velt::testing::ChildProcess> veltdir;
  std::string tcp_port;
};

// Made once; released at exit, which stops veltdir.
Store& Made() {
  static const std::unique_ptr<Store> store = [] {
    auto s = std::make_unique<Store>();
    s->dir = std::make_unique<velt::testing::TempDir>();
    ::setenv("VELT_HOME", s->dir->path().c_str(), 1);
    s->folder = s->dir->path() + "/store";
    ::mkdir(s->folder.c_str(), 0700);
    const std::time_t now = std::time(nullptr);
    velt::ca::Authority authority{NameOf("C=KZ;O=Bank;CN=Root"), NameOf("C=KZ;O=Bank;CN=Root"),
                                  velt::ca::IntegerContent(1), kKeyOid, Bytes(64, 0x5A)};
    const Bytes filler(64, 0xA5);
    WriteEntry(s->folder, "", {});
    WriteEntry(s->folder, "C=KZ", {});
    for (int o = 0; o < kParticipants / 100; ++o) {
      WriteEntry(s->folder, "C=KZ;O=Org " + std::to_string(o), {});
    }
    for (int i = 0; i < kParticipants; ++i) {
      velt::ca::CertificateFields f;
      f.serial = velt::ca::IntegerContent(100000 + i);
      f.not_before = velt::ca::TimeElement(now - 86400);
      f.not_after = velt::ca::TimeElement(now + 365 * 86400);
      f.subject = NameOf(Subject(i));
      f.key_oid = kKeyOid;
      f.public_key = Bytes(68, static_cast<uint8_t>(i));
      const Bytes tbs = velt::ca::EncodeTbsCertificate(f, authority);
      const Bytes der = velt::ca::EncodeSigned(tbs, kKeyOid, filler);
      uint32_t serial = 100000 + i;
      const std::string serial_bytes(reinterpret_cast<const char*>(&serial), 4);
      WriteEntry(s->folder, Subject(i),
                 {{"userCertificate", {Text(der)}},
                  {"serialNumber", {serial_bytes}},
                  {"validityFrom", {velt::certkit::TimeTextOf(now - 86400)}},
                  {"validityTo", {velt::certkit::TimeTextOf(now + 365 * 86400)}},
                  {"keyOID", {kKeyOid}}});
      s->names.push_back(Subject(i));
    }
    for (int k = 0; k < kCrls; ++k) {
      velt::ca::CrlFields f;
      f.number = k + 1;
      f.this_update = now - 60;
      f.next_update = now + 30 * 86400;
      for (int e = 0; e < kRevoked; ++e) {
        f.entries.push_back({velt::ca::IntegerContent(1000000 + e), now - 3600, 1, {}});
      }
      const Bytes tbs = velt::ca::EncodeTbsCrl(f, authority);
      WriteEntry(s->folder, Issuer(k),
                 {{"CRL", {Text(velt::ca::EncodeSigned(tbs, kKeyOid, filler))}}});
    }
    // veltdir serving the same folder over TCP.
    s->tcp_port = std::to_string(velt::testing::FreeLoopbackPort());
    const std::string out = s->dir->path() + "/veltdir.out";
    s->veltdir = std::make_unique<velt::testing::ChildProcess>(
        velt::ExecutableDirectory() + "veltdir",
        std::vector<std::string>{"--root", s->folder, "--base", kBase, "--port", s->tcp_port},
        std::map<std::string, std::string>{}, out);
    velt::testing::WaitUntil([&] {
      return velt::ReadFileIfExists(out).value_or("").find("listening on") != std::string::npos;
    });
    return s;
  }();
  return *store;
}

// A store handle of `carrier` (3 in process, 0 TCP to veltdir).
CertkitStore OpenStore(int carrier) {
  Store& s = Made();
  CertkitStore store = nullptr;
  Api().CrtOpenStore(carrier, 0, 0, 0, 0, &store);
  const std::string host = carrier == 3 ? s.folder : "127.0.0.1";
  const std::string port = carrier == 3 ? std::string(kBase) : s.tcp_port;
  Api().CrtSetStoreProperty(store, 0, host.c_str(), port.c_str(), nullptr, nullptr);
  return store;
}

void BM_ReadEntryFileFloor(benchmark::State& state) {
  Store& s = Made();
  int i = 0;
  for (auto _ : state) {
    const auto path = velt::certkit::ldap::MapEntryName(kBase, s.names[i++ % kParticipants]);
    const std::string bytes = velt::ReadFile(s.folder + "/" + path->file_name);
    benchmark::DoNotOptimize(velt::certkit::ldap::DecodeEntry(velt::certkit::ldap::Bytes(bytes)));
  }
}
BENCHMARK(BM_ReadEntryFileFloor);

void BM_CollectionOfOne(benchmark::State& state) {
  Store& s = Made();
  CertkitStore store = OpenStore(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const char* name[] = {s.names[i++ % kParticipants].c_str()};
    CertificateCollection* collection = nullptr;
    if (Api().GetCertificateCollection(store, nullptr, kKeyOid, 1, name, &collection) != 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    Api().FreeCertificateCollection(&collection);
  }
  Api().CrtCloseStore(&store);
}
BENCHMARK(BM_CollectionOfOne)->ArgName("carrier")->Arg(3)->Arg(0);

void BM_CollectionOfAll(benchmark::State& state) {
  Store& s = Made();
  CertkitStore store = OpenStore(static_cast<int>(state.range(0)));
  std::vector<const char*> names;
  for (const std::string& n : s.names) names.push_back(n.c_str());
  for (auto _ : state) {
    CertificateCollection* collection = nullptr;
    if (Api().GetCertificateCollection(store, nullptr, kKeyOid, kParticipants, names.data(),
                                       &collection) != 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    Api().FreeCertificateCollection(&collection);
  }
  state.SetItemsProcessed(state.iterations() * kParticipants);
  Api().CrtCloseStore(&store);
}
BENCHMARK(BM_CollectionOfAll)->ArgName("carrier")->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_CurrentCrl(benchmark::State& state) {
  CertkitStore store = OpenStore(static_cast<int>(state.range(0)));
  Bytes out(1 << 20);
  int k = 0;
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(out.size());
    if (Api().GetCurrentCRL(store, Issuer(k++ % kCrls).c_str(), out.data(), &length) != 0) {
      state.SkipWithError("no CRL");
      break;
    }
    state.SetBytesProcessed(state.bytes_processed() + length);
  }
  Api().CrtCloseStore(&store);
}
BENCHMARK(BM_CurrentCrl)->ArgName("carrier")->Arg(3)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
