// The parts of the crypto objects that need no keys: the verification
// report, the names they take, the lookup results built from the library's
// records or by a client, and the job threads the library calls run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/message_loop.h"
#include "service/com/crypto_jobs.h"
#include "service/com/crypto_lookup_objects.h"
#include "service/com/crypto_texts.h"
#include "service/config/service_errors.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// Signer names as certificates may carry them: the report stays XML and
// gives each back as it was.
TEST(AVerificationReport, IsWellFormedWhateverTheNamesHold) {
  struct Case {
    const char* signer;
    const char* why;
  } cases[] = {
      {"C=KZ;O=BANK;CN=A", "a plain name"},
      {"C=KZ;O=\"Quote\" Ltd;CN=A", "double quotes end an attribute"},
      {"C=KZ;O=Smith & Sons;CN=A", "a bare & starts a reference"},
      {"C=KZ;O=<script>;CN=A", "< opens a tag"},
      {"C=KZ;O=it's;CN=A", "an apostrophe"},
      {"C=KZ;O=ТОО \"Ромашка\" & Ко;CN=Иванов", "Cyrillic with quotes and &"},
      {"C=KZ;O=a\tb\r\nc;CN=A", "tab and line ends survive as references"},
  };
  std::vector<TSignerInfo> signers;
  for (const Case& c : cases) signers.push_back({c.signer, "20260101120000Z", 0, ""});
  signers.push_back(
      {"C=KZ;O=X;CN=Y", "20260101120000Z", 341, "Ошибка \"проверки\" <подписи> & CRL"});
  const std::string report = VerificationReport(signers);
  EXPECT_EQ(report.substr(0, 16), "<verifyresult>\r\n");
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_string(report.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << " at " << parsed.offset << ":\n" << report;
  std::vector<pugi::xml_node> lines;
  for (pugi::xml_node n : doc.child("verifyresult").children("sign")) lines.push_back(n);
  ASSERT_EQ(lines.size(), signers.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    EXPECT_STREQ(lines[i].attribute("signer").value(), cases[i].signer);
    EXPECT_STREQ(lines[i].attribute("result").value(), "0");
  }
  const pugi::xml_node last = lines.back();
  EXPECT_STREQ(last.attribute("time").value(), "20260101120000Z");
  EXPECT_STREQ(last.attribute("result").value(), "341");
  // The library's UTF-8 text as it is: plain bytes, not widened byte by byte.
  EXPECT_STREQ(last.attribute("ErrStr").value(), "Ошибка \"проверки\" <подписи> & CRL");
}

TEST(AVerificationReport, ReplacesWhatXmlCannotCarry) {
  const std::vector<TSignerInfo> signers = {
      {std::string("CN=\x01\x1F", 5), "", 0, ""},  // control characters
      {"CN=\xC3\x28 \xFF", "", 0, ""},             // bytes that are not UTF-8
  };
  const std::string report = VerificationReport(signers);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(report.c_str())) << report;
  auto sign = doc.child("verifyresult").child("sign");
  EXPECT_STREQ(sign.attribute("signer").value(), "CN=\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_STREQ(sign.next_sibling("sign").attribute("signer").value(),
               "CN=\xEF\xBF\xBD( \xEF\xBF\xBD");
}

TEST(AVerificationReport, OfNoSignerIsTheTwoTags) {
  EXPECT_EQ(VerificationReport({}), "<verifyresult>\r\n</verifyresult>");
}

// A name goes to the library in a field of 256 bytes with its terminator.
TEST(ACryptoName, FitsItsFieldWithTheTerminator) {
  const std::string cyrillic_127 = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "Ж";  // 254 bytes
    return s;
  }();
  struct Case {
    std::string name;
    bool accepted;
    const char* why;
  } cases[] = {
      {"C=KZ;O=BANK;CN=A", true, "a plain name"},
      {std::string(255, 'N'), true, "255 bytes and the terminator fill the field"},
      {std::string(256, 'N'), false, "the terminator would not fit"},
      {std::string(10000, 'N'), false, "far too long"},
      {cyrillic_127, true, "127 Cyrillic letters are 254 bytes"},
      {cyrillic_127 + "Ж", false, "128 Cyrillic letters are 256 bytes"},
      {std::string("C=KZ\0;CN=A", 10), false, "a NUL would cut the name"},
      {"C=KZ;\nCN=A", false, "a control character"},
      {"C=KZ;CN=\xFF", false, "not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.accepted) {
      EXPECT_EQ(CryptoName("cryptDataBin", "To", c.name), c.name);
      continue;
    }
    try {
      CryptoName("cryptDataBin", "To", c.name);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kErrUnformalized);
      EXPECT_EQ(std::string(e.what()).rfind("cryptDataBin: To: ", 0), 0u) << e.what();
    }
  }
}

