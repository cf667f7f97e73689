/*
 * Exercises the file-backed directory end to end: a TLDC client talks through an in-memory TMEM
 * carrier to a TLDS server whose entries are files named from their distinguished names under a
 * temporary folder. The ADirectory fixture binds one client to that folder in SetUp, so each of
 * its tests starts bound with an empty store. Helpers build raw BER requests and filters with
 * der::Writer. Other tests drive TLDS::ProcessRequest directly and take queued answers with
 * TakeResponse, check size limits with entry files written straight to disk, replay a power cut
 * through a fault-injecting file system, and run two forked writers against one store.
 */
#include "certkit/directory/tlds.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "certkit/directory/ber.h"
#include "certkit/directory/entry_file.h"
#include "certkit/directory/ldap_filter.h"
#include "certkit/directory/ldap_result.h"
#include "certkit/directory/mem_carrier.h"
#include "certkit/directory/tldc.h"
#include "platform/files.h"
#include "testing/fault_injection.h"
#include "testing/temp_dir.h"

namespace velt::certkit::ldap {
namespace {

using velt::testing::TempDir;

// One LDAPMessage { id, [tag] content }.
std::vector<uint8_t> Message(uint32_t id, uint8_t tag, const std::vector<uint8_t>& content) {
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& m) {
    // The id is written as an INTEGER and the caller's tag and content become the operation, so
    // any request body can be framed, including the malformed ones the server tests need.
    m.AddUnsigned(id);
    m.Add(tag, content);
  });
  return w.Take();
}

// Builds an add of the given name with an empty attribute list, always as message id 2; the
// unbound server test uses it to show an add is refused before a bind.
std::vector<uint8_t> AddRequest(const std::string& name) {
  der::Writer w;
  w.Add(der::kOctetString, Bytes(name));
  w.AddNested(der::kSequence, [](der::Writer&) {});
  return Message(2, 0x68, w.Take());
}

// The result code of a single-response answer.
int ResultOf(const std::vector<uint8_t>& response) {
  // Walks SEQUENCE { id, operation } and reads the first ENUMERATED inside the operation; only a
  // one-octet code is accepted, and its byte is returned as the int.
  auto r = BerReader(response);
  auto m = r.Enter(der::kSequence);
  EXPECT_TRUE(m);
  EXPECT_TRUE(m->ReadUnsigned());
  const auto op = m->ReadAny();
  EXPECT_TRUE(op);
  auto res = BerReader(op->content);
  const auto code = res.Read(der::kEnumerated);
  EXPECT_TRUE(code && code->size() == 1);
  return (*code)[0];
}

// Encodes a type and a value under the given tag; the same shape serves equality, approx,
// greater-or-equal and less-or-equal filters, which differ only in that tag.
std::vector<uint8_t> Equality(const std::string& type, const std::string& value, uint8_t tag) {
  der::Writer w;
  w.AddNested(tag, [&](der::Writer& f) {
    f.Add(der::kOctetString, Bytes(type));
    f.Add(der::kOctetString, Bytes(value));
  });
  return w.Take();
}

// Each test gets a fresh TempDir and a client whose TMEM carrier runs the server in memory; the
// store lives in the "store" subfolder and its entry files take the prefix "certs".
class ADirectory : public ::testing::Test {
 protected:
  // cBind's host argument is the store's folder and its port argument the file prefix, as the file
  // names checked below show; empty user and password send empty credentials.
  void SetUp() override { ASSERT_EQ(client_.cBind(root(), "certs", "", ""), 0); }

  std::string root() const { return dir_ / "store"; }

  // Names of the entries a search returns, and its final code in `code`.
  std::vector<std::string> Search(const std::string& base, Scope scope, int* code,
                                  std::span<const uint8_t> filter = {},
                                  const std::vector<std::string>& wanted = {"cn"}) {
    std::vector<std::string> names;
    // The start succeeds even for a missing base; that failure arrives later as the code after the
    // last entry.
    EXPECT_EQ(client_.cSearchStart(base, scope, filter, wanted), 0);
    // Only cn is filled per entry; the names come from cSearchNext's entry_name output, and the
    // loop stops at the first code other than kEntryFollows, which is the search's final result.
    std::vector<Attribute> attrs = {{"cn", {}}};
    std::string name;
    int rc;
    while ((rc = client_.cSearchNext(attrs, &name)) == kEntryFollows) names.push_back(name);
    *code = rc;
    return names;
  }

