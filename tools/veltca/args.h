// The command line of veltca: a subcommand and its options. Options are
// "--name VALUE", "--name=VALUE" or flags; some may be given more than
// once. Every mistake is a UsageError, which the program answers with the
// subcommand's usage and status 2.
#ifndef VELT_TOOLS_VELTCA_ARGS_H_
#define VELT_TOOLS_VELTCA_ARGS_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velt::ca {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  const char* name;  // without the dashes
  bool takes_value;
  bool repeats = false;
};

class Options {
 public:
  // Parses `args` (after the subcommand) against `specs`; "-h" is "--help",
  // which every subcommand accepts. Positionals are refused.
  Options(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

  bool Has(const std::string& name) const;
  // The value of an option given at most once; nullopt when absent.
  std::optional<std::string> Value(const std::string& name) const;
  // The value, or a UsageError naming the missing option.
  std::string Required(const std::string& name) const;
  // Every value of a repeating option, in order.
  std::vector<std::string> All(const std::string& name) const;
  // The value as a whole number in [min, max]; nullopt when absent.
  std::optional<uint64_t> Number(const std::string& name, uint64_t min, uint64_t max) const;

 private:
  std::vector<std::pair<std::string, std::string>> given_;
};

// `text` as a whole decimal number in [min, max]; UsageError naming `what`
// when it is not.
uint64_t ParseNumber(const std::string& text, uint64_t min, uint64_t max, const std::string& what);

// A time argument "YYYYMMDDhhmmssZ" (universal time) as seconds since the
// epoch; UsageError naming `what` when it is not a valid one.
int64_t ParseTime(const std::string& text, const std::string& what);

}  // namespace velt::ca

#endif  // VELT_TOOLS_VELTCA_ARGS_H_
