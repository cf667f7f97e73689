#include "testing/bytes.h"

#include "common/byte_order.h"
#include "common/crc32.h"
#include "storage/storage_codes.h"

namespace velt::testing {

std::vector<uint8_t> BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string TextOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<uint8_t> WithCrc(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.begin(), data.end());
  out.resize(data.size() + 4);
  StoreBe32(out.data() + data.size(), Crc32(data));
  return out;
}

std::string WithCrc(std::string_view data) {
  return TextOf(WithCrc(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}

std::string HresultText(HRESULT hr) {
  // kStorageFailed is S_FALSE's value; both names are given.
  static constexpr struct {
    HRESULT code;
    const char* name;
  } kNames[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE/kStorageFailed"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_POINTER, "E_POINTER"},
      {E_ABORT, "E_ABORT"},
      {E_FAIL, "E_FAIL"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
      {REGDB_E_READREGDB, "REGDB_E_READREGDB"},
      {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
      {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
      {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
      {kStorageInvalidParamsCount, "kStorageInvalidParamsCount"},
      {kStorageInvalidParamType, "kStorageInvalidParamType"},
      {kStorageInvalidType, "kStorageInvalidType"},
      {kStorageAlreadyExists, "kStorageAlreadyExists"},
      {kStorageNotFound, "kStorageNotFound"},
      {kStorageNoSuchTransaction, "kStorageNoSuchTransaction"},
      {kStorageBufferTooSmall, "kStorageBufferTooSmall"},
      {kStorageXmlParseError, "kStorageXmlParseError"},
      {kStorageBlobTooShort, "kStorageBlobTooShort"},
      {kStorageCrcMismatch, "kStorageCrcMismatch"},
      {kStorageNoAttributes, "kStorageNoAttributes"},
      {kStorageNoBody, "kStorageNoBody"},
      {kStorageNoMoreEntries, "kStorageNoMoreEntries"},
  };
  std::string text = HResultHex(hr);
  for (const auto& n : kNames) {
    if (n.code == hr) return text + " " + n.name;
  }
  return text;
}

}  // namespace velt::testing
