/*
 * Decides whether the TCP carrier bypasses its proxy for a target. Loopback targets are checked
 * first unless the settings route them through the proxy. Then each direct-host entry is tried
 * against the target name and its dotted address in list order, and the first match wins. Matches
 * handles one entry's leading and trailing '*' and compares without regard to case.
 */
#include "certkit/carriers/direct_hosts.h"

#include <string_view>

#include "platform/ascii.h"

namespace velt::certkit::carriers {
namespace {

bool Matches(std::string_view entry, std::string_view text) {
  if (text.empty()) return false;
  const bool any_start = entry.front() == '*';
  // A lone "*" counts only as a leading star, so its core is empty and it matches any non-empty
  // text.
  const bool any_end = entry.size() > 1 && entry.back() == '*';
  std::string_view core = entry.substr(any_start ? 1 : 0);
  if (any_end) core.remove_suffix(1);
  if (core.empty()) return any_start || any_end;  // "*" or "**"
  if (core.size() > text.size()) return false;
  if (any_start && any_end) {
    for (size_t i = 0; i + core.size() <= text.size(); ++i)
      if (EqualsNoCase(text.substr(i, core.size()), core)) return true;
    return false;
  }
  if (any_start) return EqualsNoCase(text.substr(text.size() - core.size()), core);
  if (any_end) return EqualsNoCase(text.substr(0, core.size()), core);
  return EqualsNoCase(text, core);
}

}  // namespace

bool ReachDirectly(const ProxySettings& settings, const std::string& target,
                   const std::string& dotted) {
  if (!settings.local_through_proxy && (EqualsNoCase(target, "localhost") || target == "127.0.0.1"))
    return true;
  std::string_view list = settings.direct_hosts;
  while (!list.empty()) {
    const size_t end = list.find_first_of(" ;");
    const std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (Matches(entry, target) || Matches(entry, dotted)) return true;
  }
  return false;
}

}  // namespace velt::certkit::carriers
