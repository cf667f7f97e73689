#include "cryptprov/tools/karst_tables_derivation.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "cryptprov/algorithms/sha512.h"

namespace velt::cryptprov {
namespace {

class Stream {
 public:
  uint8_t Next() {
    if (used_ == sizeof(block_)) Refill();
    return block_[used_++];
  }
  unsigned Draw(unsigned n) {
    const unsigned limit = 65536 - 65536 % n;
    for (;;) {
      unsigned v = (static_cast<unsigned>(Next()) << 8) | Next();
      if (v < limit) return v % n;
    }
  }

 private:
  void Refill() {
    Sha512 sha;
    sha.Update({reinterpret_cast<const uint8_t*>(kKarstTablesSeed), std::strlen(kKarstTablesSeed)});
    uint8_t counter[4];
    StoreBe32(counter, counter_);
    sha.Update(counter);
    sha.Final(block_);
    ++counter_;
    used_ = 0;
  }

  uint8_t block_[64] = {};
  size_t used_ = sizeof(block_);
  uint32_t counter_ = 0;
};

void Shuffle(Stream& stream, uint8_t* table) {
  for (unsigned i = 255; i >= 1; --i) std::swap(table[i], table[stream.Draw(i + 1)]);
}

void Permutation(Stream& stream, uint8_t* table) {
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  Shuffle(stream, table);
}

void BitTable(Stream& stream, uint8_t* table) {
  for (int i = 0; i < 256; ++i) table[i] = i < 128 ? 1 : 0;
  Shuffle(stream, table);
}

void Append(std::string& out, const char* name, const uint8_t* table) {
  out += "    // ";
  out += name;
  out += "\n    {";
  for (int i = 0; i < 256; ++i) {
    char cell[8];
    std::snprintf(cell, sizeof(cell), "0x%02X,", table[i]);
    if (i % 16 == 0)
      out += "\n        ";
    else
      out += ' ';
    out += cell;
  }
  out += "\n    },\n";
}

}  // namespace

KarstTables DeriveKarstTables() {
  KarstTables t{};
  Stream stream;
  for (KarstSubstitution* s : {&t.cipher, &t.imit_first, &t.imit_second, &t.hash}) {
    Permutation(stream, s->inner);
    Permutation(stream, s->outer);
  }
  for (uint8_t* bits :
       {t.gamma_filter, t.gamma_feedback, t.key_update_filter, t.key_update_feedback}) {
    BitTable(stream, bits);
  }
  t.gamma_offset = stream.Next();
  return t;
}

std::string FormatKarstTables(const KarstTables& t) {
  std::string out = "const KarstTables kKarstTables = {\n";
  const std::pair<const char*, const KarstSubstitution*> subs[] = {{"cipher", &t.cipher},
                                                                   {"imit_first", &t.imit_first},
                                                                   {"imit_second", &t.imit_second},
                                                                   {"hash", &t.hash}};
  for (const auto& [name, s] : subs) {
    out += "    {\n";
    Append(out, (std::string(name) + ".inner").c_str(), s->inner);
    Append(out, (std::string(name) + ".outer").c_str(), s->outer);
    out += "    },\n";
  }
  Append(out, "gamma_filter", t.gamma_filter);
  Append(out, "gamma_feedback", t.gamma_feedback);
  Append(out, "key_update_filter", t.key_update_filter);
  Append(out, "key_update_feedback", t.key_update_feedback);
  char offset[32];
  std::snprintf(offset, sizeof(offset), "    0x%02X,  // gamma_offset\n", t.gamma_offset);
  out += offset;
  out += "};\n";
  return out;
}

}  // namespace velt::cryptprov
