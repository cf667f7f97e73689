/*
 * Converts text between Windows-1251 and UTF-8, and measures UTF-8 text. Encoding decodes one
 * UTF-8 sequence at a time with DecodeUtf8 and maps each code point back with ToCp1251. It stops
 * with an EILSEQ error at the first failure, naming the 1-based character position. Decoding goes
 * byte by byte through HighHalf and AppendUtf8. A callback chooses what the unassigned byte
 * becomes, so the strict and display variants share one loop. Utf8SequenceLength checks one
 * multibyte sequence by the allowed range of its second byte. Utf8Length only counts lead bytes.
 */
#include "platform/text_encoding.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/error.h"

namespace velt {
namespace {

// Code points of the bytes 0x80..0xFF of Windows-1251; 0 marks the one
// unassigned byte, 0x98.
constexpr uint16_t kHighHalf[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// Precondition: b is at least 0x80, or the table index underflows. Bytes 0xC0..0xFF map to one run
// of consecutive code points, so no table is needed for them: 0xC5 gives 0x0410 + 5 = 0x0415.
uint16_t HighHalf(uint8_t b) {
  if (b >= 0xC0) return static_cast<uint16_t>(0x0410 + (b - 0xC0));
  return kHighHalf[b - 0x80];
}

// Inverts HighHalf: ASCII passes through, the consecutive run is undone by arithmetic (0x0415
// gives 0xC5), and anything else is a linear search of the table for bytes 0x80..0xBF. -1 means
// the character has no Windows-1251 form.
int ToCp1251(uint32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<int>(cp - 0x0410 + 0xC0);
  for (int i = 0; i < 64; ++i)
    if (kHighHalf[i] == cp && cp != 0) return 0x80 + i;
  return -1;
}

// Every code point given here comes from HighHalf and is below 0x10000, so at most three bytes are
// written. For example, 0x0410 gives 0xD0 0x90.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `pos`; -1 when malformed (overlongs,
// surrogates and truncated sequences included).
int64_t DecodeUtf8(std::string_view s, size_t& pos) {
  uint8_t b = static_cast<uint8_t>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  int extra;
  uint32_t cp;
  uint32_t min;
  // The lead byte's high bits give the number of continuation bytes and the smallest code point
  // that length may carry; a smaller value would be an overlong form.
  if ((b & 0xE0) == 0xC0) {
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The last continuation byte must lie inside `s`: for "\xD0" alone, pos 0 + extra 1 >= size 1,
  // so it is rejected as truncated.
  if (pos + extra >= s.size()) return -1;
  for (int i = 1; i <= extra; ++i) {
    uint8_t c = static_cast<uint8_t>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // For example, "\xC0\x80" decodes to 0, which is below the two-byte minimum of 0x80, so it is
  // rejected as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  pos += extra + 1;
  return cp;
}

}  // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t chars = 0;
  // `chars` counts decoded characters, so the position in an error is a 1-based character index,
  // not a byte offset.
  for (size_t pos = 0; pos < utf8.size(); ++chars) {
    int64_t cp = DecodeUtf8(utf8, pos);
    if (cp < 0) throw Error(EILSEQ, "invalid UTF-8 at character " + std::to_string(chars + 1));
    int b = ToCp1251(static_cast<uint32_t>(cp));
    if (b < 0) {
      char name[16];
      // %04X pads to at least four hex digits, so 0x3A9 is named "U+03A9".
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
      throw Error(EILSEQ, std::string("character ") + name + " at position " +
                              std::to_string(chars + 1) + " has no Windows-1251 form");
    }
    out += static_cast<char>(b);
  }
  return out;
}

namespace {

// `unassigned(out, position)` decides what the one unassigned byte becomes.
template <typename OnUnassigned>
std::string DecodeCp1251(std::string_view cp1251, OnUnassigned unassigned) {
  std::string out;
  // Most high bytes become two UTF-8 bytes; the three-byte ones let the string grow past this
  // reservation.
  out.reserve(cp1251.size() * 2);
  for (size_t i = 0; i < cp1251.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(cp1251[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    uint16_t cp = HighHalf(b);
    // A zero entry marks the unassigned byte; the callback either throws or appends its marker,
    // and gets the zero-based index `i`.
    if (cp == 0) {
      unassigned(out, i);
      continue;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view cp1251) {
  return DecodeCp1251(cp1251, [](std::string&, size_t i) {
    // The message gives the byte's position 1-based, while `i` is zero-based.
    throw Error(EILSEQ, "byte 0x98 at position " + std::to_string(i + 1) +
                            " is not a Windows-1251 character");
  });
}

std::string Cp1251ToUtf8ForDisplay(std::string_view cp1251) {
  return DecodeCp1251(cp1251, [](std::string& out, size_t) { out += "\\x98"; });
}

// Precondition: `s` is not empty, since byte 0 is read unchecked. A single ASCII byte returns 0,
// because leads below 0xC2 are refused; that also excludes the overlong leads 0xC0 and 0xC1. `lo`
// and `hi` narrow the second byte: 0xE0 and 0xF0 refuse overlong forms, 0xED refuses surrogates,
// and 0xF4 stops at U+10FFFF. For example, "\xED\xA0\x80" fails because 0xA0 > 0x9F.
size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of `s` counts as invalid.
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// Counts every byte that is not a continuation byte (10xxxxxx); the text is not validated, so
// malformed input still yields a count.
size_t Utf8Length(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace velt
