// Cost per message of the message blob and its envelope, for a 1 KiB and a
// 1 MiB body: building an envelope, serialising a blob (body, envelope,
// trailer) and parsing it back (trailer and CRC check, envelope parse,
// fields and body read out), through the message objects as the service
// and the queues call them, and through the core classes underneath. The
// library log (DBG, two lines per GetMessageAttr) goes to a scratch home.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/text_encoding.h"
#include "platform/time_text.h"
#include "storage/internal/message_attr.h"
#include "storage/internal/message_blob.h"
#include "storage/internal/message_envelope.h"
#include "storage/internal/message_object.h"

namespace {

using velt::ComPtr;
using velt::IVELTMessage;
using velt::IVELTMessageAttr;
using velt::MakeComObject;

std::vector<uint8_t> Body(int64_t size) {
  std::vector<uint8_t> body(static_cast<size_t>(size));
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 131 + 7);
  return body;
}

// The fields an application sets on a message it sends.
void FillEnvelope(velt::MessageEnvelope& e) {
  e.BuildDefault();
  e.SetNotify(3);
  e.SetPriority(7);
  e.SetSender({"Отправитель", "Бухгалтерия", "1"});
  e.SetRecipient({"Получатель", "Казначейство", "2"});
  e.SetDocInfo({"1.0", "PAYMENT", "42", 1, 1, 9});
  e.AddTrace("DS-CLIENT", velt::LocalTimeText());
}

void FillAttr(IVELTMessageAttr* attr) {
  attr->SetMsgNotify(3);
  attr->SetMsgPriority(7);
  attr->SetMsgSender({"Отправитель", "Бухгалтерия", "1"});
  attr->SetMsgRecipient({"Получатель", "Казначейство", "2"});
  attr->SetDocInfo({"1.0", "PAYMENT", "42", 1, 1, 9});
  attr->AddMsgTrace("DS-CLIENT");
}

std::vector<uint8_t> SerialisedBlob(const std::vector<uint8_t>& body) {
  ComPtr<IVELTMessage> m = MakeComObject<velt::TVELTMessage>();
  ComPtr<IVELTMessageAttr> attr;
  m->GetMessageAttr(attr.Put());
  FillAttr(attr.get());
  m->SetMessageAttr(attr.get());
  m->SetMessageBody(body.data(), static_cast<uint32_t>(body.size()));
  uint32_t size = 0;
  m->GetMessageBlobSize(&size);
  std::vector<uint8_t> blob(size);
  m->GetMessageBlob(blob.data(), &size);
  return blob;
}

// Envelope alone: default document, the sender's fields, serialised text.
void BM_BuildEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    velt::MessageEnvelope e;
    FillEnvelope(e);
    benchmark::DoNotOptimize(e.Xml());
  }
}
BENCHMARK(BM_BuildEnvelope);

// Sender side through the interfaces: new message, its attribute object,
// fields, envelope and body into the blob, the blob copied out.
void BM_SerialiseMessage(benchmark::State& state) {
  const std::vector<uint8_t> body = Body(state.range(0));
  std::vector<uint8_t> out(body.size() + 4096);
  for (auto _ : state) {
    ComPtr<IVELTMessage> m = MakeComObject<velt::TVELTMessage>();
    ComPtr<IVELTMessageAttr> attr;
    m->GetMessageAttr(attr.Put());
    FillAttr(attr.get());
    m->SetMessageAttr(attr.get());
    m->SetMessageBody(body.data(), static_cast<uint32_t>(body.size()));
    uint32_t size = static_cast<uint32_t>(out.size());
    if (m->GetMessageBlob(out.data(), &size) != 0) state.SkipWithError("GetMessageBlob");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SerialiseMessage)->Arg(1 << 10)->Arg(1 << 20);

// Receiver side through the interfaces: blob loaded and checked, envelope
// parsed into an attribute object, the fields a delivery reads, the body
// copied out.
void BM_ParseMessage(benchmark::State& state) {
  const std::vector<uint8_t> blob = SerialisedBlob(Body(state.range(0)));
  std::vector<uint8_t> body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ComPtr<IVELTMessage> m = MakeComObject<velt::TVELTMessage>();
    if (m->SetMessageBlob(blob.data(), static_cast<uint32_t>(blob.size())) != 0) {
      state.SkipWithError("SetMessageBlob");
    }
    ComPtr<IVELTMessageAttr> attr;
    m->GetMessageAttr(attr.Put());
    std::string id, route;
    uint8_t priority = 0;
    velt::TParticipantInfo sender;
    velt::TDocInfo doc;
    attr->GetMsgUUID(&id);
    attr->GetMsgPriority(&priority);
    attr->GetMsgSender(&sender);
    attr->GetMsgRoute(&route);
    attr->GetDocInfo(&doc);
    uint32_t length = static_cast<uint32_t>(body.size());
    m->GetMessageBody(body.data(), &length);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseMessage)->Arg(1 << 10)->Arg(1 << 20);

// The same round trip on the core classes, without the objects and the log:
// envelope built, serialised and converted to Windows-1251, blob assembled,
// blob loaded and checked, envelope converted and parsed back.
void BM_CoreRoundTrip(benchmark::State& state) {
  const std::vector<uint8_t> body = Body(state.range(0));
  for (auto _ : state) {
    velt::MessageEnvelope e;
    FillEnvelope(e);
    const std::string text = velt::Utf8ToCp1251(e.Xml());
    velt::MessageBlob blob;
    blob.SetEnvelope({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    blob.SetBody(body);
    velt::MessageBlob received;
    received.Load(blob.bytes());
    velt::MessageEnvelope parsed;
    std::span<const uint8_t> env = received.Envelope();
    parsed.Parse(velt::Cp1251ToUtf8({reinterpret_cast<const char*>(env.data()), env.size()}));
    benchmark::DoNotOptimize(parsed.Uuid());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CoreRoundTrip)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  std::string home = (std::filesystem::temp_directory_path() / "velt-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) throw std::runtime_error("mkdtemp");
  ::setenv("VELT_HOME", home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