  // Builds two countries, two organisations under KZ and two desks under Bank, parents added
  // before children; each entry carries a userCertificate naming itself.
  void AddTree() {
    for (const char* n : {"C=KZ", "C=KZ;O=Bank", "C=KZ;O=Bank;CN=Desk 1", "C=KZ;O=Bank;CN=Desk 2",
                          "C=KZ;O=Shop", "C=RU"}) {
      ASSERT_EQ(client_.cAdd(n, {{"userCertificate", {"cert of " + std::string(n)}}}), 0) << n;
    }
  }

  // Declared before client_, so the folder is created before the client and removed after it.
  TempDir dir_;
  TLDC client_{std::make_unique<TMEM>()};
};

TEST_F(ADirectory, AddsReadsModifiesAndDeletesAnEntry) {
  // The supplied cn is not stored: the read below gets cn from the name's last part, "Desk 1".
  ASSERT_EQ(
      client_.cAdd("C=KZ;O=Bank;CN=Desk 1", {{"userCertificate", {"A", "B"}}, {"cn", {"ignored"}}}),
      0);
  // The file name joins the prefix and each value of the name with dots; the space in "Desk 1" is
  // stored as "#20".
  EXPECT_TRUE(FileExists(root() + "/certs.KZ.Bank.Desk#201"));

  // Attribute types match without regard to case, and timeCreate comes back although it was never
  // supplied.
  std::vector<Attribute> attrs = {{"cn", {}}, {"USERCERTIFICATE", {}}, {"timeCreate", {}}};
  // Lower-case keys and spaces around separators still name the same entry.
  ASSERT_EQ(client_.cRead("c=KZ; o=Bank; cn=Desk 1", attrs), 0);
  EXPECT_EQ(attrs[0].values, std::vector<std::string>{"Desk 1"});
  EXPECT_EQ(attrs[1].values, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(attrs[2].values.size(), 1u);
  // Only the length of the creation time is fixed, at 15 characters, since its value depends on
  // the clock.
  EXPECT_EQ(attrs[2].values[0].size(), 15u);

  // Changes apply in order: C is appended, A removed, crl created by the replace, and the replace
  // of cn has no effect because cn follows the name.
  ASSERT_EQ(client_.cModify("C=KZ;O=Bank;CN=Desk 1", {{Change::kAdd, {"userCertificate", {"C"}}},
                                                      {Change::kDelete, {"userCertificate", {"A"}}},
                                                      {Change::kReplace, {"crl", {"R"}}},
                                                      {Change::kReplace, {"cn", {"not mine"}}}}),
            0);
  attrs = {{"cn", {}}, {"userCertificate", {}}, {"crl", {}}};
  ASSERT_EQ(client_.cRead("C=KZ;O=Bank;CN=Desk 1", attrs), 0);
  EXPECT_EQ(attrs[0].values, std::vector<std::string>{"Desk 1"});
  // The remaining values keep their order, with the added one last.
  EXPECT_EQ(attrs[1].values, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(attrs[2].values, std::vector<std::string>{"R"});

  // A delete with no values removes the whole attribute, so crl reads back empty.
  ASSERT_EQ(client_.cModify("C=KZ;O=Bank;CN=Desk 1", {{Change::kDelete, {"crl", {}}}}), 0);
  ASSERT_EQ(client_.cRead("C=KZ;O=Bank;CN=Desk 1", attrs), 0);
  EXPECT_TRUE(attrs[2].values.empty());

  // After the delete, a read reports kNoEntry.
  EXPECT_EQ(client_.cDel("C=KZ;O=Bank;CN=Desk 1"), kSuccess);
  EXPECT_EQ(client_.cRead("C=KZ;O=Bank;CN=Desk 1", attrs), kNoEntry);
}

TEST_F(ADirectory, AnswersTheEdgeCasesWithTheirCodes) {
  AddTree();
  struct Case {
    const char* why;
    int code;
    int expected;
  };
  // The calls run while the array is built, in the listed order, since a braced list evaluates its
  // elements left to right; each row keeps the returned code beside the expected one.
  const Case cases[] = {
      {"adding an entry twice", client_.cAdd("C=KZ;O=Bank", {}), kEntryAlreadyExists},
      {"an organisational unit", client_.cAdd("C=KZ;OU=Dept", {}), kInvalidDnSyntax},
      {"an unknown key", client_.cAdd("C=KZ;XX=1", {}), kInvalidDnSyntax},
      {"modifying a missing entry", client_.cModify("C=KZ;O=None", {}), kNoSuchObject},
      {"deleting an entry with children", client_.cDel("C=KZ;O=Bank"), kAliasProblem},
      {"deleting a missing entry", client_.cDel("C=KZ;O=None"), kNoSuchObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.code, c.expected);
  }
  // The refused delete of C=KZ;O=Bank left its file in place.
  EXPECT_TRUE(FileExists(root() + "/certs.KZ.Bank"));
}

TEST_F(ADirectory, DeletingTwiceFindsNothingTheSecondTimeAndHidesTheKeptCopy) {
  AddTree();
  // A delete keeps a copy of the entry in a file with the "xerts" prefix beside the live files.
  ASSERT_EQ(client_.cDel("C=KZ;O=Shop"), kSuccess);
  EXPECT_EQ(client_.cDel("C=KZ;O=Shop"), kNoSuchObject);
  EXPECT_TRUE(FileExists(root() + "/xerts.KZ.Shop"));
  int code = -2;
  // The kept copy never appears in a search or a read, although it sits in the same folder.
  const auto names = Search("C=KZ", Scope::kSubtree, &code);
  EXPECT_EQ(code, kSuccess);
  EXPECT_EQ(std::count(names.begin(), names.end(), "C=KZ;O=Shop"), 0);
  std::vector<Attribute> attrs = {{"cn", {}}};
  EXPECT_EQ(client_.cRead("C=KZ;O=Shop", attrs), kNoEntry);

  // Added and deleted again: the newer copy replaces the older one.
  ASSERT_EQ(client_.cAdd("C=KZ;O=Shop", {{"mark", {"second"}}}), 0);
  ASSERT_EQ(client_.cDel("C=KZ;O=Shop"), kSuccess);
  // After the second delete the kept file decodes to the entry that carries mark, so the later
  // copy overwrote the earlier one.
  const auto kept = DecodeEntry(Bytes(ReadFile(root() + "/xerts.KZ.Shop")));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(FindAttribute(*kept, "mark"));
}

// A child's file begins with its parent's file name and a dot; an entry
// whose name only begins with the same letters is no child.
TEST_F(ADirectory, DeletesAnEntryWhoseNameIsThePrefixOfASibling) {
  AddTree();
  // The file name of Desk 10, certs.KZ.Bank.Desk#2010, begins with that of Desk 1 without the dot,
  // so a bare prefix test would count it as a child and refuse the delete.
  ASSERT_EQ(client_.cAdd("C=KZ;O=Bank;CN=Desk 10", {}), 0);
  EXPECT_EQ(client_.cDel("C=KZ;O=Bank;CN=Desk 1"), kSuccess);
  EXPECT_FALSE(FileExists(root() + "/certs.KZ.Bank.Desk#201"));
  EXPECT_TRUE(FileExists(root() + "/certs.KZ.Bank.Desk#2010"));
}

TEST_F(ADirectory, SearchesOneLevelAndTheSubtreeBelowABase) {
  AddTree();
  // -2 is a sentinel, so a code that was never set cannot pass as success.
  int code = -2;
  // One level lists only the direct children of C=KZ.
  EXPECT_EQ(Search("C=KZ", Scope::kOneLevel, &code),
            (std::vector<std::string>{"C=KZ;O=Bank", "C=KZ;O=Shop"}));
  EXPECT_EQ(code, kSuccess);
  // Subtree lists every entry below the base, but not the base itself.
  EXPECT_EQ(Search("C=KZ", Scope::kSubtree, &code),
            (std::vector<std::string>{"C=KZ;O=Bank", "C=KZ;O=Bank;CN=Desk 1",
                                      "C=KZ;O=Bank;CN=Desk 2", "C=KZ;O=Shop"}));
  // An empty base stands for the root, so one level lists the countries.
  EXPECT_EQ(Search("", Scope::kOneLevel, &code), (std::vector<std::string>{"C=KZ", "C=RU"}));
  // A base search finds the entry itself and reports its name in the compact form, without the
  // spaces.
  EXPECT_EQ(Search("C = KZ ; O = Bank ; CN = Desk 2", Scope::kBase, &code),
            std::vector<std::string>{"C=KZ;O=Bank;CN=Desk 2"});
  EXPECT_EQ(code, kSuccess);
}

TEST_F(ADirectory, AnswersSuccessForAnEmptyResultAndNoSuchObjectForAMissingBase) {
  AddTree();
  int code = -2;
  // C=RU exists but has no children, so an empty answer still ends in kSuccess; the same holds for
  // a leaf base and for a filter that matches nothing.
  EXPECT_TRUE(Search("C=RU", Scope::kOneLevel, &code).empty());
  EXPECT_EQ(code, kSuccess);
  EXPECT_TRUE(Search("C=KZ;O=Bank;CN=Desk 1", Scope::kSubtree, &code).empty());
  EXPECT_EQ(code, kSuccess);
  const auto no_match = Equality("cn", "nobody", kFilterEquality);
  EXPECT_TRUE(Search("C=KZ", Scope::kSubtree, &code, no_match).empty());
  EXPECT_EQ(code, kSuccess);

  // Only a base that does not exist gives kNoSuchObject, for subtree and base scopes alike.
  EXPECT_TRUE(Search("C=DE", Scope::kSubtree, &code).empty());
  EXPECT_EQ(code, kNoSuchObject);
  EXPECT_TRUE(Search("C=DE", Scope::kBase, &code).empty());
  EXPECT_EQ(code, kNoSuchObject);
}

TEST_F(ADirectory, EvaluatesFilters) {
  AddTree();
  // Only Desk 1 carries serial, so present and the ordering filters single it out.
  ASSERT_EQ(client_.cModify("C=KZ;O=Bank;CN=Desk 1", {{Change::kAdd, {"serial", {"0042"}}}}), 0);
  // A present filter is primitive: its content is the attribute type alone.
  const auto present = [](const std::string& type) {
    der::Writer w;
    w.Add(kFilterPresent, Bytes(type));
    return w.Take();
  };
  // Substrings encode the type and then a SEQUENCE of parts, each under the tag the caller gives
  // it.
  const auto substrings = [](const std::string& type,
                             std::vector<std::pair<uint8_t, std::string>> parts) {
    der::Writer w;
    w.AddNested(kFilterSubstrings, [&](der::Writer& f) {
      f.Add(der::kOctetString, Bytes(type));
      f.AddNested(der::kSequence, [&](der::Writer& s) {
        for (const auto& [tag, text] : parts) s.Add(tag, Bytes(text));
      });
    });
    return w.Take();
  };
  // Wraps already encoded filters under one constructed tag, as and, or and not need; AddRaw
  // copies each of them unchanged.
  const auto combine = [](uint8_t tag, std::vector<std::vector<uint8_t>> subs) {
    der::Writer w;
    w.AddNested(tag, [&](der::Writer& f) {
      for (const auto& s : subs) f.AddRaw(s);
    });
    return w.Take();
  };
  struct Case {
    const char* why;
    std::vector<uint8_t> filter;
    std::vector<std::string> names;
  };
  const std::vector<std::string> desks = {"C=KZ;O=Bank;CN=Desk 1", "C=KZ;O=Bank;CN=Desk 2"};
  // Every search runs over the subtree of C=KZ, so C=KZ itself never appears; Desk 1's serial 0042
  // is at least 0041, so greater-or-equal finds it and less-or-equal finds nothing, and not over
  // cn beginning with "Desk" leaves Bank and Shop.
  const Case cases[] = {
      {"equality", Equality("cn", "Desk 2", kFilterEquality), {"C=KZ;O=Bank;CN=Desk 2"}},
      {"equality is byte-exact", Equality("cn", "desk 2", kFilterEquality), {}},
      {"approx as equality", Equality("CN", "Bank", kFilterApprox), {"C=KZ;O=Bank"}},
      {"present", present("serial"), {"C=KZ;O=Bank;CN=Desk 1"}},
      {"substrings initial and any", substrings("cn", {{0x80, "De"}, {0x81, "sk"}}), desks},
      {"substrings final", substrings("cn", {{0x82, " 2"}}), {"C=KZ;O=Bank;CN=Desk 2"}},
      {"greater or equal",
       Equality("serial", "0041", kFilterGreaterOrEqual),
       {"C=KZ;O=Bank;CN=Desk 1"}},
      {"less or equal", Equality("serial", "0041", kFilterLessOrEqual), {}},
      {"and",
       combine(kFilterAnd, {present("cn"), Equality("cn", "Desk 1", kFilterEquality)}),
       {"C=KZ;O=Bank;CN=Desk 1"}},
      {"or",
       combine(kFilterOr, {Equality("cn", "Shop", kFilterEquality),
                           Equality("cn", "Desk 2", kFilterEquality)}),
       {"C=KZ;O=Bank;CN=Desk 2", "C=KZ;O=Shop"}},
      {"not",
       combine(kFilterNot, {substrings("cn", {{0x80, "Desk"}})}),
       {"C=KZ;O=Bank", "C=KZ;O=Shop"}},
      {"extensible match is not served", combine(0xA9, {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int code = -2;
    // Even the unserved extensible match ends in kSuccess; it just selects no entry.
    EXPECT_EQ(Search("C=KZ", Scope::kSubtree, &code, c.filter), c.names);
    EXPECT_EQ(code, kSuccess);
  }
}

TEST(ADirectoryServer, RefusesRequestsWhileUnboundAndMalformedRequests) {
  TempDir dir;
  // The server is built on the folder and prefix with no client; ProcessRequest queues answers
  // that TakeResponse hands out and pending counts.
  TLDS server(dir.path(), "certs");
  ASSERT_EQ(server.ProcessRequest(AddRequest("C=KZ")), 0);
  // Before a bind an add is answered with kOperationsError, and no file is written.
  EXPECT_EQ(ResultOf(*server.TakeResponse()), kOperationsError);
  EXPECT_FALSE(FileExists(dir / "certs.KZ"));

  // A message that cannot be parsed is refused through ProcessRequest's own return value and gets
  // no queued answer.
  EXPECT_EQ(server.ProcessRequest(std::vector<uint8_t>{0x30, 0x80, 0x02, 0x01, 0x01, 0, 0}),
            kOperationError);
  EXPECT_EQ(server.pending(), 0u);

  // A version 3 bind with an empty name and empty simple credentials succeeds, since this server
  // requires none.
  der::Writer bind;
  bind.AddUnsigned(3);
  bind.Add(der::kOctetString, {});
  bind.Add(0x80, {});
  ASSERT_EQ(server.ProcessRequest(Message(1, 0x60, bind.bytes())), 0);
  EXPECT_EQ(ResultOf(*server.TakeResponse()), kSuccess);
  ASSERT_EQ(server.ProcessRequest(Message(1, 0x60, bind.bytes())), 0);
  EXPECT_EQ(ResultOf(*server.TakeResponse()), kOperationsError);  // bound already

  struct Case {
    const char* why;
    std::vector<uint8_t> request;
    int code;
  };
  // A search body holding only its base lacks every later element.
  der::Writer search_short;
  search_short.Add(der::kOctetString, {});
  // A complete search body whose attribute list has 257 names, one more than the server takes.
  der::Writer many;
  many.Add(der::kOctetString, {});
  const uint8_t zero = 0;
  many.Add(der::kEnumerated, std::span<const uint8_t>(&zero, 1));
  many.Add(der::kEnumerated, std::span<const uint8_t>(&zero, 1));
  many.AddUnsigned(0);
  many.AddUnsigned(0);
  many.Add(der::kBoolean, std::span<const uint8_t>(&zero, 1));
  many.Add(kFilterPresent, Bytes("objectClass"));
  many.AddNested(der::kSequence, [](der::Writer& l) {
    for (int i = 0; i < 257; ++i) l.Add(der::kOctetString, Bytes("a" + std::to_string(i)));
  });
  // An extended request carries a name and a value; the second body omits the value.
  der::Writer ext_ok;
  ext_ok.Add(0x80, Bytes("1.2.3"));
  ext_ok.Add(0x81, Bytes("v"));
  der::Writer ext_bad;
  ext_bad.Add(0x80, Bytes("1.2.3"));
  const Case cases[] = {
      {"a search without its elements", Message(2, 0x63, search_short.bytes()), kProtocolError},
      {"more than 256 attributes asked", Message(2, 0x63, many.bytes()), kSizeLimitExceeded},
      {"an add without attribute list", Message(2, 0x68, search_short.bytes()), kProtocolError},
      {"an extended request with its value", Message(2, 0x77, ext_ok.bytes()), kSuccess},
      {"an extended request without value", Message(2, 0x77, ext_bad.bytes()), kProtocolError},
      {"a compare request", Message(2, 0x6E, {}), kOperationsError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each of these requests yields exactly one answer, so the queue holds one entry before it is
    // taken.
    ASSERT_EQ(server.ProcessRequest(c.request), 0);
    ASSERT_EQ(server.pending(), 1u);
    EXPECT_EQ(ResultOf(*server.TakeResponse()), c.code);
  }
  // Unbind and abandon get no response.
  ASSERT_EQ(server.ProcessRequest(Message(3, 0x50, {0x01})), 0);
  EXPECT_EQ(server.pending(), 0u);
  ASSERT_EQ(server.ProcessRequest(Message(3, 0x42, {})), 0);
  EXPECT_EQ(server.pending(), 0u);
  // By the end of these two requests the server no longer counts itself bound.
  EXPECT_FALSE(server.bound());
}

TEST(ADirectoryServerWithCredentials, BindsOnlyWithThem) {
  TempDir dir;
  TLDS server(dir.path(), "certs");
  // With credentials required, a bind must carry exactly this text in its simple field.
  server.RequireCredentials("operator:s3cret");
  const auto bind = [&](const std::string& credentials) {
    der::Writer w;
    w.AddUnsigned(3);
    w.Add(der::kOctetString, {});
    w.Add(0x80, Bytes(credentials));
    EXPECT_EQ(server.ProcessRequest(Message(1, 0x60, w.bytes())), 0);
    return ResultOf(*server.TakeResponse());
  };
  // A shorter text, a trailing space, a change of case and an empty text all fail, so the whole
  // text is compared byte for byte.
  for (const char* wrong : {"", "operator:s3cre", "operator:s3cret ", "operator:S3cret"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(bind(wrong), kInvalidCredentials);
    EXPECT_FALSE(server.bound());
  }
  EXPECT_EQ(bind("operator:s3cret"), kSuccess);
  EXPECT_TRUE(server.bound());
}

TEST_F(ADirectory, DescribesEachRequestInOneLogLineWithOutsideTextEscaped) {
  std::vector<std::pair<std::string, int>> lines;
  // The raw pointer stays usable after ownership moves into the client, so the test can reach the
  // server behind the carrier.
  auto* carrier = new TMEM();
  TLDC client{std::unique_ptr<Carrier>(carrier)};
  ASSERT_EQ(client.cBind(root(), "certs", "", ""), 0);
  // The log is set after the bind, so the bind itself writes no line.
  carrier->server()->set_log(
      [&](const std::string& line, int level) { lines.emplace_back(line, level); });
  ASSERT_EQ(client.cAdd("C=KZ", {{"mail", {"m"}}, {"crl", {"c"}}}), 0);
  ASSERT_EQ(
      client.cModify("C=KZ", {{Change::kAdd, {"mail", {"n"}}}, {Change::kReplace, {"crl", {"d"}}}}),
      0);
  ASSERT_EQ(client.cSearchStart("C=KZ", Scope::kOneLevel, {}, {"cn", "mail"}), 0);
  std::vector<Attribute> none;
  // C=KZ has no children, so the first cSearchNext already returns the final kSuccess.
  ASSERT_EQ(client.cSearchNext(none), kSuccess);
  ASSERT_EQ(client.cDel("C=KZ;O=a\nb\"c"), kNoSuchObject);
  // Each line gives the operation's tag in decimal, 104 for the add's 0x68, and its result; the
  // failed delete is logged at a different level than the successes, and the newline and quote in
  // its name are written as \x0A and \x22.
  const std::vector<std::pair<std::string, int>> expected = {
      {"TLDS::Request:Oper = 104, err =  success:[DN=\"C=KZ\",attr={mail;crl}]", 12},
      {"TLDS::Request:Oper = 102, err =  success:[DN=\"C=KZ\",attr={ADD:mail;DEL:crl}]", 12},
      {"TLDS::Request:Oper = 99, err =  success:[DN=\"C=KZ\",scope=1,filter=0,attr={cn;mail}]", 12},
      {"TLDS::Request:Oper = 74, err =  noSuchObject:[DN=\"C=KZ;O=a\\x0Ab\\x22c\"]", 10},
  };
  EXPECT_EQ(lines, expected);
}

// Established clients send four-octet lengths even for short elements;
// BER allows them, so the server reads them as the short form.
TEST(ADirectoryServer, AcceptsRequestsWithLongFormLengths) {
  TempDir dir;
  TLDS server(dir.path(), "certs");
  // SEQUENCE { 1, [APPLICATION 0] { 3, "", [0] "" } }, every length in
  // four octets.
  const std::vector<uint8_t> bind = {
      0x30, 0x84, 0,    0,    0,    0x1C, 0x02, 0x84, 0, 0, 0, 1,    0x01, 0x60, 0x84, 0, 0,
      0,    0x0F, 0x02, 0x01, 0x03, 0x04, 0x84, 0,    0, 0, 0, 0x80, 0x84, 0,    0,    0, 0};
  // The bind succeeds on a server without credentials, so every four-octet length was read as its
  // short value.
  ASSERT_EQ(server.ProcessRequest(bind), 0);
  ASSERT_EQ(server.pending(), 1u);
  EXPECT_EQ(ResultOf(*server.TakeResponse()), kSuccess);
  EXPECT_TRUE(server.bound());
}

// Entry files laid out directly, as many as a test needs, without the
// syncs of the server's writes.
void WriteEntries(const std::string& root, int count, size_t value_size = 1) {
  MakeDirectories(root);
  // Writes the encoded entry straight to its file, with no sync and no rename.
  const auto write = [](const std::string& path, const Entry& e) {
    const auto bytes = EncodeEntry(e);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  // Children are named n0 up to n(count-1), each with a blob of value_size 'v' bytes; a later call
  // with a larger count rewrites the same files and adds more.
  for (int i = 0; i < count; ++i) {
    write(root + "/certs.KZ.n" + std::to_string(i),
          {{"cn", {"n" + std::to_string(i)}}, {"blob", {std::string(value_size, 'v')}}});
  }
  // The parent certs.KZ is written too, so a one-level search under C=KZ has a base.
  write(root + "/certs.KZ", {{"cn", {"KZ"}}});
}

TEST_F(ADirectory, RefusesAnAnswerOfMoreThanTheQueueHoldsInsteadOfCuttingIt) {
  // kMaxResponses - 1 entries is the most one answer may carry, so this search returns them all.
  WriteEntries(root(), static_cast<int>(TLDS::kMaxResponses) - 1);
  int code = -2;
  EXPECT_EQ(Search("C=KZ", Scope::kOneLevel, &code).size(), TLDS::kMaxResponses - 1);
  EXPECT_EQ(code, kSuccess);

  // With one entry more the search returns none at all and ends in kSizeLimitExceeded, rather than
  // a shortened list.
  WriteEntries(root(), static_cast<int>(TLDS::kMaxResponses));
  EXPECT_TRUE(Search("C=KZ", Scope::kOneLevel, &code).empty());
  EXPECT_EQ(code, kSizeLimitExceeded);
}

TEST_F(ADirectory, RefusesAnEntryLargerThanOneResponseInsteadOfCuttingIt) {
  // A file just under the limit whose answer, with the entry's name and
  // the message's headers, is just over it.
  WriteEntries(root(), 1, kMaxMessageSize - 40);
  // The file itself fits the message limit, so it is read; only its answer would overflow.
  ASSERT_LE(ReadFile(root() + "/certs.KZ.n0").size(), kMaxMessageSize);
  int code = -2;
  // Asking for cn alone leaves the blob out, so the answer is small and the entry is returned.
  EXPECT_EQ(Search("C=KZ", Scope::kOneLevel, &code, {}, {"cn"}).size(), 1u);
  EXPECT_EQ(code, kSuccess);
  // An empty attribute list asks for all attributes, which brings in the blob and overflows one
  // message.
  EXPECT_TRUE(Search("C=KZ", Scope::kOneLevel, &code, {}, {}).empty());
  EXPECT_EQ(code, kAdminLimitExceeded);

  // A file larger than any answer is not even read.
  WriteEntries(root(), 1, kMaxMessageSize);
  // The same refusal holds even when only cn is asked for, because the file is not read.
  EXPECT_TRUE(Search("C=KZ", Scope::kOneLevel, &code, {}, {"cn"}).empty());
  EXPECT_EQ(code, kAdminLimitExceeded);

  // Nor does a modify make an entry too large to be read back.
  ASSERT_EQ(client_.cAdd("C=RU", {}), 0);
  // Two values of half the limit each, with the entry's other bytes, exceed one answer, so the
  // second add is refused and the entry keeps one value.
  const std::string big(kMaxMessageSize / 2, 'b');
  ASSERT_EQ(client_.cModify("C=RU", {{Change::kAdd, {"blob", {big}}}}), 0);
  EXPECT_EQ(client_.cModify("C=RU", {{Change::kAdd, {"blob", {big}}}}), kAdminLimitExceeded);
  std::vector<Attribute> attrs = {{"blob", {}}};
  ASSERT_EQ(client_.cRead("C=RU", attrs), 0);
  EXPECT_EQ(attrs[0].values.size(), 1u);
}

TEST_F(ADirectory, RefusesAnAnswerLargerThanItsBoundInAll) {
  const size_t each = kMaxMessageSize / 2;
  // fit counts the entries whose blob plus a 100-byte allowance for name and headers fits in
  // kMaxAnswerBytes; each entry alone stays within one message.
  const int fit = static_cast<int>(TLDS::kMaxAnswerBytes / (each + 100));
  WriteEntries(root(), fit, each);
  int code = -2;
  EXPECT_EQ(Search("C=KZ", Scope::kOneLevel, &code, {}, {}).size(), static_cast<size_t>(fit));
  EXPECT_EQ(code, kSuccess);
  // One entry more pushes the answer's total past kMaxAnswerBytes, and the whole search is
  // refused.
  WriteEntries(root(), fit + 1, each);
  EXPECT_TRUE(Search("C=KZ", Scope::kOneLevel, &code, {}, {}).empty());
  EXPECT_EQ(code, kAdminLimitExceeded);
}

// The store's entries survive a power cut in the state of their last
// completed change: a file is written beside its target, synced, renamed
// over it and the folder synced, so no moment exists without the entry.
TEST(ADirectoryOnAFileSystemThatForgets, KeepsEveryCompletedChangeAcrossAPowerCut) {
  TempDir dir;
  MakeDirectories(dir / "store");
  // Every file operation under the folder goes through fs, which records it and can later discard
  // what was not synced.
  velt::testing::FaultInjectionFileSystem fs(dir.path());
  {
    // The client lives in this block, so all its changes are complete before the operations are
    // read.
    TLDC client(std::make_unique<TMEM>(fs));
    ASSERT_EQ(client.cBind(dir / "store", "certs", "", ""), 0);
    ASSERT_EQ(client.cAdd("C=KZ", {{"v", {"1"}}}), 0);
    ASSERT_EQ(client.cModify("C=KZ", {{Change::kReplace, {"v", {"2"}}}}), 0);
    ASSERT_EQ(client.cAdd("C=RU", {}), 0);
    ASSERT_EQ(client.cDel("C=RU"), 0);
  }
  // The recorded operations are printed with every failing check below.
  const std::string ops = fs.OperationsText();
  fs.PowerCut();

  // A new client over the same fs reads the store as it stands after the cut.
  TLDC client(std::make_unique<TMEM>(fs));
  ASSERT_EQ(client.cBind(dir / "store", "certs", "", ""), 0);
  std::vector<Attribute> attrs = {{"v", {}}};
  ASSERT_EQ(client.cRead("C=KZ", attrs), 0) << ops;
  EXPECT_EQ(attrs[0].values, std::vector<std::string>{"2"}) << ops;
  EXPECT_EQ(client.cRead("C=RU", attrs), kNoEntry) << ops;
  // Nothing is written outside the store's folder, and no entry file is
  // removed before its replacement is in place.
  EXPECT_EQ(ops.find("unlink store/certs"), std::string::npos) << ops;
  EXPECT_EQ(ops.find("create /"), std::string::npos) << ops;
}

// Two processes add 500 values each to one entry: the store's lock makes
// every read-modify-write see the other's last change.
TEST(TwoProcessesWritingOneStore, LoseNoValue) {
  TempDir dir;
  const std::string root = dir / "store";
  {
    // The entry is created and this client destroyed before forking, so both children start from a
    // store holding C=KZ.
    TLDC client(std::make_unique<TMEM>());
    ASSERT_EQ(client.cBind(root, "certs", "", ""), 0);
    ASSERT_EQ(client.cAdd("C=KZ", {}), 0);
  }
  constexpr int kValues = 500;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TLDC client(std::make_unique<TMEM>());
      // A failed bind counts as one failure, since the comparison converts to 1.
      int failures = client.cBind(root, "certs", "", "") != 0;
      // The child leaves through _exit, so it never returns into the test framework it shares with
      // the parent after fork.
      for (int i = 0; i < kValues; ++i) {
        const std::string value = std::to_string(p) + "-" + std::to_string(i);
        // Values differ by process and index, so all 1000 must be present at the end for the test
        // to pass.
        failures += client.cModify("C=KZ", {{Change::kAdd, {"v", {value}}}}) != 0;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that exited with 1 had at least one failed bind or modify.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TLDC client(std::make_unique<TMEM>());
  ASSERT_EQ(client.cBind(root, "certs", "", ""), 0);
  std::vector<Attribute> attrs = {{"v", {}}};
  ASSERT_EQ(client.cRead("C=KZ", attrs), 0);
  EXPECT_EQ(attrs[0].values.size(), 2u * kValues);
}

}  // namespace
}  // namespace velt::certkit::ldap
