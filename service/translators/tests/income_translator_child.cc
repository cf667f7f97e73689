// The incoming translator of a home's storage, alone in a process, so that
// a test can kill it at any point: income_translator_child <home> <window>.
// Runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "service/translators/income_translator.h"
#include "service/translators/tests/translator_test_support.h"

int main(int argc, char** argv) {
  using namespace velt;
  if (argc != 3) {
    std::fprintf(stderr, "usage: income_translator_child <home> <window>\n");
    return 2;
  }
  try {
    TLocalDSInfo info(argv[1]);
    ComPtr<IQueueStorageFactory> factory = velt::testing::StorageFactory();
    ComPtr<IQueueStorage> storage =
        velt::testing::OpenOrCreateStorage(factory.get(), info.home(), velt::testing::kTestDSName);
    ComPtr<IMsgQueue> in = velt::testing::OpenOrCreateQueue(storage.get(), "InQueue");
    ComPtr<IMsgQueue> out = velt::testing::OpenOrCreateQueue(storage.get(), "OutQueue");
    TInterProcLock lock(std::string(argv[1]) + "/Locks", "InQueueList");
    TTranslatorLimits limits{std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                             std::chrono::milliseconds(100)};
    limits.delivered_window = std::strtoul(argv[2], nullptr, 10);
    TIncomeTranslator translator(info, in.get(), out.get(), storage.get(), lock, {}, limits);
    for (;;) pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "income_translator_child: %s\n", e.what());
    return 1;
  }
}
