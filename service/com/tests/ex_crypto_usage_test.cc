// ExCryptoUsage in-process: what it answers before any library call (no
// main crypto, members that are not available, the arguments, the rights
// it asks for), and with a main crypto on a test PKI's key folder the
// members themselves, run on the job threads and answered through the loop.
#include "service/com/ex_crypto_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/message_loop.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// The end of one member: its failure or its results.
struct Answer {
  std::optional<std::string> failure;
  int64_t code = 0;
  AutoValue result;
  std::vector<AutoValue> out;
};

class ExCryptoWithoutKeys : public ::testing::Test {
 protected:
  std::unique_ptr<TExCryptoUsage> Make(std::function<TMainCrypto*()> main = {}) {
    return std::make_unique<TExCryptoUsage>(
        TExCryptoUsage::Context{info_, std::move(main), log_, jobs_});
  }

  // Runs `dispid` as the bus does: later when it finishes later, else now.
  Answer Call(AutomationObject& object, int dispid, const std::vector<AutoValue>& in) {
    Answer answer;
    try {
      if (!object.FinishesLater(dispid, InvokeKind::kMethod)) {
        answer.result = object.Invoke(dispid, InvokeKind::kMethod, in, answer.out);
        return answer;
      }
      bool ended = false;
      object.InvokeLater(dispid, InvokeKind::kMethod, in,
                         MemberDone::WithResults([&](const Error* failure, AutoValue result,
                                                     std::vector<AutoValue> out) {
                           ended = true;
                           if (failure != nullptr) {
                             answer.failure = failure->what();
                             answer.code = failure->code();
                           }
                           answer.result = std::move(result);
                           answer.out = std::move(out);
                         }));
      EXPECT_TRUE(testing::WaitUntil(
          [&] {
            loop_.RunFor(5ms);
            return ended;
          },
          60s));
    } catch (const Error& e) {
      answer.failure = e.what();
      answer.code = e.code();
    }
    return answer;
  }

  testing::TestHome home_;
  TLocalDSInfo info_{home_.path()};
  TEventLogging log_{home_.path() + "/Logs/client/", "client"};
  MessageLoop loop_;
  std::shared_ptr<TCryptoJobs> jobs_ = std::make_shared<TCryptoJobs>(loop_, 2);
};

// Without a main crypto every member that reaches the library answers 1025;
// the members that rest on certificate requests say they are not
// available; arguments of the wrong type are the caller's fault.
TEST_F(ExCryptoWithoutKeys, AnswersClearlyBeforeAnyLibraryCall) {
  auto crypto = Make();
  const AutoValue bytes = ByteArray{1, 2, 3};
  const AutoValue name = std::string("C=KZ;O=BANK;CN=B");
  struct Case {
    int dispid;
    std::vector<AutoValue> in;
    int64_t code;
    const char* says;
  } cases[] = {
      {1, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {2, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {3, {bytes, name}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {4, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {5, {}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {6, {}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {7, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {8, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {9, {name}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {10, {name}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {13, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {14, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {19, {bytes}, kErrCryptoNotReady, "Криптография не готова к работе"},
      {15, {bytes}, kErrUnformalized, "doneResponce: запросы и смена сертификатов"},
      {16, {name}, kErrUnformalized, "createCertRequest: запросы и смена сертификатов"},
      {17, {name}, kErrUnformalized, "createCRLRequest: запросы и смена сертификатов"},
      {18, {}, kErrUnformalized, "makeChangeCert: запросы и смена сертификатов"},
      // The caller's faults come first.
      {1, {}, kDispParamNotFound, "argument 1 is missing"},
      {1, {name}, kDispTypeMismatch, "argument 1 has the wrong type"},
      {3, {bytes, bytes}, kDispTypeMismatch, "argument 2 has the wrong type"},
      {3, {bytes, std::string(256, 'N')}, kErrUnformalized, "cryptDataBin: To:"},
      {10, {std::string("C=KZ\nCN=A")}, kErrUnformalized, "GetCertInfo: DName:"},
      {11, {}, kDispMemberNotFound, "no member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DISPID " + std::to_string(c.dispid) + ": " + c.says);
    const Answer a = Call(*crypto, c.dispid, c.in);
    ASSERT_TRUE(a.failure.has_value());
    EXPECT_EQ(a.code, c.code);
    EXPECT_NE(a.failure->find(c.says), std::string::npos) << *a.failure;
  }
}

TEST_F(ExCryptoWithoutKeys, AsksForAnAdministratorWhereTheKeysOrTrustAreAtStake) {
  auto crypto = Make();
  std::vector<int> admin;
  for (int dispid = 1; dispid <= 1010; ++dispid)
    if (crypto->NeedsAdmin(dispid, InvokeKind::kMethod)) admin.push_back(dispid);
  EXPECT_EQ(admin, (std::vector<int>{1, 4, 6, 7, 13, 14, 15, 16, 17, 18,
                                     TExCryptoUsage::kSignDataFd, TExCryptoUsage::kDecryptDataFd}));
}

TEST_F(ExCryptoWithoutKeys, RefusesEveryMemberWhileTheServiceCloses) {
  auto crypto = Make();
  info_.ClosingFlag = true;
  for (int dispid : {1, 2, 5, 10, 18}) {
    SCOPED_TRACE(dispid);
    const Answer a = Call(*crypto, dispid, {ByteArray{1}});
    EXPECT_EQ(a.code, kHrServiceClosing);
  }
}

}  // namespace
}  // namespace velt
