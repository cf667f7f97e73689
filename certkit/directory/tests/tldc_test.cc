/*
 * Drives the directory client, TLDC, against ScriptedCarrier, which replays fixed response bytes
 * and records each message the client writes. The tests check the result code for well-formed and
 * broken responses and the size check made before a response body is read. They also check the
 * bind and delete request bytes with their message identifiers. Two behaviours of the server form
 * are covered: a refused name answered without a request, and a subtree base skipped once.
 */
#include "certkit/directory/tldc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "certkit/directory/ber.h"
#include "certkit/directory/ldap_result.h"

namespace velt::certkit::ldap {
namespace {

// Serves fixed bytes as the server's answers and keeps what the client
// wrote and how much it read.
class ScriptedCarrier final : public Carrier {
 public:
  // written holds one element per WriteData call; bytes_read totals what ReadData handed out,
  // showing how much of a response the client consumed.
  struct Log {
    std::vector<std::vector<uint8_t>> written;
    size_t bytes_read = 0;
  };
  // The log belongs to the test and must outlive the carrier, which the client owns.
  ScriptedCarrier(std::vector<uint8_t> answers, Log* log)
      : answers_(std::move(answers)), log_(log) {}

  // Connect always succeeds so that cBind goes straight to its request.
  int Connect(const std::string&, const std::string&, int) override { return 0; }
  int WriteData(std::span<const uint8_t> message) override {
    log_->written.emplace_back(message.begin(), message.end());
    return 0;
  }
  int ReadData(std::span<uint8_t> out) override {
    // A read past the scripted bytes fails with -5 and takes nothing; at_ marks the next byte to
    // serve.
    if (out.size() > answers_.size() - at_) return -5;
    std::copy_n(answers_.begin() + static_cast<ptrdiff_t>(at_), out.size(), out.begin());
    at_ += out.size();
    log_->bytes_read += out.size();
    return 0;
  }
  void Disconnect() override {}

