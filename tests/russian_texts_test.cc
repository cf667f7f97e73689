// The system's Russian texts are written in Cyrillic only: a Latin letter
// that looks like a Cyrillic one ("C" for "С", "o" for "о") makes a text that
// operators cannot find by searching for it. The test reads every string
// literal of the programs' and libraries' sources (tests excluded: they name
// things such as "iПочта_1" on purpose) and refuses any word that mixes the
// two alphabets.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace velt {
namespace {

namespace fs = std::filesystem;

// Russian letters are U+0400..U+047F, two bytes in UTF-8 led by D0 or D1.
bool IsCyrillicLead(unsigned char b) { return b == 0xD0 || b == 0xD1; }
bool IsLatinLetter(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// Words of `literal` (the text between the quotes, escapes as written) that
// hold both Latin and Cyrillic letters. An escape sequence ends a word and is
// not part of one ("\tслужбы" is a tab and a Russian word).
std::vector<std::string> MixedWords(std::string_view literal) {
  std::vector<std::string> mixed;
  std::string word;
  bool latin = false;
  bool cyrillic = false;
  auto end_word = [&] {
    if (latin && cyrillic) mixed.push_back(word);
    word.clear();
    latin = cyrillic = false;
  };
  for (size_t i = 0; i < literal.size();) {
    const auto b = static_cast<unsigned char>(literal[i]);
    if (b == '\\') {
      end_word();
      i += 2;
      // \x, \u and \U run over their hex digits, octal escapes over digits.
      while (i < literal.size() && std::isxdigit(static_cast<unsigned char>(literal[i]))) ++i;
    } else if (IsLatinLetter(b)) {
      word += literal[i++];
      latin = true;
    } else if (IsCyrillicLead(b) && i + 1 < literal.size()) {
      word.append(literal.substr(i, 2));
      i += 2;
      cyrillic = true;
    } else {
      end_word();
      ++i;
    }
  }
  end_word();
  return mixed;
}

// The contents of the string literals of a C++ source, comments and
// character literals skipped. Raw strings are taken up to their closing
// delimiter.
std::vector<std::string> StringLiterals(const std::string& code) {
  std::vector<std::string> literals;
  size_t i = 0;
  const size_t n = code.size();
  while (i < n) {
    if (code.compare(i, 2, "//") == 0) {
      i = code.find('\n', i);
      if (i == std::string::npos) break;
    } else if (code.compare(i, 2, "/*") == 0) {
      i = code.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (code.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(code[i - 1]))) {
      const size_t open = code.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + code.substr(i + 2, open - i - 2) + "\"";
      const size_t end = code.find(close, open);
      if (end == std::string::npos) break;
      literals.push_back(code.substr(open + 1, end - open - 1));
      i = end + close.size();
    } else if (code[i] == '"' || code[i] == '\'') {
      const char quote = code[i];
      size_t j = i + 1;
      while (j < n && code[j] != quote && code[j] != '\n') j += code[j] == '\\' ? 2 : 1;
      if (quote == '"') literals.push_back(code.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      ++i;
    }
  }
  return literals;
}

bool IsSystemSource(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext != ".cc" && ext != ".h") return false;
  for (const auto& part : path)
    if (part == "tests" || part == "testing" || part == "bench" || part == "fuzz") return false;
  return true;
}

TEST(RussianTexts, FindsAWordThatMixesTheTwoAlphabets) {
  struct Case {
    std::string code;
    std::vector<std::string> mixed;
  };
  const Case kCases[] = {
      {R"(log.Write(1, "Cоединение закрыто");)", {"Cоединение"}},  // Latin C
      {R"(f("Соединение закрыто", 'C');)", {}},
      {R"(f("Запуск\tслужбы\nдалее\x41");)", {}},  // escapes end words
      {R"(f("порт %u, DSPort");)", {}},            // separate words may differ
      {R"(// "Cоединение" in a comment)", {}},
      {R"(/* "Cоединение" */ g(R"x(тeкст)x");)", {"тeкст"}},  // Latin e, raw string
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> found;
    for (const std::string& literal : StringLiterals(c.code))
      for (std::string& word : MixedWords(literal)) found.push_back(std::move(word));
    EXPECT_EQ(found, c.mixed);
  }
}

TEST(RussianTexts, NoTextOfTheSystemMixesLatinAndCyrillicLettersInAWord) {
  int sources = 0;
  for (auto it = fs::recursive_directory_iterator(VELT_SOURCE_DIR);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), VELT_SOURCE_DIR);
    const std::string top = relative.begin()->string();
    if (top.starts_with("build") || top.starts_with(".")) {
      it.disable_recursion_pending();  // build trees and the repository's own files
      continue;
    }
    if (!it->is_regular_file() || !IsSystemSource(relative)) continue;
    ++sources;
    for (const std::string& literal : StringLiterals(ReadFile(it->path().string())))
      for (const std::string& word : MixedWords(literal))
        ADD_FAILURE() << relative.string() << ": \"" << word << "\" in \"" << literal << "\"";
  }
  EXPECT_GT(sources, 100) << "the sources were not found under " << VELT_SOURCE_DIR;
}

}  // namespace
}  // namespace velt
