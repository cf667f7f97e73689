/*
 * Builds the read-only automation objects that describe one certificate or CRL found by a lookup,
 * copying the record's fixed-size fields into strings when each object is constructed. Each
 * object's Invoke accepts property gets for its text and number fields and one GetBody method that
 * hands the body back as an out value. Construction and every body read throw kHrServiceClosing
 * once the shared info's ClosingFlag is set.
 */
#include "service/com/crypto_lookup_objects.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/error.h"
#include "service/com/crypto_texts.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

constexpr const char* kClosingText = "The service is being closed. Please, wait.";

void CheckNotClosing(const TLocalDSInfo& info) {
  if (info.ClosingFlag) throw Error(kHrServiceClosing, kClosingText);
}

const InterfaceInfo& NamedInterface(const char* name) {
  const InterfaceInfo* iface = FindInterface(name);
  if (iface == nullptr)
    throw Error(E_UNEXPECTED, std::string(name) + " is not in the type library");
  return *iface;
}

// A property get (the getters never fail) or GetBody, else no such member.
void CheckKind(int dispid, InvokeKind kind, int body_dispid) {
  // For TExCertInfo (body 203), dispid 201 passes only as a property get and 203 only as a method;
  // a property put of any dispid is rejected.
  const bool method = dispid == body_dispid;
  if (method != (kind == InvokeKind::kMethod) || kind == InvokeKind::kPropertyPut)
    ThrowMemberNotFound(dispid);
}

}  // namespace

std::string FieldText(const char* field, size_t size) {
  // Stops at the first NUL or at `size`, so a field that fills its whole array without a
  // terminator is still bounded, and the text then goes through ValidUtf8.
  return ValidUtf8(std::string_view(field, ::strnlen(field, size)));
}

TExLookupResult::TExLookupResult(const TLocalDSInfo& info) : info_(info) { CheckNotClosing(info); }

ByteArray TExLookupResult::GetBody() const {
  CheckNotClosing(info_);
  return body_;
}

AutoValue TExLookupResult::BodyValue() const {
  ByteArray body = GetBody();
  // An empty body gives an empty AutoValue rather than a zero-length array.
  if (body.empty()) return {};  // no array
  return body;
}

TExCertInfo::TExCertInfo(const TLocalDSInfo& info, const CertInfoRecord& record,
                         std::string serial_hex)
    : TExLookupResult(info),
      name_(FieldText(record.subject, sizeof record.subject)),
      sernum_(std::move(serial_hex)) {
  // The record says how much of its body array is the certificate; never
  // more than the array.
  const size_t length = std::min<size_t>(record.body_length, sizeof record.body);
  body_.assign(record.body, record.body + length);
}

const InterfaceInfo& TExCertInfo::Interface() const {
  // Looked up once, on first use; if the lookup throws, the static stays unset and the next call
  // tries again.
  static const InterfaceInfo& iface = NamedInterface("ICertInfo");
  return iface;
}

AutoValue TExCertInfo::Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                              std::vector<AutoValue>& out) {
  (void)in;
  CheckKind(dispid, kind, 203);
  switch (dispid) {
    case 201:
      return name_;
    case 202:
      return sernum_;
    case 203:
      out.push_back(BodyValue());
      return {};
    default:
      ThrowMemberNotFound(dispid);
  }
}

// Unlike TExCertInfo, the body comes in whole from the caller instead of being cut from the
// record.
TExCRLInfo::TExCRLInfo(const TLocalDSInfo& info, const CrlInfoRecord& record, ByteArray body)
    : TExLookupResult(info),
      name_(FieldText(record.alternative_name, sizeof record.alternative_name)),
      number_(static_cast<int32_t>(record.number)),
      valid_from_(FieldText(record.this_update, sizeof record.this_update)),
      valid_for_(FieldText(record.next_update, sizeof record.next_update)) {
  body_ = std::move(body);
}

const InterfaceInfo& TExCRLInfo::Interface() const {
  static const InterfaceInfo& iface = NamedInterface("ICRLInfo");
  return iface;
}

AutoValue TExCRLInfo::Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                             std::vector<AutoValue>& out) {
  (void)in;
  CheckKind(dispid, kind, 205);
  switch (dispid) {
    case 201:
      return name_;
    case 202:
      return number_;
    case 203:
      return valid_from_;
    case 204:
      return valid_for_;
    case 205:
      out.push_back(BodyValue());
      return {};
    default:
      ThrowMemberNotFound(dispid);
  }
}

}  // namespace velt
