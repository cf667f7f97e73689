// Prints the constant tables of the provider's own algorithms as the C++
// initializer kept in cryptprov/algorithms/karst_tables.cc. Run once; the
// tables never change afterwards (peers depend on them), and a test checks
// that the committed values still follow from the recipe.
#include <cstdio>

#include "cryptprov/tools/karst_tables_derivation.h"

int main() {
  std::fputs(velt::cryptprov::FormatKarstTables(velt::cryptprov::DeriveKarstTables()).c_str(),
             stdout);
  return 0;
}
