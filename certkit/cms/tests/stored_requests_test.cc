// The store's requests filtered by what the message engine reads of them:
// the sender's name (C, O and CN, however the owner text is spelled) and
// the signing time (within the bounds, as times).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certkit/cms/tests/cms_test_support.h"

namespace velt::certkit::testing {
namespace {

TEST(StoredRequests, AreFilteredBySenderAndSigningTime) {
  CmsWorld world(3);
  // Requests that name their sender once: in their signed attributes, with
  // no certificate (a carried certificate names the sender a second time,
  // and a request naming two senders is not filtered by owner).
  const Made first = Sign(world.store(), world[0], world[0].signing, Body(100), 0, 0);
  const Made second = Sign(world.store(), world[1], world[1].signing, Body(200), 0, 0);
  ASSERT_EQ(first.result, 0);
  ASSERT_EQ(second.result, 0);
  const char* entry = "C=KZ;O=Bank;CN=Requests";
  for (const Made* m : {&first, &second}) {
    ASSERT_EQ(Api().AddUserRequest(world.store(), 0, entry, m->message.data(),
                                   static_cast<uint32_t>(m->message.size())),
              0);
  }
  char hour_ago[CERTKIT_TIME_FIELD], in_an_hour[CERTKIT_TIME_FIELD], days_ago[CERTKIT_TIME_FIELD];
  ASSERT_EQ(Api().GetTimePlusHour(hour_ago, -1), 0);
  ASSERT_EQ(Api().GetTimePlusHour(in_an_hour, 1), 0);
  ASSERT_EQ(Api().GetTimePlusHour(days_ago, -48), 0);
  // The owners as name texts of the participants, one with blanks.
  const std::string first_owner = world[0].name, third_owner = world[2].name;
  std::string second_spaced = world[1].name;
  for (size_t at = second_spaced.find(';'); at != std::string::npos;
       at = second_spaced.find(';', at + 2)) {
    second_spaced.insert(at + 1, " ");
  }
  std::string other_country = first_owner;
  other_country.replace(other_country.find("C=KZ"), 4, "C=RU");
  struct Case {
    const char* what;
    const char* owner;
    const char* from;
    const char* to;
    uint32_t expected;
  } cases[] = {
      {"no filter", nullptr, nullptr, nullptr, 2},
      {"the first sender", first_owner.c_str(), nullptr, nullptr, 1},
      {"the second, spelled with blanks", second_spaced.c_str(), nullptr, nullptr, 1},
      {"a sender of neither", third_owner.c_str(), nullptr, nullptr, 0},
      {"another country", other_country.c_str(), nullptr, nullptr, 0},
      {"signed within the bounds", nullptr, hour_ago, in_an_hour, 2},
      {"signed after the upper bound", nullptr, nullptr, days_ago, 0},
      {"signed before the lower bound", nullptr, in_an_hour, nullptr, 0},
      {"both filters", first_owner.c_str(), hour_ago, in_an_hour, 1},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> slots(4, Bytes(16384));
    std::vector<uint8_t*> requests;
    for (Bytes& slot : slots) requests.push_back(slot.data());
    std::vector<uint32_t> lengths(4, 16384);
    uint32_t count = 4;
    ASSERT_EQ(Api().GetUserRequest(world.store(), 0, entry, nullptr, c.owner, c.from, c.to, &count,
                                   requests.data(), lengths.data()),
              0)
        << c.what;
    EXPECT_EQ(count, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velt::certkit::testing
