#include "certkit/store/value_groups.h"

#include <algorithm>
#include <ctime>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/time_text.h"

namespace velt::certkit {

bool GroupValues::Parallel() const {
  return TimesParallel() && key_oids.size() == certificates.size();
}

bool GroupValues::TimesParallel() const {
  const size_t n = certificates.size();
  return serials.size() == n && from.size() == n && to.size() == n;
}

bool GroupValues::ValidAt(size_t i, std::string_view time) const {
  if (i >= from.size() || i >= to.size() || !IsTimeText(from[i]) || !IsTimeText(to[i])) {
    return false;
  }
  return from[i] <= time && time <= to[i];
}

bool GroupValues::EndedBefore(size_t i, std::string_view time) const {
  if (i >= to.size() || !IsTimeText(to[i])) return false;
  return to[i] < time;
}

std::vector<ldap::Attribute> GroupRequest(const GroupNames& names,
                                          std::initializer_list<const char*> extra) {
  std::vector<ldap::Attribute> request;
  for (const char* type : {names.certificate, names.serial, names.from, names.to, names.key_oid}) {
    request.push_back({type, {}});
  }
  for (const char* type : extra) request.push_back({type, {}});
  return request;
}

const std::vector<std::string>& ValuesOf(const std::vector<ldap::Attribute>& attributes,
                                         std::string_view type) {
  static const std::vector<std::string> kNone;
  const ldap::Attribute* found = ldap::FindAttribute(attributes, type);
  return found == nullptr ? kNone : found->values;
}

GroupValues ReadGroup(const std::vector<ldap::Attribute>& attributes, const GroupNames& names) {
  GroupValues g;
  g.certificates = ValuesOf(attributes, names.certificate);
  g.serials = ValuesOf(attributes, names.serial);
  g.from = ValuesOf(attributes, names.from);
  g.to = ValuesOf(attributes, names.to);
  g.key_oids = ValuesOf(attributes, names.key_oid);
  return g;
}

int ReadCertificateFacts(std::span<const uint8_t> der, CertificateFacts* out) {
  CertificateReader reader;
  if (reader.Parse(der) != kCertOk) return 347;
  std::vector<uint8_t> serial, subject, key;
  if (reader.SerialNumber(&serial) != kCertOk || reader.Validity(&out->from, &out->to) != kCertOk ||
      reader.PublicKey(&out->key_oid, &key) != kCertOk || reader.Subject(&subject) != kCertOk) {
    return 347;
  }
  // Bounds are kept and compared as time texts only.
  if (!IsTimeText(out->from) || !IsTimeText(out->to)) return 347;
  std::string subject_text;
  if (NameToText(subject, &subject_text) != kNameOk) return 347;
  out->subject = SplitName(subject_text);
  if (out->subject.country.empty()) return 347;
  out->der.assign(der.begin(), der.end());
  out->serial.assign(serial.begin(), serial.end());
  return 0;
}

std::vector<ldap::Attribute> GroupValueAttributes(const GroupNames& names,
                                                  const CertificateFacts& facts) {
  return {{names.certificate, {facts.der}},
          {names.serial, {facts.serial}},
          {names.from, {facts.from}},
          {names.to, {facts.to}},
          {names.key_oid, {facts.key_oid}}};
}

std::vector<ldap::Change> DropValues(const GroupNames& names, const GroupValues& group,
                                     const std::vector<size_t>& drop) {
  std::vector<ldap::Change> changes;
  const auto kept = [&](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) out.push_back(list[i]);
    }
    return out;
  };
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {names.certificate, &group.certificates},
      {names.serial, &group.serials},
      {names.from, &group.from},
      {names.to, &group.to},
      {names.key_oid, &group.key_oids}};
  for (const auto& [type, list] : lists) {
    changes.push_back({ldap::Change::kReplace, {type, kept(*list)}});
  }
  return changes;
}

std::string NowText() { return TimeTextOf(std::time(nullptr)); }

}  // namespace velt::certkit
