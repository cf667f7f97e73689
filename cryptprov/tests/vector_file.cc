#include "cryptprov/tests/vector_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velt::cryptprov::testing {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ')
      continue;
    else {
      ADD_FAILURE() << "bad hex digit '" << c << "' in " << hex;
      return {};
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
  return out;
}

std::vector<uint8_t> VectorCase::Bytes(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    ADD_FAILURE() << "missing key " << key << " in " << Where();
    return {};
  }
  used_.insert(key);
  return it->second;
}

uint64_t VectorCase::Number(const std::string& key) const {
  std::vector<uint8_t> text = Bytes(key);
  return std::stoull(std::string(text.begin(), text.end()));
}

std::vector<std::string> VectorCase::Unused() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : values_) {
    if (!used_.count(key)) out.push_back(key);
  }
  return out;
}

std::vector<VectorCase> ReadVectorFile(const std::string& name) {
  const std::string path = std::string(VELT_CRYPTPROV_TEST_DATA) + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<VectorCase> cases;
  std::string section;
  VectorCase current;
  bool open = false;
  std::string line;
  int number = 0;
  auto close = [&]() {
    if (open) cases.push_back(std::move(current));
    current = VectorCase();
    open = false;
  };
  while (std::getline(in, line)) {
    ++number;
    std::string text = Trim(line);
    if (!text.empty() && text[0] == '#') continue;
    if (text.empty()) {
      close();
      continue;
    }
    if (text.front() == '[' && text.back() == ']') {
      close();
      section = text.substr(1, text.size() - 2);
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << path << ":" << number << ": expected 'Name = value'";
      continue;
    }
    std::string key = Trim(text.substr(0, eq));
    std::string value = Trim(text.substr(eq + 1));
    if (!open) {
      current.section = section;
      current.line = number;
      open = true;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      current.Set(key, std::vector<uint8_t>(value.begin() + 1, value.end() - 1));
    } else if (key == "Repeat" || key == "Count" || key == "Length") {
      current.Set(key, std::vector<uint8_t>(value.begin(), value.end()));
    } else {
      current.Set(key, FromHex(value));
    }
  }
  close();
  return cases;
}

}  // namespace velt::cryptprov::testing
