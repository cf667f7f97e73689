#include "certkit/directory/mem_carrier.h"

#include <algorithm>

#include "platform/error.h"

namespace velt::certkit::ldap {

int TMEM::Connect(const std::string& host, const std::string& port, int /*timeout_ms*/) {
  if (host.empty() || port.empty()) return kBadParameter;
  try {
    server_ = std::make_unique<TLDS>(host, port, fs_);
  } catch (const Error&) {
    return kBadParameter;
  }
  response_.clear();
  read_ = 0;
  return 0;
}

int TMEM::WriteData(std::span<const uint8_t> message) {
  if (!server_) return kNotConnected;
  try {
    return server_->ProcessRequest(message);
  } catch (...) {
    // Out of memory inside the server: the library's unexpected failure.
    return kUnexpected;
  }
}

int TMEM::ReadData(std::span<uint8_t> out) {
  if (!server_) return kNotConnected;
  // A read after the whole response starts the next one (the client's first
  // read of a response is 6 bytes; a later read that happens to be 6 bytes
  // long still continues the current response).
  if (read_ == response_.size()) {
    auto next = server_->TakeResponse();
    if (!next) return kNoData;
    response_ = std::move(*next);
    read_ = 0;
  }
  if (out.size() > response_.size() - read_) return kNoData;
  std::copy_n(response_.begin() + static_cast<ptrdiff_t>(read_), out.size(), out.begin());
  read_ += out.size();
  return 0;
}

void TMEM::Disconnect() {
  server_.reset();
  response_.clear();
  read_ = 0;
}

}  // namespace velt::certkit::ldap
