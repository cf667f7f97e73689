// CMS messages of libcertkit.so (loaded with dlopen from beside the
// program, the provider with it) beside OpenSSL's CMS with its gost engine
// in the same run: sign + verify (GOST R 34.10-2001, CryptoPro-A curve)
// and encrypt + decrypt (GOST 28147-89) of 1 KiB and 1 MiB. Our keys and
// certificates come from veltca, OpenSSL's from the openssl command. The
// figure to compare is the time per round trip of each pair of cases.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "certkit/cms/tests/cms_test_support.h"
#include "testing/temp_dir.h"

namespace {

using velt::certkit::testing::Api;
using velt::certkit::testing::Bytes;
using velt::certkit::testing::CmsWorld;

// Built on the first call and never destroyed, so every case below shares one instance, indexed as
// w[0] and w[1], and no destructor runs at exit.
CmsWorld& World() {
  static CmsWorld* world = new CmsWorld(2);
  return *world;
}

// The OpenSSL side's state; ready is true only when both the key and the certificate were read,
// and each OpenSSL case skips itself when it is false.
struct OpensslPeer {
  ENGINE* engine = nullptr;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  X509_STORE* store = nullptr;
  bool ready = false;
};

// A GOST R 34.10-2001 key and self-signed certificate made by the openssl
// command, loaded into the library with its gost engine.
OpensslPeer& Peer() {
  // The lambda runs once; each failing step returns early with ready still false, leaving the
  // remaining fields as they stand.
  static OpensslPeer* peer = [] {
    auto* p = new OpensslPeer;
    ENGINE_load_builtin_engines();
    p->engine = ENGINE_by_id("gost");
    // Making the gost engine the default for all method types lets the later CMS and EVP calls
    // find the GOST algorithms by name.
    if (p->engine == nullptr || ENGINE_init(p->engine) != 1 ||
        ENGINE_set_default(p->engine, ENGINE_METHOD_ALL) != 1) {
      return p;
    }
    // The key is written unencrypted (-nodes), so PEM_read_PrivateKey needs no password callback.
    velt::testing::TempDir dir;
    const std::string command =
        "cd " + dir.path() +
        " && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -keyout k.pem"
        " -out c.pem -nodes -subj /C=KZ/O=Bank/CN=peer -days 10 >/dev/null 2>&1";
    // A nonzero exit status, including a missing openssl command, ends setup with ready false.
    if (std::system(command.c_str()) != 0) return p;
    FILE* k = std::fopen((dir / "k.pem").c_str(), "r");
    FILE* c = std::fopen((dir / "c.pem").c_str(), "r");
    if (k != nullptr) p->key = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
    if (c != nullptr) p->certificate = PEM_read_X509(c, nullptr, nullptr, nullptr);
    if (k != nullptr) std::fclose(k);
    if (c != nullptr) std::fclose(c);
    // The store stays empty; verification passes CMS_NO_SIGNER_CERT_VERIFY, so the signer's
    // certificate is not checked against it.
    p->store = X509_STORE_new();
    p->ready = p->key != nullptr && p->certificate != nullptr;
    return p;
  }();
  return *peer;
}

// Each iteration signs with participant 0's signing key and verifies on participant 1's provider
// against a candidate collection holding that same key; a nonzero sign result or first status
// marks the case failed.
void OursSignVerify(benchmark::State& state) {
  CmsWorld& w = World();
  const Bytes body = velt::certkit::testing::Body(static_cast<size_t>(state.range(0)));
  const velt::certkit::testing::Collection candidates({&w[0].signing});
  for (auto _ : state) {
    const auto made = velt::certkit::testing::Sign(w.store(), w[0], w[0].signing, body);
    const auto verified = velt::certkit::testing::Verify(w[1].prov, candidates.get(), made.message);
    if (made.result != 0 || verified.statuses.at(0) != 0) state.SkipWithError("round trip failed");
  }
  // The rate counts plaintext only: with the 1 MiB argument and 100 iterations it is 100 × 1048576
  // bytes over the measured time.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpensslSignVerify(benchmark::State& state) {
  OpensslPeer& p = Peer();
  if (!p.ready) {
    state.SkipWithError("openssl with the gost engine is not available");
    return;
  }
  const Bytes body = velt::certkit::testing::Body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
    // No extra certificates are passed; CMS_BINARY keeps the body's bytes as they are instead of
    // translating line endings.
    CMS_ContentInfo* cms = CMS_sign(p.certificate, p.key, nullptr, in, CMS_BINARY);
    unsigned char* der = nullptr;
    // The message is encoded to DER and parsed back, so verification starts from encoded bytes
    // rather than the structure CMS_sign built.
    const int length = i2d_CMS_ContentInfo(cms, &der);
    const unsigned char* cursor = der;
    CMS_ContentInfo* read = d2i_CMS_ContentInfo(nullptr, &cursor, length);
    BIO* out = BIO_new(BIO_s_mem());
    // With no certificate list, the signer's certificate is taken from the message itself; the
    // recovered content goes to the memory BIO.
    const int ok =
        CMS_verify(read, nullptr, p.store, nullptr, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
    if (ok != 1) state.SkipWithError("openssl round trip failed");
    // Everything allocated in the iteration is freed in it, so memory does not grow with the
    // iteration count.
    BIO_free(out);
    CMS_ContentInfo_free(read);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Participant 0 envelopes for participant 1's exchange key, and participant 1 opens it knowing
// participant 0's exchange key as the sender.
void OursEncryptDecrypt(benchmark::State& state) {
  CmsWorld& w = World();
  const Bytes body = velt::certkit::testing::Body(static_cast<size_t>(state.range(0)));
  const velt::certkit::testing::Collection senders({&w[0].exchange});
  for (auto _ : state) {
    const auto made = velt::certkit::testing::Envelope(w[0], {&w[1].exchange}, body);
    const auto opened = velt::certkit::testing::Open(w[1], senders.get(), made.message);
    if (made.result != 0 || opened.result != 0) state.SkipWithError("round trip failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpensslEncryptDecrypt(benchmark::State& state) {
  OpensslPeer& p = Peer();
  // Resolves only when the gost engine has registered the cipher name.
  const EVP_CIPHER* cipher = EVP_get_cipherbyname("gost89");
  if (!p.ready || cipher == nullptr) {
    state.SkipWithError("openssl with the gost engine is not available");
    return;
  }
  const Bytes body = velt::certkit::testing::Body(static_cast<size_t>(state.range(0)));
  // The stack borrows p.certificate; sk_X509_free frees only the stack, leaving the certificate to
  // the peer.
  STACK_OF(X509)* recipients = sk_X509_new_null();
  sk_X509_push(recipients, p.certificate);
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
    CMS_ContentInfo* cms = CMS_encrypt(recipients, in, cipher, CMS_BINARY);
    unsigned char* der = nullptr;
    // A failed CMS_encrypt gives length -1, so nothing is parsed and the error branch below runs
    // with read null.
    const int length = cms == nullptr ? -1 : i2d_CMS_ContentInfo(cms, &der);
    const unsigned char* cursor = der;
    CMS_ContentInfo* read = length > 0 ? d2i_CMS_ContentInfo(nullptr, &cursor, length) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    // OpenSSL's error queue is printed to stderr before the case is marked failed.
    if (read == nullptr || CMS_decrypt(read, p.key, p.certificate, nullptr, out, CMS_BINARY) != 1) {
      ERR_print_errors_fp(stderr);
      state.SkipWithError("openssl round trip failed");
    }
    BIO_free(out);
    CMS_ContentInfo_free(read);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  sk_X509_free(recipients);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Peak memory of signing and verifying a 100 MiB message, as a multiple of
// the message: the growth of the process's peak resident set. Meaningful
// only as the first case of a run (--benchmark_filter=Memory).
void Memory(benchmark::State& state) {
  // ru_maxrss is the peak since the process started, in KiB on Linux, so any earlier larger peak
  // would hide this case's growth; hence the factor 1024 below.
  CmsWorld& w = World();
  const velt::certkit::testing::Collection candidates({&w[0].signing});
  const size_t size = size_t{100} << 20;
  for (auto _ : state) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // The body is built after the first reading, so its own 100 MiB counts in both ratios: a
    // growth of 204800 KiB gives 204800 × 1024 / 104857600 = 2.0.
    const Bytes body = velt::certkit::testing::Body(size);
    const auto made = velt::certkit::testing::Sign(w.store(), w[0], w[0].signing, body);
    rusage signed_usage{};
    getrusage(RUSAGE_SELF, &signed_usage);
    const auto verified = velt::certkit::testing::Verify(w[1].prov, candidates.get(), made.message);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (made.result != 0 || verified.statuses.at(0) != 0) state.SkipWithError("round trip failed");
    state.counters["sign_x"] =
        static_cast<double>(signed_usage.ru_maxrss - before.ru_maxrss) * 1024 / size;
    state.counters["sign_verify_x"] =
        static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024 / size;
  }
}
// One iteration only, since each one allocates and processes 100 MiB.
BENCHMARK(Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each pair of cases runs at 1024 and 1 << 20 = 1048576 bytes.
BENCHMARK(OursSignVerify)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslSignVerify)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(OursEncryptDecrypt)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslEncryptDecrypt)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

// Initialize consumes the --benchmark_* flags, such as --benchmark_filter, before the cases run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
