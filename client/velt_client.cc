#include "client/velt_client.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "client/bus_names.h"

namespace velt::client {
namespace {

constexpr int32_t kFailure = static_cast<int32_t>(0x80004005);  // E_FAIL

std::string ObjectInterface(const char* name) { return std::string(bus::kInterfacePrefix) + name; }

// "0xHHHHHHHH: text" -> the code and the text.
std::pair<int32_t, std::string> ParseServiceError(const std::string& message) {
  constexpr size_t kCodeSize = 10;  // "0x" and 8 digits
  if (message.size() >= kCodeSize + 2 && message.compare(0, 2, "0x") == 0 &&
      message.compare(kCodeSize, 2, ": ") == 0) {
    const std::string digits = message.substr(2, 8);
    char* end = nullptr;
    const unsigned long code = std::strtoul(digits.c_str(), &end, 16);
    if (end != nullptr && *end == '\0')
      return {static_cast<int32_t>(static_cast<uint32_t>(code)), message.substr(kCodeSize + 2)};
  }
  return {kFailure, message};
}

}  // namespace

void Object::ThrowServiceError(const sdbus::Error& e) {
  if (e.getName() == bus::kErrorName) {
    auto [code, text] = ParseServiceError(e.getMessage());
    throw ServiceError(code, text);
  }
  throw ServiceError(kFailure, e.getName() + ": " + e.getMessage());
}

namespace {

// The service's unit is installed on this machine (in VELT_UNIT_DIR when set).
bool ServiceInstalled() {
  const char* dir = std::getenv(bus::kUnitDirVariable);
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : bus::kDefaultUnitDir) + "/" +
      bus::kUnitFileName;
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

std::shared_ptr<Connection> Connection::Open(bool system_bus) {
  std::shared_ptr<Connection> c(new Connection());
  const char* address = std::getenv(bus::kBusAddressVariable);
  system_bus = system_bus || ServiceInstalled();
  try {
    if (address != nullptr && *address != '\0') {
      c->description_ = std::string("the bus at ") + address;
      c->bus_ = sdbus::createSessionBusConnectionWithAddress(address);
    } else if (system_bus) {
      c->description_ = "the system bus";
      c->bus_ = sdbus::createSystemBusConnection();
    } else {
      c->description_ = "the session bus";
      c->bus_ = sdbus::createSessionBusConnection();
    }
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

std::shared_ptr<Connection> Connection::OpenAt(const std::string& address) {
  std::shared_ptr<Connection> c(new Connection());
  c->description_ = "the bus at " + address;
  try {
    c->bus_ = sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

std::shared_ptr<Connection> Connection::OpenSystem() {
  std::shared_ptr<Connection> c(new Connection());
  c->description_ = "the system bus";
  try {
    c->bus_ = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

bool Connection::ValidRemoteHost(const std::string& host) {
  // It becomes an argument of ssh: nothing that ssh could read as an option.
  const size_t at = host.find('@');
  const std::string user = at == std::string::npos ? "" : host.substr(0, at);
  const std::string machine = at == std::string::npos ? host : host.substr(at + 1);
  auto fits = [](const std::string& part, bool colon) {
    if (part.empty() || part.size() > 255 || part[0] == '-' || part[0] == '.') return false;
    for (char ch : part) {
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_';
      if (!plain && !(colon && ch == ':')) return false;
    }
    return true;
  };
  return (at == std::string::npos || fits(user, false)) && fits(machine, true);
}

std::shared_ptr<Connection> Connection::OpenRemote(const std::string& host) {
  if (!ValidRemoteHost(host))
    throw ServiceError(static_cast<int32_t>(0x80070057), "not a host name: " + host.substr(0, 64));
  std::shared_ptr<Connection> c(new Connection());
  c->description_ = "the system bus of " + host;
  try {
    c->bus_ = sdbus::createRemoteSystemBusConnection(host);
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

std::shared_ptr<Connection> Connection::Finish(std::shared_ptr<Connection> c) {
  try {
    auto driver = sdbus::createProxy(*c->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    driver->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(bus::kServiceName))
        .storeResultsTo(c->service_);
  } catch (const sdbus::Error& e) {
    if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner")
      throw ServiceError(kFailure, "cannot reach " + c->description_ + ": " + e.getMessage());
    throw ServiceError(kFailure, std::string("the delivery service (") + bus::kServiceName +
                                     ") is not running on " + c->description_);
  }
  // Events arrive on this thread; calls are made from the caller's.
  c->bus_->enterEventLoopAsync();
  return c;
}

Connection::~Connection() {
  if (bus_) bus_->leaveEventLoop();
}

std::string Connection::CreateInstance(const std::string& clsid) {
  try {
    auto factory = sdbus::createProxy(*bus_, service_, bus::kFactoryPath);
    sdbus::ObjectPath path;
    factory->callMethod("CreateInstance")
        .onInterface(bus::kFactoryInterface)
        .withArguments(clsid)
        .storeResultsTo(path);
    return path;
  } catch (const sdbus::Error& e) {
    if (e.getName() == bus::kErrorName) {
      auto [code, text] = ParseServiceError(e.getMessage());
      throw ServiceError(code, text);
    }
    throw ServiceError(kFailure, e.getName() + ": " + e.getMessage());
  }
}

Object::Object(std::shared_ptr<Connection> connection, std::string path, std::string interface)
    : connection_(std::move(connection)), path_(std::move(path)), interface_(std::move(interface)) {
  proxy_ = sdbus::createProxy(connection_->bus(), connection_->service(), path_);
}

Object::~Object() {
  if (!proxy_ || path_ == "/") return;
  try {
    proxy_->callMethod("Release").onInterface(bus::kObjectInterface);
  } catch (const sdbus::Error&) {
    // The service went first; nothing is left to release.
  }
}

void Object::CallCommon(const std::string& member) {
  Guard([&] { proxy_->callMethod(member).onInterface(bus::kObjectInterface); });
}

std::pair<sdbus::Variant, std::vector<sdbus::Variant>> Object::Invoke(
    int32_t dispid, const std::vector<sdbus::Variant>& args) {
  return Guard([&] {
    sdbus::Variant result;
    std::vector<sdbus::Variant> out;
    proxy_->callMethod("Invoke")
        .onInterface(bus::kObjectInterface)
        .withArguments(dispid, args)
        .storeResultsTo(result, out);
    return std::make_pair(result, out);
  });
}

std::vector<int32_t> Object::GetIDsOfNames(const std::vector<std::string>& names) {
  return Guard([&] {
    std::vector<int32_t> ids;
    proxy_->callMethod("GetIDsOfNames")
        .onInterface(bus::kObjectInterface)
        .withArguments(names)
        .storeResultsTo(ids);
    return ids;
  });
}

Message::Message(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance("{C548220F-A1BA-409A-B92E-D59FB7BC4D84}"),
             ObjectInterface("IVELT3Message")) {}

Message::Message(std::shared_ptr<Connection> connection, std::string path)
    : Object(std::move(connection), std::move(path), ObjectInterface("IVELT3Message")) {}

DeliverySubSystem3::DeliverySubSystem3(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance("{43E45C95-7A6D-4A73-B676-CA472E4558B3}"),
             ObjectInterface("IDeliverySubSystem3")),
      events_(std::make_shared<Events>()) {}

void DeliverySubSystem3::Advise(Events events) {
  *events_ = std::move(events);
  if (!events_registered_) {
    const std::string iface = ObjectInterface("IDeliverySubSystem3Events");
    std::shared_ptr<Events> sink = events_;
    proxy_->uponSignal("OnNewMessage").onInterface(iface).call([sink](int32_t in_box) {
      if (sink->on_new_message) sink->on_new_message(in_box);
    });
    proxy_->uponSignal("OnConnection")
        .onInterface(iface)
        .call([sink](int32_t code, const std::string& text) {
          if (sink->on_connection) sink->on_connection(code, text);
        });
    proxy_->uponSignal("OnChangeStatus")
        .onInterface(iface)
        .call([sink](int32_t status, const std::string& text) {
          if (sink->on_change_status) sink->on_change_status(status, text);
        });
    proxy_->finishRegistration();
    events_registered_ = true;
  }
  CallCommon("Advise");
}

void DeliverySubSystem3::Unadvise() { CallCommon("Unadvise"); }

DSInfo DeliverySubSystem3::GetDSInfo() {
  auto info = Call<sdbus::Struct<std::string, std::string, int32_t, std::string>>("GetDSInfo");
  return {std::get<0>(info), std::get<1>(info), std::get<2>(info), std::get<3>(info)};
}

ParticipantInfo DeliverySubSystem3::GetCryptoSrvName() {
  auto p = Call<sdbus::Struct<std::string, std::string, std::string>>("GetCryptoSrvName");
  return {std::get<0>(p), std::get<1>(p), std::get<2>(p)};
}

DSOptControl::DSOptControl(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance("{6F3EADFD-A41B-4630-AF11-5D708AF81E51}"),
             ObjectInterface("IDSOptControl")),
      events_(std::make_shared<Events>()) {}

void DSOptControl::Advise(Events events) {
  *events_ = std::move(events);
  if (!events_registered_) {
    const std::string iface = ObjectInterface("IDSOptEvents");
    std::shared_ptr<Events> sink = events_;
    proxy_->uponSignal("OnConnect")
        .onInterface(iface)
        .call([sink](int32_t code, const std::string& text) {
          if (sink->on_connect) sink->on_connect(code, text);
        });
    proxy_->uponSignal("OnChangeStatus")
        .onInterface(iface)
        .call([sink](int32_t code, const std::string& text) {
          if (sink->on_change_status) sink->on_change_status(code, text);
        });
    proxy_->finishRegistration();
    events_registered_ = true;
  }
  CallCommon("Advise");
}

void DSOptControl::Unadvise() { CallCommon("Unadvise"); }

}  // namespace velt::client
