/*
 * Builds the request bytes of the HTTP CONNECT, SOCKS 4/4A and SOCKS 5 handshakes and judges the
 * replies. Each check is fed every byte received so far for one step. It answers with a
 * ReplyCheck: kNeedMore with the total size to wait for, kDone with the bytes the step consumes,
 * or kFailed with text prefixed "Proxy error: ". The caller sends a builder's output, then grows
 * the reply until its check stops asking for more. SOCKS 5 runs the greeting, the optional
 * credentials and then the connect, each with its own check.
 */
#include "certkit/carriers/proxy_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/base64.h"
#include "platform/unique_fd.h"

namespace velt::certkit::carriers {
namespace {

// The longest part of a proxy's status line kept in an error text.
constexpr size_t kMaxStatusText = 256;

ReplyCheck NeedMore(size_t size) { return {ReplyCheck::kNeedMore, size, 0, {}}; }
ReplyCheck Done(size_t size, int method = 0) { return {ReplyCheck::kDone, size, method, {}}; }
ReplyCheck Failed(std::string text) {
  return {ReplyCheck::kFailed, 0, 0, "Proxy error: " + std::move(text)};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips "<digits>" at `at`; false when there is none.
bool SkipDigits(std::string_view s, size_t& at) {
  const size_t start = at;
  while (at < s.size() && IsDigit(s[at])) ++at;
  return at > start;
}

// "HTTP/<digits>.<digits> " at the start of the status line.
bool HasHttpVersion(std::string_view line, size_t* after) {
  // Example: "HTTP/1.1 200 OK" sets *after to 9, the index of the status code; "HTTP/1 200" fails
  // for lack of the dot.
  if (line.substr(0, 5) != "HTTP/") return false;
  size_t at = 5;
  if (!SkipDigits(line, at) || at >= line.size() || line[at] != '.') return false;
  ++at;
  if (!SkipDigits(line, at) || at >= line.size() || line[at] != ' ') return false;
  *after = at + 1;
  return true;
}

// The proxy's text, bounded, with control bytes replaced, for an error text.
std::string Printable(std::string_view text) {
  // The cut at kMaxStatusText bounds the error text whatever the proxy sends; control bytes, CR
  // and LF among them, become '?'.
  std::string out(text.substr(0, kMaxStatusText));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

void AppendPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
}

// The four bytes of a dotted IPv4 address, false for anything else.
bool Ipv4Bytes(const std::string& target, uint8_t bytes[4]) {
  in_addr address{};
  // inet_pton takes only the four-part dotted form, so a host name returns false here.
  if (::inet_pton(AF_INET, target.c_str(), &address) != 1) return false;
  std::memcpy(bytes, &address, 4);
  return true;
}

}  // namespace

std::string HttpConnectRequest(const std::string& target, uint16_t port, const std::string& user,
                               const std::string& password) {
  const std::string where = target + ":" + std::to_string(port);
  // The Host header repeats the target, as an HTTP/1.1 request needs one.
  std::string request = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
  if (!user.empty() || !password.empty()) {
    const std::string credentials = user + ":" + password;
    // Example: user "u" and password "p" encode "u:p" as dTpw.
    request += "Proxy-Authorization: Basic " + Base64Encode(AsBytes(credentials)) + "\r\n";
  }
  // The empty line ends the header whether or not credentials were sent: a
  // proxy waits for it before it answers.
  request += "\r\n";
  return request;
}

ReplyCheck CheckHttpReply(std::span<const uint8_t> reply) {
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  // A reply that cannot become "HTTP/..." is refused at once.
  const std::string_view prefix = text.substr(0, 5);
  // Compares only as many bytes as have arrived, so "HT" waits for more while "XY" fails at once.
  if (std::string_view("HTTP/").substr(0, prefix.size()) != prefix)
    return Failed("HTTP response was absent");
  // The header ends with an empty line (CRLF, or LF alone from lax proxies).
  size_t end = std::string_view::npos;
  // Both endings are searched and the earlier one wins, so a bare-LF blank line ahead of a CRLF
  // one is honoured; end is the header size including the blank line.
  if (const size_t lf = text.find("\n\n"); lf != std::string_view::npos) end = lf + 2;
  if (const size_t crlf = text.find("\n\r\n"); crlf != std::string_view::npos)
    end = std::min(end, crlf + 3);
  if (end == std::string_view::npos) {
    if (text.size() >= kMaxHttpReplyHeader) return Failed("HTTP response header too long");
    // Asks for at least one byte more than is held, since where the header ends cannot be known in
    // advance.
    return NeedMore(text.size() + 1);
  }
  std::string_view status = text.substr(0, text.find('\n'));
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  size_t code_at = 0;
  if (!HasHttpVersion(status, &code_at)) return Failed("HTTP response was absent");
  const std::string_view code = status.substr(code_at, 3);
  // Only a three-digit code starting with 2 and followed by a space or the end of the line
  // succeeds: "200 OK" and "204" pass, while "2000" and "301" fail.
  const bool success = code.size() == 3 && code[0] == '2' && IsDigit(code[1]) && IsDigit(code[2]) &&
                       (status.size() == code_at + 3 || status[code_at + 3] == ' ');
  if (!success) return Failed(Printable(status));
  return Done(end);
}

std::vector<uint8_t> Socks4Request(const std::string& target, uint16_t port,
                                   const std::string& user) {
  std::vector<uint8_t> out = {4, 1};
  AppendPort(out, port);
  uint8_t address[4];
  const bool dotted = Ipv4Bytes(target, address);
  if (!dotted) {
    // SOCKS 4A: an address 0.0.0.x with x non-zero asks the proxy to
    // resolve the name that follows the user name.
    address[0] = address[1] = address[2] = 0;
    address[3] = 1;
  }
  out.insert(out.end(), address, address + 4);
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(0);
  if (!dotted) {
    out.insert(out.end(), target.begin(), target.end());
    out.push_back(0);
  }
  return out;
}

ReplyCheck CheckSocks4Reply(std::span<const uint8_t> reply) {
  // A SOCKS 4 reply is always 8 bytes: a zero version, the status, the port and the address.
  if (reply.size() < 8) return NeedMore(8);
  if (reply[0] != 0) return Failed("SOCKS proxy responded with unexpected reply code version");
  switch (reply[1]) {
    case 90:
      return Done(8);
    case 92:
      return Failed("SOCKS server wanted IDENTD on client");
    case 93:
      return Failed("Username and IDENTD on client don't agree");
    default:
      return Failed("Error while communicating with proxy");
  }
}

std::vector<uint8_t> Socks5Greeting(bool offer_credentials) {
  // Methods offered: 0 (none) and, with credentials, also 2 (user name and password).
  if (offer_credentials) return {5, 2, 0, 2};
  return {5, 1, 0};
}

ReplyCheck CheckSocks5Method(std::span<const uint8_t> reply, bool offered_credentials) {
  if (reply.size() < 2) return NeedMore(2);
  if (reply[0] != 5) return Failed("SOCKS proxy returned unexpected version");
  switch (reply[1]) {
    case 0:
      return Done(2, 0);
    case 2:
      if (!offered_credentials)
        return Failed("Server chose username/password authentication but we didn't offer it!");
      return Done(2, 2);
    case 1:
      return Failed("We don't support GSSAPI authentication");
    case 3:
      return Failed("Trying to handle a SOCKS5 CHAP request in telnet-only build");
    default:
      return Failed("SOCKS proxy did not accept our authentication");
  }
}

std::vector<uint8_t> Socks5Credentials(const std::string& user, const std::string& password) {
  std::vector<uint8_t> out = {1};
  for (const std::string* field : {&user, &password}) {
    if (field->empty()) {
      // An empty field goes as length 1 and one zero byte, not as length 0.
      out.push_back(1);
      out.push_back(0);
      continue;
    }
    // Longer fields are cut to 255 bytes, the most a one-byte length can state.
    const size_t size = std::min<size_t>(field->size(), 255);
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), field->begin(), field->begin() + static_cast<ptrdiff_t>(size));
  }
  return out;
}

