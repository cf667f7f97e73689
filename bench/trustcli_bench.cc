// libtrustcli.so's signing and encryption (SignData + VerifySignData,
// CryptData + DecryptData) of 1 KiB and 1 MiB beside the CMS engine of
// libcertkit.so called directly with the same keys and certificates, in one
// run: what the library's checks and certificate lookups add.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "trustcli/tests/pki_world.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {
namespace {

constexpr char kCipherOid[] = "1.3.6.1.4.1.32473.1.2.4";
constexpr char kDigestOid[] = "1.3.6.1.4.1.32473.1.2.1";
constexpr char kSignatureOid[] = "1.3.6.1.4.1.32473.1.2.2";
constexpr char kDataType[] = "1.2.840.113549.1.7.1";

struct Side {
  ClientContext* context = nullptr;
  CryptSession* session = nullptr;
};

// Two participants and, for the direct calls, a provider context and
// records of each one's certificates.
struct Setup {
  // Order matters here: the participant stores must exist before Open points InitClient at them,
  // and the provider contexts must be open before the store and CMS engines are bound to them.
  Setup() {
    world.MakeParticipantStores({"desk", "peer"});
    desk = Open("desk", "veltca-100");
    peer = Open("peer", "veltca-101");
    // Opens one provider context per participant from the same key that Open handed to
    // setKeyParam, so the direct engine calls and the library calls sign and decrypt with
    // identical keys.
    const CertkitApi& ck = Certkit();
    for (auto& [name, prov] : {std::pair<std::string, CertkitProv*>{"desk", &desk_prov},
                               std::pair<std::string, CertkitProv*>{"peer", &peer_prov}}) {
      Bytes key = world.Key(name);
      uint32_t length = static_cast<uint32_t>(key.size());
      // These container names must match the ones passed to Open at set-up, or the two paths would
      // use different containers.
      const std::string container = name == "desk" ? "veltca-100" : "veltca-101";
      ck.CSPOpenContext(prov, container.c_str(), 25, 0, 0, key.data(), &length, nullptr);
    }
    // The one store used by the direct calls is opened on desk's provider but reads peer's LOCAL
    // folder, and it is where all three certificate records below are looked up.
    ck.CrtOpenStore(3, desk_prov, 0, 0, 0, &store);
    const std::string local = world.StorePath("st-peer") + "/LOCAL";
    ck.CrtSetStoreProperty(store, 0, local.c_str(), "LOCAL", nullptr, nullptr);
    // desk_sig is the signer for SignMessage, desk_kx the sender and peer_kx the recipient in the
    // engine encryption pair.
    for (auto& [file, record] :
         {std::pair<std::string, CertificateContext**>{"desk.cer", &desk_sig},
          std::pair<std::string, CertificateContext**>{"desk.kx.cer", &desk_kx},
          std::pair<std::string, CertificateContext**>{"peer.kx.cer", &peer_kx}}) {
      const Bytes der = world.Der(file);
      ck.GetCertificateContext(store, der.data(), static_cast<uint32_t>(der.size()), record);
    }
    // The engines are split by role: signing and encryption run on desk's provider, verification
    // and decryption on peer's, as in the library pair.
    ck.SignMsgOpen(desk_prov, 0, &sign_engine);
    ck.SignMsgOpen(peer_prov, 0, &verify_engine);
    ck.CrptMsgOpen(desk_prov, 0, &crypt_engine);
    ck.CrptMsgOpen(peer_prov, 0, &decrypt_engine);
  }
  // setKeyParam comes before InitClient so the client can find its key under the container name.
  // VerifyCertCRL and InitCrypt run here, once per side, so neither is inside a timed loop.
  Side Open(const std::string& name, const char* container) {
    const Bytes key = world.Key(name);
    Trust().setKeyParam(container, key.data(), static_cast<uint32_t>(key.size()));
    Side s;
    // For peer this gives "C=KZ;O=Bank;CN=peer", the name TrustCryptDecrypt encrypts to.
    const std::string owner = "C=KZ;O=Bank;CN=" + name;
    Trust().InitClient(25, name.c_str(), world.StorePath("st-" + name).c_str(), owner.c_str(), 0,
                       &s.context);
    Trust().VerifyCertCRL(s.context);
    Trust().InitCrypt(s.context, nullptr, &s.session);
    return s;
  }

