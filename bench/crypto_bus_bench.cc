// The crypto object on the bus beside the PKI client library in-process,
// in one run, with the same kind of keys (veltca's GOST R 34.10-2001 pairs):
//
//   SignVerifyBus/1024      SignDataBin on service A's ExCryptoUsage and
//                           VerifySignDataBin on service B's (each service
//                           on a private dbus-daemon, started on a
//                           participant's key folder), through libveltclient.
//   SignVerifyLibrary/1024  the same two operations on libtrustcli.so loaded
//                           into this process, through the crypt sessions of
//                           the service's own crypto layer (TChildCrypto:
//                           SignData, then CMSMessageInfo + VerifySignData),
//                           with no bus and no service between.
//   EncryptDecryptBus/1024, EncryptDecryptLibrary/1024
//                           cryptDataBin for B on A and decryptDataBin on B,
//                           and the same in-process.
// The ratio of a Bus figure to its Library peer is what the bus, the
// service's job threads and the client library add.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "client/crypto_client.h"
#include "client/velt_client.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"
#include "testing/child_process.h"
#include "testing/crypto_world.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using testing::CryptoWorld;

class Setup {
 public:
  static Setup& Get() {
    static Setup setup;
    return setup;
  }
  ~Setup() {
    bus_a.reset();
    bus_b.reset();
    for (auto* p : {service_a.get(), service_b.get()}) p->Signal(SIGTERM);
    for (auto* p : {service_a.get(), service_b.get()}) p->ExitCode();
    worker_a.reset();
    worker_b.reset();
  }

  // The services, one key folder each (the service's container name).
  CryptoWorld world;
  testing::TempDir dir;
  testing::TestHome home_a, home_b;
  std::unique_ptr<testing::PrivateBus> private_a, private_b;
  std::unique_ptr<testing::ChildProcess> service_a, service_b;
  std::unique_ptr<client::ExCryptoUsage> bus_a, bus_b;
  // This process: two participants' containers under names of their own.
  CryptoWorld local_world{[] {
    CryptoWorld::Options o;
    o.distinct_containers = true;
    return o;
  }()};
  testing::TempDir logs;
  std::unique_ptr<TMainCrypto> main_a, main_b;
  std::unique_ptr<TChildCrypto> worker_a, worker_b;

 private:
  Setup() {
    home_a.WriteDs3({{"Cryptography", "KeysPath", world.KeyFolder("CLIENT_A")}});
    home_b.WriteDs3({{"Cryptography", "KeysPath", world.KeyFolder("CLIENT_B")}});
    private_a = std::make_unique<testing::PrivateBus>(dir / "bus_a");
    private_b = std::make_unique<testing::PrivateBus>(dir / "bus_b");
    service_a =
        testing::StartServiceOnBus(DELIVERYSVC_PATH, home_a.path(), dir / "registry", *private_a);
    service_b =
        testing::StartServiceOnBus(DELIVERYSVC_PATH, home_b.path(), dir / "registry", *private_b);
    bus_a =
        std::make_unique<client::ExCryptoUsage>(client::Connection::OpenAt(private_a->address()));
    bus_b =
        std::make_unique<client::ExCryptoUsage>(client::Connection::OpenAt(private_b->address()));
    main_a = Start("CLIENT_A");
    main_b = Start("CLIENT_B");
    worker_a = main_a->CreateWorker();
    worker_b = main_b->CreateWorker();
  }
  std::unique_ptr<TMainCrypto> Start(const std::string& who) {
    TMainCrypto::Options o;
    o.keys_path = local_world.KeyFolder(who);
    o.container_name = local_world.ContainerName(who);
    o.log_directory = logs / who + "/";
    auto main = std::make_unique<TMainCrypto>(std::move(o));
    main->CertificateCheck();
    return main;
  }
};

std::vector<uint8_t> Data(int64_t size) {
  std::vector<uint8_t> data(static_cast<size_t>(size));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void SignVerifyBus(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> data = Data(state.range(0));
  for (auto _ : state) {
    auto [content, report] = s.bus_b->VerifySignDataBin(s.bus_a->SignDataBin(data));
    if (content != data) state.SkipWithError("the content differs");
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SignVerifyBus)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void SignVerifyLibrary(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> data = Data(state.range(0));
  for (auto _ : state) {
    std::vector<TSignerInfo> signers;
    if (s.worker_b->Verify(s.worker_a->Sign(data), &signers) != data)
      state.SkipWithError("the content differs");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SignVerifyLibrary)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void EncryptDecryptBus(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> data = Data(state.range(0));
  const std::string to = CryptoWorld::Name("CLIENT_B");
  for (auto _ : state) {
    if (s.bus_b->decryptDataBin(s.bus_a->cryptDataBin(data, to)) != data)
      state.SkipWithError("the content differs");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncryptDecryptBus)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void EncryptDecryptLibrary(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> data = Data(state.range(0));
  const std::string to = CryptoWorld::Name("CLIENT_B");
  for (auto _ : state) {
    if (s.worker_b->Decrypt(s.worker_a->Encrypt(data, to)) != data)
      state.SkipWithError("the content differs");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncryptDecryptLibrary)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velt

BENCHMARK_MAIN();
