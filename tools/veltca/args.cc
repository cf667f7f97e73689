/*
 * Turns veltca's option arguments into an ordered list of name/value pairs, and parses number and
 * time arguments, throwing UsageError for every mistake. The constructor checks each argument
 * against the specs and takes a value from "=..." or from the next argument; flags store an empty
 * value. Value returns the first entry with a name and All returns every entry in order. Argument
 * text shown in error messages goes through Shown.
 */
#include "tools/veltca/args.h"

#include <charconv>
#include <ctime>

namespace velt::ca {
namespace {

// Linear search by exact name; nullptr when no spec matches.
const OptionSpec* Find(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const OptionSpec& s : specs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Argument texts go into messages cut short and without control characters.
std::string Shown(const std::string& text) {
  std::string out;
  // Keeps at most 40 bytes and replaces control bytes and DEL with '?', so "a\tb" shows as "a?b".
  for (char c : text.substr(0, 40)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  }
  return out;
}

}  // namespace

Options::Options(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help needs no spec and skips the duplicate check, so "-h -h" records two entries.
    if (arg == "-h" || arg == "--help") {
      given_.emplace_back("help", "");
      continue;
    }
    // Refuses positionals, single-dash words other than "-h", and a bare "--".
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      throw UsageError("unexpected argument '" + Shown(arg) + "'");
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=': "--out=a=b" gives the name "out" and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* spec = Find(specs, name);
    if (spec == nullptr) throw UsageError("unknown option --" + Shown(name));
    if (!spec->takes_value) {
      if (value) throw UsageError("--" + name + " takes no value");
      value = "";
    } else if (!value) {
      // The next argument is taken whatever it looks like, so in "--out --force" the text
      // "--force" becomes the value.
      if (i + 1 == args.size()) throw UsageError("--" + name + " needs a value");
      value = args[++i];
    }
    // Has sees only the options parsed so far, so the second occurrence is the one refused.
    if (!spec->repeats && Has(name)) throw UsageError("--" + name + " given twice");
    given_.emplace_back(name, *value);
  }
}

bool Options::Has(const std::string& name) const {
  for (const auto& [n, v] : given_) {
    if (n == name) return true;
  }
  return false;
}

std::optional<std::string> Options::Value(const std::string& name) const {
  for (const auto& [n, v] : given_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string Options::Required(const std::string& name) const {
  std::optional<std::string> v = Value(name);
  if (!v) throw UsageError("--" + name + " is required");
  // A flag's stored empty value also fails here.
  if (v->empty()) throw UsageError("--" + name + " must not be empty");
  return *v;
}

std::vector<std::string> Options::All(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : given_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

std::optional<uint64_t> Options::Number(const std::string& name, uint64_t min, uint64_t max) const {
  std::optional<std::string> v = Value(name);
  if (!v) return std::nullopt;
  return ParseNumber(*v, min, max, "--" + name);
}

uint64_t ParseNumber(const std::string& text, uint64_t min, uint64_t max, const std::string& what) {
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // from_chars accepts no sign or spaces and reports values past the uint64_t range as an error.
  // Empty text is checked on its own.
  if (text.empty() || ec != std::errc() || ptr != end || n < min || n > max) {
    throw UsageError(what + " wants a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + Shown(text) + "'");
  }
  return n;
}

int64_t ParseTime(const std::string& text, const std::string& what) {
  const auto bad = [&] {
    return UsageError(what + " wants a universal time YYYYMMDDhhmmssZ, not '" + Shown(text) + "'");
  };
  if (text.size() != 15 || text[14] != 'Z') throw bad();
  for (size_t i = 0; i < 14; ++i) {
    if (text[i] < '0' || text[i] > '9') throw bad();
  }
  // stoi cannot fail here, since all 14 characters were checked as digits.
  const auto field = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
  std::tm tm{};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(4, 2) - 1;
  tm.tm_mday = field(6, 2);
  tm.tm_hour = field(8, 2);
  tm.tm_min = field(10, 2);
  tm.tm_sec = field(12, 2);
  // The copy is needed because timegm rewrites tm in place.
  const std::tm given = tm;
  // For 20230230000000Z timegm turns February 30 into March 2, so tm_mon changes and the date is
  // refused.
  const time_t t = ::timegm(&tm);
  // timegm normalises out-of-range fields: a changed field was not a date.
  // Years before 1950 have no UTCTime form and are of no use here.
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
      tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec ||
      tm.tm_year < 50) {
    throw bad();
  }
  return static_cast<int64_t>(t);
}

}  // namespace velt::ca
