// ExCryptoUsage in-process: what it answers before any library call (no
// main crypto, members that are not available, the arguments, the rights
// it asks for), and with a main crypto on a test PKI's key folder the
// members themselves, run on the job threads and answered through the loop.
#include "service/com/ex_crypto_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "service/com/crypto_lookup_objects.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"
#include "testing/crypto_world.h"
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

// Two participants' main crypto in one process (containers of their own
// names), each with its crypto object.
class ExCryptoWithKeys : public ExCryptoWithoutKeys {
 protected:
  static const testing::CryptoWorld& World() {
    static const auto* world = [] {
      testing::CryptoWorld::Options o;
      o.distinct_containers = true;
      return new testing::CryptoWorld(o);
    }();
    return *world;
  }
  static std::unique_ptr<TMainCrypto> Start(const std::string& who, const std::string& logs) {
    TMainCrypto::Options o;
    o.keys_path = World().KeyFolder(who);
    o.container_name = World().ContainerName(who);
    o.log_directory = logs + "/";
    auto main = std::make_unique<TMainCrypto>(std::move(o));
    main->CertificateCheck();
    return main;
  }
  static std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
  static const ByteArray& BytesOf(const AutoValue& v) { return std::get<ByteArray>(v); }

  // The objects go before the main crypto they use.
  void TearDown() override {
    a_.reset();
    b_.reset();
    jobs_.reset();
  }

  testing::TempDir logs_;
  std::unique_ptr<TMainCrypto> main_a_ = Start("CLIENT_A", logs_ / "a");
  std::unique_ptr<TMainCrypto> main_b_ = Start("CLIENT_B", logs_ / "b");
  std::unique_ptr<TExCryptoUsage> a_ = Make([this] { return main_a_.get(); });
  std::unique_ptr<TExCryptoUsage> b_ = Make([this] { return main_b_.get(); });
};

TEST_F(ExCryptoWithKeys, SignsForAnotherToVerifyAndEncryptsForAnotherToDecrypt) {
  const ByteArray order = Bytes("<order amount=\"100\"/>");
  Answer s = Call(*a_, 1, {order});
  ASSERT_FALSE(s.failure) << *s.failure;
  ASSERT_EQ(s.out.size(), 1u);
  Answer v = Call(*b_, 2, {s.out[0]});
  ASSERT_FALSE(v.failure) << *v.failure;
  ASSERT_EQ(v.out.size(), 2u);
  EXPECT_EQ(BytesOf(v.out[0]), order);
  const std::string report = std::get<std::string>(v.out[1]);
  EXPECT_EQ(report.rfind("<verifyresult>\r\n<sign signer=\"" +
                             testing::CryptoWorld::Name("CLIENT_A") + "\" time=\"",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("\" result=\"0\" ErrStr=\"\" />\r\n</verifyresult>"), std::string::npos)
      << report;
  Answer alg = Call(*b_, 19, {s.out[0]});
  ASSERT_FALSE(alg.failure) << *alg.failure;
  EXPECT_EQ(alg.result, AutoValue(std::string(kSignatureKeyOid)));

  Answer e = Call(*a_, 3, {order, testing::CryptoWorld::Name("CLIENT_B")});
  ASSERT_FALSE(e.failure) << *e.failure;
  Answer d = Call(*b_, 4, {e.out[0]});
  ASSERT_FALSE(d.failure) << *d.failure;
  EXPECT_EQ(BytesOf(d.out[0]), order);
  // Not for A: A cannot open it.
  EXPECT_TRUE(Call(*a_, 4, {e.out[0]}).failure);
}

// The handshake between two objects: A's challenge, B's answer, A's check.
TEST_F(ExCryptoWithKeys, RunsTheHandshakeBetweenTwoObjects) {
  Answer challenge = Call(*a_, 6, {});
  ASSERT_FALSE(challenge.failure) << *challenge.failure;
  Answer answer = Call(*b_, 7, {challenge.out[0]});
  ASSERT_FALSE(answer.failure) << *answer.failure;
  EXPECT_FALSE(Call(*a_, 8, {answer.out[0]}).failure);
  ByteArray damaged = BytesOf(answer.out[0]);
  damaged[damaged.size() / 2] ^= 0x10;
  EXPECT_TRUE(Call(*a_, 8, {damaged}).failure);
}

// Lookups answer what veltca made; a name nobody holds answers no object.
TEST_F(ExCryptoWithKeys, LooksUpCertificatesAndTheCrlAsVeltcaMadeThem) {
  Answer c = Call(*a_, 10, {testing::CryptoWorld::Name("CLIENT_B")});
  ASSERT_FALSE(c.failure) << *c.failure;
  ASSERT_EQ(c.out.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<ObjectRef>(c.out[0]));
  auto* sign = dynamic_cast<TExCertInfo*>(std::get<ObjectRef>(c.out[0]).get());
  ASSERT_TRUE(sign);
  // veltca's two certificates of a participant carry the one key algorithm
  // of the signature: the lookup by that algorithm finds one of them, the
  // lookup by the key-exchange algorithm none (no object).
  const ByteArray body = sign->GetBody();
  EXPECT_TRUE(body == World().Der("CLIENT_B.cer") || body == World().Der("CLIENT_B.kx.cer"));
  EXPECT_EQ(c.out[1], AutoValue());
  EXPECT_EQ(sign->Name(), "C=KZ; O=BANK; CN=CLIENT_B");  // as the certificate gives it
  EXPECT_FALSE(sign->sernum().empty());
  EXPECT_EQ(sign->sernum().find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // The CRL of an issuer, under the issuer's name as certificates give it.
  Answer l = Call(*a_, 9, {std::string("C=KZ; O=BANK; CN=ROOT")});
  ASSERT_FALSE(l.failure) << *l.failure;
  ASSERT_TRUE(std::holds_alternative<ObjectRef>(l.out.at(0)));
  auto* crl = dynamic_cast<TExCRLInfo*>(std::get<ObjectRef>(l.out.at(0)).get());
  ASSERT_TRUE(crl);
  EXPECT_EQ(crl->GetBody(), World().Der("root.crl"));
  EXPECT_EQ(crl->number(), 1);
  EXPECT_EQ(crl->valid_from().size(), 15u) << crl->valid_from();

  Answer none = Call(*a_, 10, {testing::CryptoWorld::Name("STRANGER")});
  if (!none.failure) {
    EXPECT_EQ(none.out, (std::vector<AutoValue>{AutoValue(), AutoValue()}));
  }
  Answer owner = Call(*a_, 5, {});
  ASSERT_FALSE(owner.failure) << *owner.failure;
  EXPECT_EQ(owner.out.at(0), AutoValue(testing::CryptoWorld::Name("CLIENT_A")));
}

// One member at a time per object; an object released while its member
// runs lets it end.
TEST_F(ExCryptoWithKeys, RunsOneMemberAtATimeAndMayGoWhileOneRuns) {
  bool first_ended = false;
  a_->InvokeLater(1, InvokeKind::kMethod, {ByteArray(1 << 20, 7)}, [&](const Error* failure) {
    EXPECT_EQ(failure, nullptr);
    first_ended = true;
  });
  const Answer second = Call(*a_, 2, {ByteArray{1}});
  ASSERT_TRUE(second.failure);
  EXPECT_NE(second.failure->find("занят"), std::string::npos) << *second.failure;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        loop_.RunFor(5ms);
        return first_ended;
      },
      60s));
  // Released with a member running: the answer still comes.
  bool ended = false;
  b_->InvokeLater(1, InvokeKind::kMethod, {ByteArray(1 << 20, 7)},
                  [&](const Error*) { ended = true; });
  b_.reset();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        loop_.RunFor(5ms);
        return ended;
      },
      60s));
}

