// The cost the delivered record adds to one delivery: the record's appends
// alone; a put into an application's queue with the record (staged commit,
// "P" synced in between, "D" after) and a staged link from "InQueue" with
// the record (what the incoming translator does, alone and for a backlog
// in batches), against a plain
// put+commit of the real storage (what it did before the record). Files live in fresh directories
// under $TMPDIR.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "service/translators/delivered_record.h"
#include "testing/message_store.h"
#include "testing/temp_dir.h"

namespace {

using velt::TDeliveredRecord;

void BM_RecordDelivery(benchmark::State& state) {
  velt::testing::TempDir dir;
  TDeliveredRecord record(dir / "Delivered");
  const bool note = state.range(0) != 0;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "00000000-" + std::to_string(n++);
    record.Add(id, note ? TDeliveredRecord::State::kDelivered : TDeliveredRecord::State::kComplete,
               true);
    if (note) record.Add(id, TDeliveredRecord::State::kComplete, false);
  }
  state.counters["syncs_per_message"] = benchmark::Counter(static_cast<double>(record.syncs() - 2),
                                                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordDelivery)->Arg(0)->Arg(1)->ArgName("note");

void BM_AppQueueCommit(benchmark::State& state) {
  velt::testing::TempDir home;
  auto factory = velt::testing::StorageFactory();
  auto storage = velt::testing::OpenOrCreateStorage(factory.get(), home.path(), "BENCH");
  auto queue = velt::testing::OpenOrCreateQueue(storage.get(), "iA_1");
  uint64_t n = 0;
  for (auto _ : state)
    velt::testing::CommitMessage(queue.get(), {.id = "M-" + std::to_string(n++)});
}
BENCHMARK(BM_AppQueueCommit);

void BM_AppQueueStagedCommitWithRecord(benchmark::State& state) {
  velt::testing::TempDir home;
  auto factory = velt::testing::StorageFactory();
  auto storage = velt::testing::OpenOrCreateStorage(factory.get(), home.path(), "BENCH");
  auto queue = velt::testing::OpenOrCreateQueue(storage.get(), "iA_1");
  velt::ComPtr<velt::IStagedCommit> staged;
  if (queue.As(&staged) != velt::S_OK) {
    state.SkipWithError("the queue has no staged commit");
    return;
  }
  TDeliveredRecord record(home / "Delivered");
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "M-" + std::to_string(n++);
    auto message = velt::testing::BuildMessage(queue.get(), {.id = id});
    std::string transaction;
    queue->PutMessage(message.get(), &transaction);
    staged->CommitStaged(transaction,
                         [&] { record.Add(id, TDeliveredRecord::State::kStaged, true); });
    record.Add(id, TDeliveredRecord::State::kDelivered, false);
  }
}
BENCHMARK(BM_AppQueueStagedCommitWithRecord);

// "InQueue" and an application's queue of one storage, with the record.
struct LinkSetup {
  velt::testing::TempDir home;
  velt::ComPtr<velt::IQueueStorageFactory> factory = velt::testing::StorageFactory();
  velt::ComPtr<velt::IQueueStorage> storage =
      velt::testing::OpenOrCreateStorage(factory.get(), home.path(), "BENCH");
  velt::ComPtr<velt::IMsgQueue> in_queue =
      velt::testing::OpenOrCreateQueue(storage.get(), "InQueue");
  velt::ComPtr<velt::IMsgQueue> queue = velt::testing::OpenOrCreateQueue(storage.get(), "iA_1");
  velt::ComPtr<velt::IMessageMoves> moves;
  TDeliveredRecord record{home / "Delivered"};
  uint64_t next = 0;

  // False (the bench skipped) when "InQueue" cannot link.
  bool Ready(benchmark::State& state) {
    if (in_queue.As(&moves) == velt::S_OK) return true;
    state.SkipWithError("the queue has no moves");
    return false;
  }
  std::string CommitOne() {
    return velt::testing::CommitMessage(in_queue.get(), {.id = "M-" + std::to_string(next++)});
  }
};

// What the incoming translator does now: the message already in "InQueue"
// gets a second, staged name in the application's queue, "P" is synced,
// the name is published and "D" appended.
void BM_StagedLinkWithRecord(benchmark::State& state) {
  LinkSetup s;
  if (!s.Ready(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = s.CommitOne();
    state.ResumeTiming();
    s.moves->LinkMessageStaged(id, s.queue.get(),
                               [&] { s.record.Add(id, TDeliveredRecord::State::kStaged, true); });
    s.record.Add(id, TDeliveredRecord::State::kDelivered, false);
  }
}
BENCHMARK(BM_StagedLinkWithRecord);

// The same for a backlog, as the incoming translator puts it: `batch`
// messages linked together (one flush of the application queue, "P" for
// each and one fsync of the record), then published, "D" for each. Reported
// per message (items).
void BM_StagedLinkBatchWithRecord(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  LinkSetup s;
  if (!s.Ready(state)) return;
  std::vector<velt::HRESULT> results;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> ids;
    for (size_t i = 0; i < batch; ++i) ids.push_back(s.CommitOne());
    state.ResumeTiming();
    s.moves->LinkMessagesStaged(
        ids, s.queue.get(),
        [&](const std::vector<std::string>& linked) {
          for (size_t i = 0; i < linked.size(); ++i)
            s.record.Add(linked[i], TDeliveredRecord::State::kStaged, i + 1 == linked.size());
        },
        &results);
    for (const std::string& id : ids) s.record.Add(id, TDeliveredRecord::State::kDelivered, false);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_StagedLinkBatchWithRecord)->Arg(1)->Arg(8)->Arg(64)->ArgName("batch");

}  // namespace

BENCHMARK_MAIN();
