// What both translators share: with the default (second-long) waits, a stop
// ends the thread at once instead of after its wait, and says so in the log.
#include <chrono>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "service/translators/income_translator.h"
#include "service/translators/outgoing_translator.h"
#include "service/translators/tests/translator_test_support.h"

namespace velt {
namespace {

using ::testing::HasSubstr;
using testing::WaitUntil;

enum class Kind { kIncome, kOutgoing };

struct StopCase {
  const char* name;
  Kind kind;
  const char* idle_line;  // logged once the first round is over
};

class ATranslator : public testing::TranslatorTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Starts the translator of `kind` with the default limits.
  std::unique_ptr<TTranslator> Start(Kind kind) {
    if (kind == Kind::kIncome) {
      return std::make_unique<TIncomeTranslator>(info_, in_queue_.get(), out_queue_.get(),
                                                 storage_.get(), in_queue_list_, TNoteSigner{},
                                                 TTranslatorLimits{});
    }
    return std::make_unique<TOutgoingTranslator>(info_, out_queue_.get(), factory_.get(),
                                                 TTranslatorLimits{});
  }
};

TEST_P(ATranslator, StopsPromptlyAndSaysSo) {
  const StopCase& c = GetParam();
  // The income translator's round moves a message; the outgoing one's finds none.
  Put(in_queue_.get(), {.id = "ONE-1"});
  std::unique_ptr<TTranslator> translator = Start(c.kind);
  auto log = [&] { return testing::ReadAllFiles(translator->log_directory()); };
  // Idle after its first round.
  ASSERT_TRUE(WaitUntil([&] { return log().find(c.idle_line) != std::string::npos; }));
  auto started = std::chrono::steady_clock::now();
  translator->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_FALSE(translator->running());
  EXPECT_THAT(log(), HasSubstr(" Завершение ...\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Each, ATranslator,
    ::testing::Values(StopCase{"Income", Kind::kIncome, " Удалено сообщение ONE-1"},
                      StopCase{"Outgoing", Kind::kOutgoing, " Количество входящих очередей"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velt
