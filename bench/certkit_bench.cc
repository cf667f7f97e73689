// Parsing of a typical GOST R 34.10-2001 certificate and of a CRL of about
// 1 MB by the certificate library's readers, beside OpenSSL's d2i_X509 and
// d2i_X509_CRL on the same bytes in the same run. Both are made once at
// start by the openssl command (with its GOST engine) in a temporary
// directory. bytes/s and the time per parse are the figures to compare. A
// reader parsing again reuses the nodes of its tree; the NewReader case
// shows a parse without that.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/crl_reader.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kRevokedEntries = 24000;

struct Inputs {
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> crl;
};

std::vector<uint8_t> Bytes(const std::string& path) {
  const std::string data = velt::ReadFile(path);
  return std::vector<uint8_t>(data.begin(), data.end());
}

// Made once: a GOST CA certificate with the usual extensions, and its CRL
// of kRevokedEntries entries, each with a reason code.
const Inputs& Made() {
  static const Inputs inputs = [] {
    velt::testing::TempDir dir;
    std::string index;
    char line[160];
    for (int i = 0; i < kRevokedEntries; ++i) {
      std::snprintf(line, sizeof(line),
                    "R\t301231235959Z\t250101000000Z,keyCompromise\t%08X%08X\tunknown\t/CN=x\n",
                    0x10000000 + i, i * 2654435761u);
      index += line;
    }
    velt::WriteFileAtomically(dir / "index.txt", index);
    velt::WriteFileAtomically(dir / "crlnumber", std::string("01\n"));
    velt::WriteFileAtomically(
        dir / "ca.cnf",
        std::string(
            "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nC=KZ\nO=Bank\nCN=Root CA\n"
            "[ca_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[ca]\ndefault_ca=own\n[own]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
            "default_md=default\ndefault_crl_days=30\ncrl_extensions=crl_ext\n"
            "[crl_ext]\nauthorityKeyIdentifier=keyid\n"));
    const std::string script =
        "cd " + dir.path() +
        " && openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out ca.key"
        " && openssl req -engine gost -new -x509 -key ca.key -config ca.cnf -extensions ca_ext"
        " -days 3650 -out ca.pem"
        " && openssl ca -engine gost -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem"
        " -out crl.pem"
        " && openssl x509 -in ca.pem -outform DER -out ca.der"
        " && openssl crl -in crl.pem -outform DER -out crl.der";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "openssl with the GOST engine could not make the inputs\n");
      std::exit(1);
    }
    return Inputs{Bytes(dir / "ca.der"), Bytes(dir / "crl.der")};
  }();
  return inputs;
}

void BM_GostCertificate_Ours(benchmark::State& state) {
  const auto& der = Made().certificate;
  velt::certkit::CertificateReader reader;
  for (auto _ : state) {
    if (reader.Parse(der) != velt::certkit::kCertOk) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_GostCertificate_Ours);

void BM_GostCertificate_OursNewReader(benchmark::State& state) {
  const auto& der = Made().certificate;
  for (auto _ : state) {
    velt::certkit::CertificateReader reader;
    if (reader.Parse(der) != velt::certkit::kCertOk) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_GostCertificate_OursNewReader);

void BM_GostCertificate_OpensslD2iX509(benchmark::State& state) {
  const auto& der = Made().certificate;
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) state.SkipWithError("not parsed");
    X509_free(x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_GostCertificate_OpensslD2iX509);

void BM_Crl1Mb_Ours(benchmark::State& state) {
  const auto& der = Made().crl;
  velt::certkit::CrlReader reader;
  for (auto _ : state) {
    if (reader.Parse(der) != 0) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
  state.counters["entries"] = static_cast<double>(reader.EntryCount());
  state.counters["bytes"] = static_cast<double>(der.size());
}
BENCHMARK(BM_Crl1Mb_Ours)->Unit(benchmark::kMillisecond);

// A new reader for every parse: nothing of the previous tree is reused.
void BM_Crl1Mb_OursNewReader(benchmark::State& state) {
  const auto& der = Made().crl;
  for (auto _ : state) {
    velt::certkit::CrlReader reader;
    if (reader.Parse(der) != 0) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_Crl1Mb_OursNewReader)->Unit(benchmark::kMillisecond);

void BM_Crl1Mb_OpensslD2iX509Crl(benchmark::State& state) {
  const auto& der = Made().crl;
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (!crl) state.SkipWithError("not parsed");
    X509_CRL_free(crl);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_Crl1Mb_OpensslD2iX509Crl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
