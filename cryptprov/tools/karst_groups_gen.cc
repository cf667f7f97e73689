// Prints the provider's own discrete-logarithm groups (sets 3 and 8) as the
// C++ source kept in cryptprov/schemes/karst_groups.cc. Run once; the groups
// never change afterwards (peers depend on them), and a test checks that the
// committed values still follow from the recipe.
#include <cstdio>

#include "cryptprov/tools/karst_groups_derivation.h"

int main() {
  std::fputs(velt::cryptprov::FormatKarstGroups(velt::cryptprov::DeriveKarstGroups()).c_str(),
             stdout);
  return 0;
}