class LookupResults : public ::testing::Test {
 protected:
  testing::TestHome home_;
  TLocalDSInfo info_{home_.path()};
};

// A record whose texts fill their fields without a terminator, and whose
// body length says more than its array holds.
TEST_F(LookupResults, StayWithinTheRecordsFields) {
  CertInfoRecord cert{};
  std::memset(cert.subject, 'S', sizeof cert.subject);
  std::memset(cert.issuer, 'I', sizeof cert.issuer);
  std::memset(cert.body, 0x30, sizeof cert.body);
  cert.body_length = 100000;
  TExCertInfo c(info_, cert, "0A1B");
  EXPECT_EQ(c.Name(), std::string(sizeof cert.subject, 'S'));
  EXPECT_EQ(c.sernum(), "0A1B");
  EXPECT_EQ(c.GetBody().size(), sizeof cert.body);

  CrlInfoRecord crl{};
  std::memset(crl.this_update, '1', sizeof crl.this_update);
  std::memset(crl.next_update, '2', sizeof crl.next_update);
  std::memset(crl.alternative_name, 'A', sizeof crl.alternative_name);
  crl.number = 7;
  TExCRLInfo l(info_, crl, {1, 2, 3});
  EXPECT_EQ(l.Name(), std::string(sizeof crl.alternative_name, 'A'));
  EXPECT_EQ(l.valid_from(), std::string(16, '1'));
  EXPECT_EQ(l.valid_for(), std::string(16, '2'));
  EXPECT_EQ(l.number(), 7);
  EXPECT_EQ(l.GetBody(), (ByteArray{1, 2, 3}));
}

// Objects a client creates itself answer empty values through every member.
TEST_F(LookupResults, MadeByAClientAnswerEmptyValues) {
  TExCertInfo cert(info_);
  TExCRLInfo crl(info_);
  struct Case {
    AutomationObject* object;
    int dispid;
    InvokeKind kind;
    AutoValue want;
    const char* why;
  } cases[] = {
      {&cert, 201, InvokeKind::kPropertyGet, std::string(), "ICertInfo.Name"},
      {&cert, 202, InvokeKind::kPropertyGet, std::string(), "ICertInfo.sernum"},
      {&crl, 201, InvokeKind::kPropertyGet, std::string(), "ICRLInfo.Name"},
      {&crl, 202, InvokeKind::kPropertyGet, int32_t{0}, "ICRLInfo.number"},
      {&crl, 203, InvokeKind::kPropertyGet, std::string(), "ICRLInfo.valid_from"},
      {&crl, 204, InvokeKind::kPropertyGet, std::string(), "ICRLInfo.valid_for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<AutoValue> out;
    EXPECT_EQ(c.object->Invoke(c.dispid, c.kind, {}, out), c.want);
    EXPECT_TRUE(out.empty());
  }
  // GetBody: no array.
  for (auto [object, dispid] : {std::pair<AutomationObject*, int>{&cert, 203}, {&crl, 205}}) {
    std::vector<AutoValue> out;
    EXPECT_EQ(object->Invoke(dispid, InvokeKind::kMethod, {}, out), AutoValue());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], AutoValue());
  }
  // While the service closes the getters still answer; GetBody does not.
  info_.ClosingFlag = true;
  std::vector<AutoValue> out;
  EXPECT_EQ(cert.Invoke(201, InvokeKind::kPropertyGet, {}, out), AutoValue(std::string()));
  try {
    cert.Invoke(203, InvokeKind::kMethod, {}, out);
    ADD_FAILURE() << "GetBody while closing";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kHrServiceClosing);
  }
}

// The work runs off the calling thread, its end back on the loop's with
// what the work threw.
TEST(CryptoJobs, RunWorkOffTheLoopAndEndOnIt) {
  MessageLoop loop;
  const std::thread::id main = std::this_thread::get_id();
  std::atomic<int> worked{0};
  std::vector<std::string> ends;
  {
    TCryptoJobs jobs(loop, 2);
    for (int i = 0; i < 4; ++i)
      jobs.Run(
          [&, i] {
            EXPECT_NE(std::this_thread::get_id(), main);
            ++worked;
            if (i == 3) throw Error(330, "not signed");
          },
          [&, i](std::exception_ptr failure) {
            EXPECT_EQ(std::this_thread::get_id(), main);
            ends.push_back(std::to_string(i) + (failure ? " failed" : " done"));
          });
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          loop.RunFor(10ms);
          return ends.size() == 4;
        },
        10s));
  }
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"0 done", "1 done", "2 done", "3 failed"}));
}

}  // namespace
}  // namespace velt
