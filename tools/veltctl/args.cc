/*
 * Parses veltctl's argument vector into flags, option values and positionals, using a table of
 * global options plus the subcommand's own specs. ParseArgs walks the arguments once, rejects
 * unknown, duplicated or malformed options with UsageError, and then copies the global options it
 * found into the caller's GlobalOptions. ParsedArgs is filled only by ParseArgs, and Number and
 * ParseNumber check numeric values against an inclusive range.
 */
#include "tools/veltctl/args.h"

#include <charconv>

namespace velt::ctl {
namespace {

const OptionSpec kGlobalSpecs[] = {
    {"bus", true}, {"system", false}, {"host", true}, {"json", false}, {"help", false}};

const OptionSpec* Find(const std::vector<OptionSpec>& specs, const std::string& name) {
  // Global specs are searched first, so a subcommand spec with a global name is never reached.
  for (const OptionSpec& s : kGlobalSpecs)
    if (name == s.name) return &s;
  for (const OptionSpec& s : specs)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace

std::optional<std::string> ParsedArgs::Value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> ParsedArgs::Number(const std::string& name, int64_t min, int64_t max) const {
  std::optional<std::string> v = Value(name);
  if (!v) return std::nullopt;
  // Error messages name the option with its dashes, for example "--count".
  return ParseNumber(*v, min, max, "--" + name);
}

int64_t ParseNumber(const std::string& text, int64_t min, int64_t max, const std::string& what) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // A leading '+', whitespace or trailing text like "12x" fails, because from_chars stops early
  // and `ptr` does not reach the end.
  if (text.empty() || ec != std::errc() || ptr != end || n < min || n > max)
    throw UsageError(what + " wants a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text.substr(0, 40) + "'");
  return n;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                     GlobalOptions& global, bool stop_at_positional) {
  ParsedArgs parsed;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", any argument not starting with '-', and everything after "--" count as
    // positionals.
    if (options_done || arg == "-" || arg.rfind("-", 0) != 0) {
      parsed.positionals_.push_back(arg);
      if (stop_at_positional) {
        // The rest is copied unparsed, so options after the subcommand name are left for its own
        // parse.
        parsed.positionals_.insert(parsed.positionals_.end(), args.begin() + i + 1, args.end());
        break;
      }
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h") {
      parsed.flags_.insert("help");
      continue;
    }
    // "-h" is the only short form accepted. Any other single-dash argument is unknown.
    if (arg.rfind("--", 0) != 0) throw UsageError("unknown option " + arg.substr(0, 40));
    const size_t eq = arg.find('=');
    // For "--bus=x", `eq` is 5, so the name is substr(2, 3), which gives "bus".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* spec = Find(specs, name);
    if (spec == nullptr) throw UsageError("unknown option --" + name.substr(0, 40));
    if (!spec->takes_value) {
      if (eq != std::string::npos) throw UsageError("--" + name + " takes no value");
      parsed.flags_.insert(name);
    } else {
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else {
        if (i + 1 >= args.size()) throw UsageError("--" + name + " wants a value");
        // The next argument is taken as the value even when it starts with a dash.
        value = args[++i];
      }
      // Only valued options are refused when repeated; a repeated flag just reinserts into the
      // set.
      if (parsed.values_.count(name) != 0) throw UsageError("--" + name + " given twice");
      parsed.values_[name] = value;
      // Valued options are also recorded as flags, so Has reports them.
      parsed.flags_.insert(name);
    }
  }
  // Fields are assigned only when present, so values already in `global` survive a call that lacks
  // them.
  if (auto v = parsed.Value("bus")) global.bus = *v;
  if (auto v = parsed.Value("host")) global.host = *v;
  if (parsed.Has("system")) global.system = true;
  if (parsed.Has("json")) global.json = true;
  return parsed;
}

}  // namespace velt::ctl
