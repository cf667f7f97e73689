// The command line of veltctl: global options, a subcommand and its
// options. Options are "--name VALUE", "--name=VALUE" or flags; "--" ends
// them; "-" is a positional (standard input or output). Every mistake is a
// UsageError, which the program answers with its usage and status 2.
#ifndef VELT_TOOLS_VELTCTL_ARGS_H_
#define VELT_TOOLS_VELTCTL_ARGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velt::ctl {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options every subcommand accepts.
struct GlobalOptions {
  std::optional<std::string> bus;   // --bus ADDRESS
  bool system = false;              // --system
  std::optional<std::string> host;  // --host user@machine
  bool json = false;                // --json
};

struct OptionSpec {
  const char* name;  // without the dashes
  bool takes_value;
};

class ParsedArgs {
 public:
  bool Has(const std::string& name) const { return flags_.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const;
  // The value as a whole number in [min, max]; nullopt when absent.
  std::optional<int64_t> Number(const std::string& name, int64_t min, int64_t max) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  friend ParsedArgs ParseArgs(const std::vector<std::string>&, const std::vector<OptionSpec>&,
                              GlobalOptions&, bool);
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positionals_;
};

// Parses `args` with the options of `specs` plus the global ones (which
// land in `global`). With `stop_at_positional` the first positional and
// everything after it are left as positionals (the subcommand and its own
// arguments). "-h" is "--help".
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                     GlobalOptions& global, bool stop_at_positional = false);

// `text` as a whole number in [min, max]; UsageError naming `what` when not.
int64_t ParseNumber(const std::string& text, int64_t min, int64_t max, const std::string& what);

}  // namespace velt::ctl

#endif  // VELT_TOOLS_VELTCTL_ARGS_H_