ReplyCheck CheckSocks5AuthReply(std::span<const uint8_t> reply) {
  if (reply.size() < 2) return NeedMore(2);
  if (reply[0] != 1) return Failed("SOCKS password subnegotiation contained wrong version number");
  if (reply[1] != 0) return Failed("SOCKS proxy refused password authentication");
  return Done(2);
}

std::vector<uint8_t> Socks5ConnectRequest(const std::string& target, uint16_t port) {
  std::vector<uint8_t> out = {5, 1, 0};
  uint8_t address[4];
  if (Ipv4Bytes(target, address)) {
    out.push_back(1);
    out.insert(out.end(), address, address + 4);
  } else {
    out.push_back(3);
    // The name length is one byte, so the name must be 1 to 255 bytes, as the header requires.
    out.push_back(static_cast<uint8_t>(target.size()));
    out.insert(out.end(), target.begin(), target.end());
  }
  AppendPort(out, port);
  return out;
}

ReplyCheck CheckSocks5ConnectReply(std::span<const uint8_t> reply) {
  // VER REP RSV ATYP, then the bound address and port (RFC 1928 6).
  if (reply.size() < 5) return NeedMore(5);
  // Reached only with at least five bytes, so reply[4], the name length of address type 3, can be
  // read below.
  if (reply[0] != 5) return Failed("SOCKS proxy returned wrong version number");
  static constexpr const char* kReplies[] = {
      "General SOCKS server failure", "Connection not allowed by ruleset",
      "Network unreachable",          "Host unreachable",
      "Connection refused",           "TTL expired",
      "Command not supported",        "Address type not supported"};
  if (reply[1] >= 1 && reply[1] <= 8) return Failed(kReplies[reply[1] - 1]);
  if (reply[1] != 0) return Failed("Unrecognised SOCKS error code " + std::to_string(reply[1]));
  size_t size = 0;
  // Address type 1 is IPv4; every other type, IPv6 among them, is refused.
  if (reply[3] == 1) {
    size = 10;
  } else if (reply[3] == 3) {
    // Type 3 takes 4 header bytes, the length byte at reply[4], the name and 2 port bytes; for
    // example, a 9-byte name gives 16.
    size = 7 + size_t{reply[4]};
  } else {
    return Failed("SOCKS proxy returned unrecognised address format");
  }
  if (reply.size() < size) return NeedMore(size);
  return Done(size);
}

}  // namespace velt::certkit::carriers