// The input of a running member counts among its client's held bytes: one
// past the bound is refused, and the count falls back when the member ends.
TEST_F(ExCryptoWithKeys, CountsTheInputAmongTheClientsHeldBytes) {
  auto held = std::make_shared<HeldBytes>(1000);
  a_->SetHeldBytes(held);
  const Answer refused = Call(*a_, 1, {ByteArray(1001, 1)});
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.code, E_OUTOFMEMORY);
  EXPECT_EQ(held->held(), 0u);
  bool ended = false;
  a_->InvokeLater(1, InvokeKind::kMethod, {ByteArray(600, 1)}, [&](const Error* failure) {
    EXPECT_EQ(failure, nullptr);
    ended = true;
  });
  EXPECT_EQ(held->held(), 600u);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        loop_.RunFor(5ms);
        return ended;
      },
      60s));
  EXPECT_EQ(held->held(), 0u);
}

// Crypto failures of the members that convert them are written to the
// client log with their number; what is not a signed message is 330.
TEST_F(ExCryptoWithKeys, ReportsCryptoFailuresWithTheLibrarysNumber) {
  struct Case {
    int dispid;
    std::vector<AutoValue> in;
    const char* says;
  } cases[] = {
      {2, {Bytes("not signed")}, "(330)"},
      {2, {ByteArray{}}, "("},
      {19, {Bytes("not signed")}, "(330)"},
      {3, {Bytes("x"), testing::CryptoWorld::Name("STRANGER")}, "("},
      {4, {Bytes("not enveloped")}, "("},
      {1, {ByteArray{}}, "("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispid);
    const Answer a = Call(*a_, c.dispid, c.in);
    ASSERT_TRUE(a.failure);
    EXPECT_NE(a.failure->find(c.says), std::string::npos) << *a.failure;
  }
  // Nothing was lost on the way: the object still signs.
  EXPECT_FALSE(Call(*a_, 1, {ByteArray{1}}).failure);
  // The members that convert crypto failures wrote them down.
  std::string client_log;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() + "/Logs/client"))
    client_log += ReadFile(entry.path().string());
  EXPECT_NE(client_log.find("Ошибка (330) Не подписаные данные."), std::string::npos) << client_log;
}

}  // namespace
}  // namespace velt