  PkiWorld world;
  Side desk, peer;
  CertkitProv desk_prov = 0, peer_prov = 0;
  CertkitStore store = nullptr;
  CertificateContext *desk_sig = nullptr, *desk_kx = nullptr, *peer_kx = nullptr;
  CmsMessage *sign_engine = nullptr, *verify_engine = nullptr, *crypt_engine = nullptr,
             *decrypt_engine = nullptr;
};

// Built on first use and never deleted, so one world serves every benchmark in the run. Its set-up
// runs before the first timed loop.
Setup& TheSetup() {
  static Setup* setup = new Setup;
  return *setup;
}

// Each iteration is one round trip: desk signs and peer verifies. The message buffer leaves 16384
// bytes of headroom over the payload for the signature and certificates, e.g. 1024 + 16384 = 17408
// bytes.
void TrustSignVerify(benchmark::State& state) {
  Setup& s = TheSetup();
  const std::string data(static_cast<size_t>(state.range(0)), 'v');
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  Bytes message(data.size() + 16384), content(message.size());
  for (auto _ : state) {
    // The length goes in as capacity and comes back as bytes used, so it is reset to the full
    // buffer on every iteration.
    uint32_t length = static_cast<uint32_t>(message.size());
    if (Trust().SignData(s.desk.context, s.desk.session, bytes, static_cast<uint32_t>(data.size()),
                         "VELT", message.data(), &length) != 0) {
      state.SkipWithError("SignData failed");
      break;
    }
    uint32_t content_length = static_cast<uint32_t>(content.size());
    if (Trust().VerifySignData(s.peer.context, s.peer.session, message.data(), length, nullptr,
                               nullptr, nullptr, content.data(), &content_length, nullptr) != 0) {
      state.SkipWithError("VerifySignData failed");
      break;
    }
  }
  // Only the payload is counted, once per iteration, although it is both signed and verified.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Mirrors TrustSignVerify on the engine directly. The signer certificates are taken from each
// message with GetMessageCertificate, so that lookup is timed too, and both the return value and
// status must be zero.
void EngineSignVerify(benchmark::State& state) {
  Setup& s = TheSetup();
  const CertkitApi& ck = Certkit();
  const std::string data(static_cast<size_t>(state.range(0)), 'v');
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  Bytes message(data.size() + 16384), content(message.size());
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(message.size());
    if (ck.SignMessage(s.sign_engine, s.store, s.desk_sig, kDigestOid, kSignatureOid, kDataType, 1,
                       bytes, static_cast<uint32_t>(data.size()), "VELT", 1, message.data(),
                       &length) != 0) {
      state.SkipWithError("SignMessage failed");
      break;
    }
    CertificateCollection* signers = nullptr;
    ck.GetMessageCertificate(s.store, message.data(), length, &signers);
    uint32_t content_length = static_cast<uint32_t>(content.size());
    int status = 0;
    const int r =
        ck.VerifySignMessage(s.verify_engine, signers, message.data(), length, 1, nullptr, nullptr,
                             nullptr, content.data(), &content_length, nullptr, &status);
    // Freed before the result check so a failing iteration does not keep the collection when the
    // loop breaks.
    ck.FreeCertificateCollection(&signers);
    if (r != 0 || status != 0) {
      state.SkipWithError("VerifySignMessage failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The recipient is named only by subject, so the library must find peer's certificate itself. The
// buffer's headroom is 65536 bytes rather than the 16384 used for signing.
void TrustCryptDecrypt(benchmark::State& state) {
  Setup& s = TheSetup();
  const std::string data(static_cast<size_t>(state.range(0)), 'v');
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const char* to[] = {"C=KZ;O=Bank;CN=peer"};
  Bytes message(data.size() + 65536), content(message.size());
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(message.size());
    if (Trust().CryptData(s.desk.context, s.desk.session, bytes, static_cast<uint32_t>(data.size()),
                          "VELT", 1, to, kCipherOid, message.data(), &length, nullptr) != 0) {
      state.SkipWithError("CryptData failed");
      break;
    }
    uint32_t content_length = static_cast<uint32_t>(content.size());
    if (Trust().DecryptData(s.peer.context, s.peer.session, message.data(), length, nullptr,
                            nullptr, nullptr, content.data(), &content_length, nullptr) != 0) {
      state.SkipWithError("DecryptData failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The recipient and sender collections each hold one certificate record from set-up and are built
// once, outside the timed loop, so no lookup is timed here. Unlike the library pair, this one also
// checks that the decrypted length equals the payload.
void EngineCryptDecrypt(benchmark::State& state) {
  Setup& s = TheSetup();
  const CertkitApi& ck = Certkit();
  const std::string data(static_cast<size_t>(state.range(0)), 'v');
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  CertificateContext* recipient[] = {s.peer_kx};
  CertificateCollection recipients{1, s.store, nullptr, recipient};
  CertificateContext* sender[] = {s.desk_kx};
  CertificateCollection senders{1, s.store, nullptr, sender};
  Bytes message(data.size() + 65536), content(message.size());
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(message.size());
    if (ck.CryptMessage(s.crypt_engine, &recipients, s.desk_kx, kCipherOid, kDataType, 1, bytes,
                        static_cast<uint32_t>(data.size()), "VELT", 1, message.data(),
                        &length) != 0) {
      state.SkipWithError("CryptMessage failed");
      break;
    }
    uint32_t content_length = static_cast<uint32_t>(content.size());
    if (ck.DecryptMessage(s.decrypt_engine, &senders, s.peer_kx, 1, message.data(), length, nullptr,
                          nullptr, nullptr, content.data(), &content_length) != 0 ||
        content_length != data.size()) {
      state.SkipWithError("DecryptMessage failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Each pair runs at 1 KiB and 1 MiB, reported in microseconds, so the library and engine rows of
// one size can be read side by side.
BENCHMARK(TrustSignVerify)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineSignVerify)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(TrustCryptDecrypt)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineCryptDecrypt)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velt::trustcli::testing

BENCHMARK_MAIN();
