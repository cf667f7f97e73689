// The committed groups of sets 3 and 8 still follow from their recipe.
#include "cryptprov/tools/karst_groups_derivation.h"

#include <gtest/gtest.h>

#include <vector>

#include "cryptprov/schemes/dl_domain_parameters.h"

namespace velt::cryptprov {
namespace {

TEST(KarstGroups, FollowFromTheirRecipe) {
  const KarstGroups derived = DeriveKarstGroups();
  auto committed = [](std::span<const uint8_t> b) {
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  EXPECT_EQ(derived.p3, committed(kKarstGroup3P));
  EXPECT_EQ(derived.q3, committed(kKarstGroup3Q));
  EXPECT_EQ(derived.g3, committed(kKarstGroup3G));
  EXPECT_EQ(derived.p8, committed(kKarstGroup8P));
  EXPECT_EQ(derived.g8, committed(kKarstGroup8G));
  EXPECT_EQ(derived.p8_prime, committed(kKarstGroup8PPrime));
}

}  // namespace
}  // namespace velt::cryptprov