 private:
  std::vector<uint8_t> answers_;
  size_t at_ = 0;
  Log* log_;
};

// Joins scripted responses so one carrier answers several requests in order.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ADirectoryClient, ChecksEveryResponseAndAnswersItsCodes) {
  // 30 0C 02 01 01 61 07 0A 01 00 04 00 04 00: a BindResponse, success.
  const std::vector<uint8_t> ok = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07,
                                   0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  struct Case {
    const char* why;
    std::vector<uint8_t> response;
    int code;
  };
  // A long-form length is accepted while an indefinite one is a header error, so the client reads
  // only definite lengths.
  const Case cases[] = {
      {"success", ok, kSuccess},
      {"a result code",
       {0x30, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0A, 0x01, 0x20, 0x04, 0x00, 0x04, 0x00},
       kNoSuchObject},
      {"a four-octet length",
       {0x30, 0x84, 0x00, 0x00, 0x00, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0A, 0x01, 0x00, 0x04,
        0x00, 0x04, 0x00},
       kSuccess},
      {"an indefinite length",
       {0x30, 0x80, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00,
        0x00},
       kBadHeader},
      {"not BER inside",
       {0x30, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x09, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00},
       kNotBer},
      {"not a SEQUENCE",
       {0x31, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00},
       kNotParsed},
      {"three elements",
       {0x30, 0x0E, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x05,
        0x00},
       kNotTwoElements},
      {"no INTEGER identifier",
       {0x30, 0x0C, 0x04, 0x01, 0x01, 0x61, 0x07, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00},
       kNoMessageId},
      {"an LDAPResult of two",
       {0x30, 0x0A, 0x02, 0x01, 0x01, 0x61, 0x05, 0x0A, 0x01, 0x00, 0x04, 0x00},
       kNotLdapResult},
      {"no ENUMERATED code",
       {0x30, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07, 0x02, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00},
       kNoResultCode},
      {"an operation no request expects",
       {0x30, 0x0C, 0x02, 0x01, 0x01, 0x6F, 0x07, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00},
       kUnexpectedOperation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedCarrier::Log log;
    // A fresh client and carrier per case, so each response is the first the client reads.
    TLDC client(std::make_unique<ScriptedCarrier>(c.response, &log));
    // cBind's return is the code under test; the host and port go to a Connect that ignores them.
    EXPECT_EQ(client.cBind("h", "p", "", ""), c.code);
  }
}

TEST(ADirectoryClient, RefusesAResponseAnnouncingMoreThanTwoMebibytesWithoutReadingIt) {
  // The six listed bytes are the whole header and the resize pads a body far past them, so a
  // client that read the body would push bytes_read above 6.
  std::vector<uint8_t> huge = {0x30, 0x84, 0x00, 0x20, 0x00, 0x00};
  huge.resize(0x200010, 0x00);
  ScriptedCarrier::Log log;
  TLDC client(std::make_unique<ScriptedCarrier>(huge, &log));
  EXPECT_EQ(client.cBind("h", "p", "", ""), kBadHeader);
  EXPECT_EQ(log.bytes_read, 6u);
}

TEST(ADirectoryClient, BindsWithIdentifierOneAndCountsOnFromThere) {
  const std::vector<uint8_t> ok = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07,
                                   0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  const std::vector<uint8_t> del_ok = {0x30, 0x0E, 0x02, 0x01, 0x02, 0x6B, 0x09, 0x0A,
                                       0x01, 0x00, 0x04, 0x02, 'm',  'd',  0x04, 0x00};
  ScriptedCarrier::Log log;
  TLDC client(std::make_unique<ScriptedCarrier>(ok + del_ok, &log));
  // Without a server form the user and password travel joined, under an empty name, as the bind
  // bytes below show.
  ASSERT_EQ(client.cBind("h", "p", "user", "secret"), 0);
  ASSERT_EQ(client.cDel("C=KZ"), 0);
  // last_message holds the text the delete's response carried.
  EXPECT_EQ(client.last_message(), "md");
  ASSERT_EQ(log.written.size(), 2u);
  // SEQUENCE { 1, [APPLICATION 0] { 3, "", [0] "user:secret" } }
  const std::vector<uint8_t> bind = {0x30, 0x17, 0x02, 0x01, 0x01, 0x60, 0x12, 0x02, 0x01,
                                     0x03, 0x04, 0x00, 0x80, 0x0B, 'u',  's',  'e',  'r',
                                     ':',  's',  'e',  'c',  'r',  'e',  't'};
  EXPECT_EQ(log.written[0], bind);
  // The delete sends the store name as given, and its identifier counts on from the bind's.
  const std::vector<uint8_t> del = {0x30, 0x09, 0x02, 0x01, 0x02, 0x4A, 0x04, 'C', '=', 'K', 'Z'};
  EXPECT_EQ(log.written[1], del);
}

// In the LDAP-server form a name the store does not allow is answered
// without a request; that answer belongs to its search only.
TEST(ADirectoryClientInTheServerForm, AnswersABadNameItselfAndOnlyForItsSearch) {
  const std::vector<uint8_t> ok = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07,
                                   0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  // A DelResponse, success, for message 2.
  const std::vector<uint8_t> del_ok = {0x30, 0x0C, 0x02, 0x01, 0x02, 0x6B, 0x07,
                                       0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  ScriptedCarrier::Log log;
  TLDC client(std::make_unique<ScriptedCarrier>(ok + del_ok, &log));
  // With a form set, the bind sends the name and password as given rather than joined.
  client.set_server_form({"o=velt"});
  ASSERT_EQ(client.cBind("h", "p", "cn=admin,o=velt", "secret"), 0);
  // SEQUENCE { 1, [APPLICATION 0] { 3, "cn=admin,o=velt", [0] "secret" } }
  ASSERT_EQ(log.written.size(), 1u);
  // Three bytes each for the identifier and version, two for every other header, 15 for the name
  // and 6 for the password; the name starts at byte 12, after 2 + 3 + 2 + 3 + 2.
  EXPECT_EQ(log.written[0].size(), 2u + 3 + 2 + 3 + 2 + 15 + 2 + 6);
  EXPECT_EQ(std::string(log.written[0].begin() + 12, log.written[0].begin() + 27),
            "cn=admin,o=velt");

  // C=KZ;OU=Dept has no server DN, so cSearchStart answers 0 itself and writes nothing.
  EXPECT_EQ(client.cSearchStart("C=KZ;OU=Dept", Scope::kBase, {}, {}), 0);
  EXPECT_EQ(log.written.size(), 1u);  // nothing sent
  // The search is left unread; the delete gets its own answer.
  EXPECT_EQ(client.cDel("C=KZ"), 0);
  // The refused search used no identifier, so the delete goes out as message 2 and reads the
  // DelResponse for it, not an answer left from the search.
  ASSERT_EQ(log.written.size(), 2u);
  // The store name C=KZ goes out as its DN below the suffix.
  const std::vector<uint8_t> del = {0x30, 0x10, 0x02, 0x01, 0x02, 0x4A, 0x0B, 'c', '=',
                                    'K',  'Z',  ',',  'o',  '=',  'v',  'e',  'l', 't'};
  EXPECT_EQ(log.written[1], del);
}

// A subtree's base entry is left out once; more copies of it are answers.
TEST(ADirectoryClientInTheServerForm, PassesOverASubtreesBaseOnlyOnce) {
  const std::vector<uint8_t> ok = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x61, 0x07,
                                   0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  // SearchResultEntry { "c=KZ,o=velt", {} } for message 2.
  const std::vector<uint8_t> base = {0x30, 0x14, 0x02, 0x01, 0x02, 0x64, 0x0F, 0x04,
                                     0x0B, 'c',  '=',  'K',  'Z',  ',',  'o',  '=',
                                     'v',  'e',  'l',  't',  0x30, 0x00};
  const std::vector<uint8_t> done = {0x30, 0x0C, 0x02, 0x01, 0x02, 0x65, 0x07,
                                     0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
  ScriptedCarrier::Log log;
  // Three copies of the base entry, then the done message: the first copy is skipped, the second
  // and third are answers.
  TLDC client(std::make_unique<ScriptedCarrier>(ok + base + base + base + done, &log));
  client.set_server_form({"o=velt"});
  ASSERT_EQ(client.cBind("h", "p", "cn=admin,o=velt", "secret"), 0);
  ASSERT_EQ(client.cSearchStart("C=KZ", Scope::kSubtree, {}, {}), 0);
  std::vector<Attribute> none;
  std::string name;
  EXPECT_EQ(client.cSearchNext(none, &name), kEntryFollows);
  // The entry's DN comes back as its store name.
  EXPECT_EQ(name, "C=KZ");
  EXPECT_EQ(client.cSearchNext(none, &name), kEntryFollows);
  // 0 is the done message's success code, which ends the search.
  EXPECT_EQ(client.cSearchNext(none, &name), 0);
}

}  // namespace
}  // namespace velt::certkit::ldap
