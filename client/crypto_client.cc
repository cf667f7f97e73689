/*
 * Wraps the service's crypto automation objects as client proxies: each constructor either asks
 * the factory for a new instance by class id or adopts an object path the service returned, and
 * binds it to "org.velt." plus the interface name. Members with byte bodies build and read the
 * sd-bus message directly through CallRaw with a one-hour timeout, while simple ones go through
 * Object's typed Call helpers. Lookups turn returned object paths into CertInfo or CRLInfo, with
 * "/" meaning nothing was found. The descriptor members send two file descriptors instead of
 * bodies, and OffersDescriptors probes once whether the service knows them and caches the answer.
 */
#include "client/crypto_client.h"

#include <systemd/sd-bus.h>

#include "client/bus_names.h"

namespace velt::client {
namespace {

// Class ids handed to the factory's CreateInstance by the one-argument constructors below.
constexpr char kExCryptoUsageClsid[] = "{5D5F7C7F-3A22-4228-BD71-F531E60BEA19}";
constexpr char kCertInfoClsid[] = "{9A962396-6781-4579-AD35-73FB9FA2289A}";
constexpr char kCRLInfoClsid[] = "{D4C05948-1A20-4903-BF36-0BFC314270F4}";
// A signature or an envelope of a large body takes as long as it takes.
constexpr uint64_t kLongCallUsec = uint64_t{3600} * 1000 * 1000;

// Builds the library interface name, e.g. "ICertInfo" becomes "org.velt.ICertInfo".
std::string Interface(const char* name) { return std::string(bus::kInterfacePrefix) + name; }

}  // namespace

// The connection is copied, not moved, into Object because the same argument list also calls
// CreateInstance on it, and the order in which arguments are evaluated is unspecified.
CertInfo::CertInfo(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance(kCertInfoClsid), Interface("ICertInfo")) {}
// Adopts an object the service already made, so destroying this wrapper releases that object on
// the service.
CertInfo::CertInfo(std::shared_ptr<Connection> connection, std::string path)
    : Object(std::move(connection), std::move(path), Interface("ICertInfo")) {}

CRLInfo::CRLInfo(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance(kCRLInfoClsid), Interface("ICRLInfo")) {}
CRLInfo::CRLInfo(std::shared_ptr<Connection> connection, std::string path)
    : Object(std::move(connection), std::move(path), Interface("ICRLInfo")) {}

ExCryptoUsage::ExCryptoUsage(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance(kExCryptoUsageClsid),
             Interface("IExCryptoUsage")) {}

// Sends one byte array, plus a string when `name` is set, and reads one byte array back, each as a
// single block. The reply bytes are copied into `out` inside the reader because they point into
// the reply message, which is freed once CallRaw returns.
std::vector<uint8_t> ExCryptoUsage::BytesToBytes(const std::string& member,
                                                 std::span<const uint8_t> in,
                                                 const std::string* name) {
  std::vector<uint8_t> out;
  CallRaw(
      member,
      [&](sd_bus_message* m) {
        CheckRawCall(sd_bus_message_append_array(m, 'y', in.data(), in.size()), "append bytes");
        // Only cryptDataBin passes a name; the other members take just the bytes.
        if (name != nullptr)
          CheckRawCall(sd_bus_message_append_basic(m, 's', name->c_str()), "append a name");
      },
      [&](sd_bus_message* m) {
        const void* data = nullptr;
        size_t size = 0;
        CheckRawCall(sd_bus_message_read_array(m, 'y', &data, &size), "read bytes");
        const auto* bytes = static_cast<const uint8_t*>(data);
        out.assign(bytes, bytes + size);
      },
      kLongCallUsec);
  return out;
}

std::vector<uint8_t> ExCryptoUsage::SignDataBin(std::span<const uint8_t> data) {
  return BytesToBytes("SignDataBin", data);
}

// The reply is "ays": the content first, then the report, and the reader must take them in that
// order.
std::pair<std::vector<uint8_t>, std::string> ExCryptoUsage::VerifySignDataBin(
    std::span<const uint8_t> message) {
  std::pair<std::vector<uint8_t>, std::string> result;
  CallRaw(
      "VerifySignDataBin",
      [&](sd_bus_message* m) {
        CheckRawCall(sd_bus_message_append_array(m, 'y', message.data(), message.size()),
                     "append bytes");
      },
      [&](sd_bus_message* m) {
        const void* data = nullptr;
        size_t size = 0;
        CheckRawCall(sd_bus_message_read_array(m, 'y', &data, &size), "read bytes");
        const auto* bytes = static_cast<const uint8_t*>(data);
        result.first.assign(bytes, bytes + size);
        const char* report = nullptr;
        CheckRawCall(sd_bus_message_read_basic(m, 's', &report), "read the report");
        result.second = report;
      },
      kLongCallUsec);
  return result;
}

std::vector<uint8_t> ExCryptoUsage::cryptDataBin(std::span<const uint8_t> data,
                                                 const std::string& to) {
  return BytesToBytes("cryptDataBin", data, &to);
}

std::vector<uint8_t> ExCryptoUsage::decryptDataBin(std::span<const uint8_t> message) {
  return BytesToBytes("decryptDataBin", message);
}

std::string ExCryptoUsage::getClientName() { return Call<std::string>("getClientName"); }

std::vector<uint8_t> ExCryptoUsage::setAuthentic() { return CallForBytes("setAuthentic"); }

std::vector<uint8_t> ExCryptoUsage::DoneAuthentic(std::span<const uint8_t> challenge) {
  return BytesToBytes("DoneAuthentic", challenge);
}

void ExCryptoUsage::verifyAuthentic(std::span<const uint8_t> answer) {
  CallWithBytes("verifyAuthentic", answer);
}

std::optional<CRLInfo> ExCryptoUsage::GetCRLInfo(const std::string& name) {
  const auto path = Call<sdbus::ObjectPath>("GetCRLInfo", name);
  // "/" is the service's answer for no CRL; Object's destructor also skips Release for that path.
  if (path == "/") return std::nullopt;
  return CRLInfo(connection_, path);
}

std::pair<std::optional<CertInfo>, std::optional<CertInfo>> ExCryptoUsage::GetCertInfo(
    const std::string& name) {
  // Both certificates come in one reply of two object paths, the signature one first; each "/"
  // leaves its half of the pair empty.
  const auto [sign, crypt] = Call<sdbus::ObjectPath, sdbus::ObjectPath>("GetCertInfo", name);
  std::pair<std::optional<CertInfo>, std::optional<CertInfo>> found;
  if (sign != "/") found.first.emplace(connection_, sign);
  if (crypt != "/") found.second.emplace(connection_, crypt);
  return found;
}

void ExCryptoUsage::AddCRLOffline(std::span<const uint8_t> crl) {
  CallWithBytes("AddCRLOffline", crl);
}

void ExCryptoUsage::AddCertOffline(std::span<const uint8_t> certificate) {
  CallWithBytes("AddCertOffline", certificate);
}

void ExCryptoUsage::doneResponce(std::span<const uint8_t> response) {
  CallWithBytes("doneResponce", response);
}

std::vector<uint8_t> ExCryptoUsage::createCertRequest(const std::string& name) {
  return Call<std::vector<uint8_t>>("createCertRequest", name);
}

std::vector<uint8_t> ExCryptoUsage::createCRLRequest(const std::string& name) {
  return Call<std::vector<uint8_t>>("createCRLRequest", name);
}

std::vector<uint8_t> ExCryptoUsage::makeChangeCert() { return CallForBytes("makeChangeCert"); }

// One byte array in, one string out; the text is copied before the reply is freed.
std::string ExCryptoUsage::GetAlgoritm(std::span<const uint8_t> message) {
  std::string oid;
  CallRaw(
      "GetAlgoritm",
      [&](sd_bus_message* m) {
        CheckRawCall(sd_bus_message_append_array(m, 'y', message.data(), message.size()),
                     "append bytes");
      },
      [&](sd_bus_message* m) {
        const char* text = nullptr;
        CheckRawCall(sd_bus_message_read_basic(m, 's', &text), "read the algorithm");
        oid = text;
      },
      kLongCallUsec);
  return oid;
}

// Asks once: callers treat an id of -1 as an unknown name, so both members must resolve. The
// answer is cached in offers_descriptors_; unlike DeliverySubSystem3, VELT_CLIENT_NO_DESCRIPTORS
// is not consulted here.
bool ExCryptoUsage::OffersDescriptors() {
  if (!offers_descriptors_) {
    const std::vector<int32_t> ids = GetIDsOfNames({"SignDataFd", "decryptDataFd"});
    offers_descriptors_ = ids.size() == 2 && ids[0] != -1 && ids[1] != -1;
  }
  return *offers_descriptors_;
}

namespace {

// Appends the two descriptors (sd-bus sends duplicates) and a name when given.
Object::RawWriter Descriptors(int source, int dest, const std::string* to) {
  // Captures `to` by pointer, so the string must outlive the call; each caller passes its own
  // argument, which does.
  return [source, dest, to](sd_bus_message* m) {
    ExCryptoUsage::CheckRawCall(sd_bus_message_append_basic(m, 'h', &source),
                                "append a descriptor");
    ExCryptoUsage::CheckRawCall(sd_bus_message_append_basic(m, 'h', &dest), "append a descriptor");
    if (to != nullptr)
      ExCryptoUsage::CheckRawCall(sd_bus_message_append_basic(m, 's', to->c_str()),
                                  "append a name");
  };
}

}  // namespace

void ExCryptoUsage::SignDataFd(int source, int dest) {
  // The reader is empty because nothing in these replies is read.
  CallRaw("SignDataFd", Descriptors(source, dest, nullptr), {}, kLongCallUsec);
}

std::string ExCryptoUsage::VerifySignDataFd(int source, int dest) {
  std::string report;
  CallRaw(
      "VerifySignDataFd", Descriptors(source, dest, nullptr),
      [&](sd_bus_message* m) {
        const char* text = nullptr;
        CheckRawCall(sd_bus_message_read_basic(m, 's', &text), "read the report");
        report = text;
      },
      kLongCallUsec);
  return report;
}

void ExCryptoUsage::cryptDataFd(int source, int dest, const std::string& to) {
  CallRaw("cryptDataFd", Descriptors(source, dest, &to), {}, kLongCallUsec);
}

void ExCryptoUsage::decryptDataFd(int source, int dest) {
  CallRaw("decryptDataFd", Descriptors(source, dest, nullptr), {}, kLongCallUsec);
}

}  // namespace velt::client
