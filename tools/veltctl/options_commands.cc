// status, queues, config, connect, disconnect, log, monitor: the service's
// options object (DSOptControl), the operator's view of a running service.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/veltctl/commands.h"
#include "tools/veltctl/log_follow.h"
#include "tools/veltctl/output.h"

namespace velt::ctl {
namespace {

using client::DSOptControl;
using Value = std::variant<std::string, int64_t, bool>;

// Flags read yes or no here, while AddValue gives JSON a real true or false.
std::string Human(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return std::get<bool>(v) ? "yes" : "no";
}

// Keeps each alternative's own JSON type, so numbers and flags come out unquoted and only text
// becomes a JSON string.
void AddValue(JsonObject& o, const std::string& key, const Value& v) {
  if (auto* s = std::get_if<std::string>(&v))
    o.Add(key, *s);
  else if (auto* n = std::get_if<int64_t>(&v))
    o.Add(key, *n);
  else
    o.Add(key, std::get<bool>(v));
}

// Prints name/value pairs: aligned for people, one object for scripts.
void PrintPairs(const GlobalOptions& global,
                const std::vector<std::pair<std::string, Value>>& pairs) {
  if (global.json) {
    JsonObject o;
    for (const auto& [k, v] : pairs) AddValue(o, k, v);
    std::cout << o.str() << "\n";
    return;
  }
  // Values start in one column: with keys "node" and "version", width is 7, so "node:" gets four
  // spaces and "version:" gets one.
  size_t width = 0;
  for (const auto& p : pairs) width = std::max(width, p.first.size());
  for (const auto& [k, v] : pairs)
    std::cout << k << ":" << std::string(width - k.size() + 1, ' ') << Human(v) << "\n";
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7f from reaching std::tolower as negative
  // values, which it does not accept.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

enum class Kind { kText, kNumber, kFlag };

// One setting of the options object: the name shown and matched, the kind that decides how
// ParseValue reads a VALUE, and accessors that wrap the DSOptControl getter and setter.
struct ConfigKey {
  const char* name;
  Kind kind;
  std::function<Value(DSOptControl&)> get;
  std::function<void(DSOptControl&, const Value&)> set;  // empty: read-only
};

std::string Text(const Value& v) { return std::get<std::string>(v); }
// The narrowing keeps the value, since ParseValue bounds every number to 0..65535.
int32_t Number(const Value& v) { return static_cast<int32_t>(std::get<int64_t>(v)); }
bool Flag(const Value& v) { return std::get<bool>(v); }

const std::vector<ConfigKey>& ConfigKeys() {
  using O = DSOptControl;
  // Built once, on the first call; this order is the order of config get and of the list in
  // FindKey's error. LogPath has a null setter, so config set refuses it.
  static const std::vector<ConfigKey> keys = {
      {"DSClientName", Kind::kText, [](O& o) -> Value { return o.DSClientName(); },
       [](O& o, const Value& v) { o.SetDSClientName(Text(v)); }},
      {"NodeName", Kind::kText, [](O& o) -> Value { return o.NodeName(); },
       [](O& o, const Value& v) { o.SetNodeName(Text(v)); }},
      {"DSIPAdress", Kind::kText, [](O& o) -> Value { return o.DSIPAdress(); },
       [](O& o, const Value& v) { o.SetDSIPAdress(Text(v)); }},
      {"DSPort", Kind::kNumber, [](O& o) -> Value { return int64_t{o.DSPort()}; },
       [](O& o, const Value& v) { o.SetDSPort(Number(v)); }},
      {"DNSName", Kind::kText, [](O& o) -> Value { return o.DNSName(); },
       [](O& o, const Value& v) { o.SetDNSName(Text(v)); }},
      {"ProxyUse", Kind::kFlag, [](O& o) -> Value { return o.ProxyUse(); },
       [](O& o, const Value& v) { o.SetProxyUse(Flag(v)); }},
      {"ProxyIPAdress", Kind::kText, [](O& o) -> Value { return o.ProxyIPAdress(); },
       [](O& o, const Value& v) { o.SetProxyIPAdress(Text(v)); }},
      {"ProxyPort", Kind::kNumber, [](O& o) -> Value { return int64_t{o.ProxyPort()}; },
       [](O& o, const Value& v) { o.SetProxyPort(Number(v)); }},
      {"KeyPath", Kind::kText, [](O& o) -> Value { return o.KeyPath(); },
       [](O& o, const Value& v) { o.SetKeyPath(Text(v)); }},
      {"LogPath", Kind::kText, [](O& o) -> Value { return o.LogPath(); }, nullptr},
      {"ShowDlgNotSentMessages", Kind::kFlag,
       [](O& o) -> Value { return o.ShowDlgNotSentMessages(); },
       [](O& o, const Value& v) { o.SetShowDlgNotSentMessages(Flag(v)); }},
      {"ChangeCertificate", Kind::kFlag, [](O& o) -> Value { return o.ChangeCertificate(); },
       [](O& o, const Value& v) { o.SetChangeCertificate(Flag(v)); }},
      {"CryptoSrvName", Kind::kText, [](O& o) -> Value { return o.GetCryptoSrvName(); },
       [](O& o, const Value& v) { o.SetCryptoSRVName(Text(v)); }},
      {"CryptoSrvAppName", Kind::kText, [](O& o) -> Value { return o.GetCryptoSrvAppName(); },
       [](O& o, const Value& v) { o.SetCryptoSRVAppName(Text(v)); }},
      {"CryptoSrvSession", Kind::kText, [](O& o) -> Value { return o.GetCryptoSrvSession(); },
       [](O& o, const Value& v) { o.SetCryptoSRVSession(Text(v)); }},
  };
  return keys;
}

// Matches without regard to case, so "dsport" finds DSPort. On no match the error names every key
// and echoes at most 40 characters of the input.
const ConfigKey& FindKey(const std::string& name) {
  for (const ConfigKey& k : ConfigKeys())
    if (Lower(k.name) == Lower(name)) return k;
  std::string known;
  for (const ConfigKey& k : ConfigKeys()) known += std::string(known.empty() ? "" : ", ") + k.name;
  throw UsageError("unknown key '" + name.substr(0, 40) + "'; the keys are " + known);
}

// Numbers must lie in 0..65535, and ParseNumber is given the key name for its message. Flags
// accept 1/0, true/false, yes/no or on/off in any case, so "On" gives true.
Value ParseValue(const ConfigKey& key, const std::string& text) {
  switch (key.kind) {
    case Kind::kText:
      return text;
    case Kind::kNumber:
      return ParseNumber(text, 0, 65535, key.name);
    case Kind::kFlag: {
      const std::string t = Lower(text);
      if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
      if (t == "0" || t == "false" || t == "no" || t == "off") return false;
      throw UsageError(std::string(key.name) + " is true or false, not '" + text.substr(0, 40) +
                       "'");
    }
  }
  return text;
}

const char* MonitorEventName(int32_t code) {
  const char* names[] = {
      "",         "evmConnecting",       "evmConnect",          "evmDisconnect", "evmConnectBroke",
      "evmError", "evmCryptoFatalError", "evmCryptoLightError", "evmCryptoOk",   "evmCloseService"};
  // The index is the event code, and slot 0 is never returned: codes 1 to 9 get names, and 0,
  // negative or larger codes give "unknown".
  return code >= 1 && code <= 9 ? names[code] : "unknown";
}

void NoPositionals(const ParsedArgs& args, const char* command) {
  if (!args.positionals().empty()) throw UsageError(std::string(command) + " takes no arguments");
}

}  // namespace

int RunStatus(const GlobalOptions& global, const ParsedArgs& args) {
  NoPositionals(args, "status");
  auto bus = OpenConnection(global);
  DSOptControl opt(bus);
  // Read once so that online and online_since agree; when offline, working time is not asked for
  // and online_since is empty.
  const bool online = opt.IsOnline();
  std::vector<std::pair<std::string, Value>> pairs = {
      {"version", opt.GetDSVersion()},
      {"client_name", opt.DSClientName()},
      {"node", opt.NodeName()},
      {"node_address", opt.DSIPAdress() + ":" + std::to_string(opt.DSPort())},
      {"online", online},
      {"online_since", online ? opt.GetTimeWorking() : std::string()},
      {"out_queue", int64_t{opt.GetQuereMessageCount("OutQueue")}},
      {"in_queue", int64_t{opt.GetQuereMessageCount("InQueue")}},
      {"sent", int64_t{opt.GetSentMsgCount()}},
      {"received", int64_t{opt.GetReceivedMsgCount()}},
      {"clients", int64_t{opt.GetClientCount()}},
      {"crypto_status", int64_t{opt.CryptoStatus()}},
      {"owner", opt.OwnerName()},
      {"certificate_from", opt.notBefore()},
      {"certificate_to", opt.notAfter()},
  };
  PrintPairs(global, pairs);
  return 0;
}

int RunQueues(const GlobalOptions& global, const ParsedArgs& args) {
  NoPositionals(args, "queues");
  auto bus = OpenConnection(global);
  DSOptControl opt(bus);
  // Each name is preceded by CR LF.
  const std::string all = opt.GetAllQueres();
  std::vector<std::string> names;
  // Splits on CR LF and drops empty pieces, so the leading separator is harmless: "\r\nA\r\nB"
  // yields "A", then "B", then at passes the end. An empty reply yields no names.
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) end = all.size();
    if (end > at) names.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  std::vector<std::string> json;
  for (const std::string& name : names) {
    const int32_t count = opt.GetQuereMessageCount(name);
    // JSON mode gathers one object per queue and prints a single array after the loop; text mode
    // prints name and count tab-separated as it goes.
    if (global.json)
      json.push_back(JsonObject().Add("name", name).Add("messages", int64_t{count}).str());
    else
      std::cout << name << "\t" << count << "\n";
  }
  if (global.json) std::cout << JsonArray(json) << "\n";
  return 0;
}

int RunConfig(const GlobalOptions& global, const ParsedArgs& args) {
  const std::vector<std::string>& p = args.positionals();
  // All argument checks, key lookup and value parsing come before OpenConnection, so a usage error
  // never contacts the service.
  if (p.empty() || (p[0] != "get" && p[0] != "set"))
    throw UsageError("config wants get [KEY] or set KEY VALUE");
  if (p[0] == "get" && p.size() > 2) throw UsageError("config get takes at most one KEY");
  if (p[0] == "set" && p.size() != 3) throw UsageError("config set wants KEY VALUE");
  // For set, p has exactly three items, so key is not null below; a bare get leaves it null and
  // lists every key.
  const ConfigKey* key = p.size() > 1 ? &FindKey(p[1]) : nullptr;
  std::optional<Value> value;
  if (p[0] == "set") {
    if (!key->set) throw UsageError(std::string(key->name) + " cannot be set");
    value = ParseValue(*key, p[2]);
  }

  auto bus = OpenConnection(global);
  DSOptControl opt(bus);
  if (value) {
    key->set(opt, *value);
    return 0;
  }
  std::vector<std::pair<std::string, Value>> pairs;
  if (key) {
    const Value v = key->get(opt);
    // A single key in text mode prints only the bare value, with no "name:" prefix.
    if (!global.json) {
      std::cout << Human(v) << "\n";
      return 0;
    }
    pairs.emplace_back(key->name, v);
  } else {
    for (const ConfigKey& k : ConfigKeys()) pairs.emplace_back(k.name, k.get(opt));
  }
  PrintPairs(global, pairs);
  return 0;
}

int RunConnect(const GlobalOptions& global, const ParsedArgs& args) {
  NoPositionals(args, "connect");
  auto bus = OpenConnection(global);
  DSOptControl(bus).Connect();
  return 0;
}

int RunDisconnect(const GlobalOptions& global, const ParsedArgs& args) {
  NoPositionals(args, "disconnect");
  auto bus = OpenConnection(global);
  DSOptControl(bus).Disconnect();
  return 0;
}

namespace {

bool IsLogFolder(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// "<folder>/<yyyymmdd>.log" of today, local time: the service's daily file.
std::string TodaysFile(const std::string& folder) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  return folder + "/" + day + ".log";
}

}  // namespace

int RunLog(const GlobalOptions& global, const ParsedArgs& args) {
  const std::vector<std::string>& p = args.positionals();
  if (p.size() > 1) throw UsageError("log takes at most one NAME");
  const std::string name = p.empty() ? "system" : p[0];
  // A folder, or one file of a folder; never a way out of the log root.
  const size_t slash = name.find('/');
  const bool folder = slash == std::string::npos;
  // A FOLDER/YYYYMMDD.log name has exactly 13 characters after the slash: eight digits, then
  // ".log". A second slash fails the digit or length check.
  if (!(folder ? IsLogFolder(name)
               : IsLogFolder(name.substr(0, slash)) && name.size() == slash + 13 &&
                     std::all_of(name.begin() + slash + 1, name.begin() + slash + 9, ::isdigit) &&
                     name.compare(slash + 9, 4, ".log") == 0))
    throw UsageError("a log NAME is a log folder (system, comm...) or FOLDER/YYYYMMDD.log");
  const bool follow = args.Has("follow");
  if (follow && global.json) throw UsageError("--follow prints text, not JSON");
  sigset_t stop;
  if (follow) {
    // Blocked before the bus thread starts, so that only sigtimedwait sees them.
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }
  auto bus = OpenConnection(global);
  DSOptControl opt(bus);
  // A bare folder means today's file in it, named by local date.
  const std::string file = folder ? TodaysFile(name) : name;
  if (!follow) {
    const std::string text = opt.GetLog(file);
    if (global.json) {
      std::cout << JsonObject().Add("name", file).Add("text", text).str() << "\n";
      return 0;
    }
    std::cout << text;
    // The newline ends the output even when the log's last line has none; an empty log prints
    // nothing.
    if (!text.empty() && text.back() != '\n') std::cout << "\n";
    return 0;
  }
  // Following: the file as it is, then what it gains, read by offset; the
  // next day's file from its start. A service without GetLogFrom is
  // followed the old way, its whole file read at each step.
  bool whole_files = false;
  // Returns the new text from offset together with the offset to pass next time.
  auto read = [&](const std::string& f, int64_t offset) -> std::pair<std::string, int64_t> {
    if (!whole_files) {
      try {
        return opt.GetLogFrom(f, offset);
      } catch (const client::ServiceError& e) {
        // Only an UnknownMethod error switches to whole-file reads, and the switch is permanent;
        // any other service error propagates and ends the command.
        if (std::string_view(e.what()).find("UnknownMethod") == std::string_view::npos) throw;
        whole_files = true;
      }
    }
    std::string text = opt.GetLog(f);
    const auto size = static_cast<int64_t>(text.size());
    if (offset > size) offset = 0;  // the file was made anew
    // With whole-file reads, the next offset is the file's length, so the next call returns only
    // bytes added since this one.
    return {text.substr(static_cast<size_t>(offset)), size};
  };
  // Only a folder gets a Today callback, letting the follower move to the next day's file; an
  // explicit file is followed alone.
  LogFollower follower(
      file, read,
      folder ? LogFollower::Today([&] { return TodaysFile(name); }) : LogFollower::Today());
  auto print = [](const std::string& text) { std::cout << text << std::flush; };
  for (;;) {
    follower.Poll(print);
    const timespec step{1, 0};
    // Waits up to one second for SIGINT or SIGTERM, which are blocked and so only collected here.
    // A signal returns its number and ends the loop; a timeout returns -1 and the file is polled
    // again.
    if (sigtimedwait(&stop, nullptr, &step) > 0) break;
  }
  return 0;
}

int RunMonitor(const GlobalOptions& global, const ParsedArgs& args) {
  NoPositionals(args, "monitor");
  // Both are optional: without --count the monitor runs until a signal or the deadline, and --wait
  // allows at most one week in seconds.
  const std::optional<int64_t> count = args.Number("count", 1, 1000000);
  const std::optional<int64_t> wait = args.Number("wait", 1, 7 * 24 * 3600);
  // Blocked before the bus thread starts, so that only sigtimedwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Declared before the objects whose events use them, so they outlive them.
  std::mutex mu;
  std::atomic<int64_t> seen{0};
  auto bus = OpenConnection(global);
  DSOptControl opt(bus);
  // Events arrive on the bus thread and may overlap, so the mutex keeps each printed line whole.
  // seen is atomic because the main loop reads it.
  auto print = [&](const char* event, int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    if (global.json) {
      std::cout << JsonObject()
                       .Add("event", event)
                       .Add("code", int64_t{code})
                       .Add("name", MonitorEventName(code))
                       .Add("text", text)
                       .str();
    } else {
      char when[32];
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
      std::cout << when << "  " << event << "  " << code << " " << MonitorEventName(code)
                << (text.empty() ? "" : "  ") << text;
    }
    // std::endl flushes each event, so a script reading a pipe sees it at once.
    std::cout << std::endl;
    ++seen;
  };
  DSOptControl::Events events;
  events.on_connect = [&](int32_t code, const std::string& text) {
    print("OnConnect", code, text);
  };
  events.on_change_status = [&](int32_t code, const std::string& text) {
    print("OnChangeStatus", code, text);
  };
  opt.Advise(std::move(events));
  // Tells a person (and a script waiting for it) that events now arrive.
  std::cerr << "veltctl: watching the service on " << bus->description() << std::endl;

  // Without --wait the deadline is the clock's maximum, so the time test below never fires.
  const auto deadline = wait ? std::chrono::steady_clock::now() + std::chrono::seconds(*wait)
                             : std::chrono::steady_clock::time_point::max();
  // Stops when the count is reached, the deadline passes or a signal comes. A count can be passed
  // slightly when events arrive together.
  while (!count || seen < *count) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Short steps: the count is reached on the bus thread.
    const timespec step{0, 200 * 1000 * 1000};
    if (sigtimedwait(&stop, nullptr, &step) > 0) break;
  }
  return 0;
}

}  // namespace velt::ctl
