#include "certkit/directory/tlds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "certkit/directory/ber.h"
#include "certkit/directory/ldap_filter.h"
#include "certkit/directory/ldap_result.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/time_text.h"
#include "platform/unique_fd.h"

namespace velt::certkit::ldap {
namespace {

// Protocol operation tags (RFC 4511 4.2 to 4.12).
constexpr uint8_t kBindRequest = 0x60;
constexpr uint8_t kBindResponse = 0x61;
constexpr uint8_t kUnbindRequest = 0x42;
constexpr uint8_t kSearchRequest = 0x63;
constexpr uint8_t kSearchResultEntry = 0x64;
constexpr uint8_t kSearchResultDone = 0x65;
constexpr uint8_t kModifyRequest = 0x66;
constexpr uint8_t kModifyResponse = 0x67;
constexpr uint8_t kAddRequest = 0x68;
constexpr uint8_t kAddResponse = 0x69;
constexpr uint8_t kDelRequest = 0x4A;
constexpr uint8_t kDelResponse = 0x6B;
constexpr uint8_t kAbandonRequest = 0x50;
constexpr uint8_t kExtendedRequest = 0x77;
constexpr uint8_t kExtendedResponse = 0x78;

// The attributes the server keeps itself.
bool IsServerAttribute(std::string_view type) {
  return EqualsNoCase(type, "cn") || EqualsNoCase(type, "timeCreate") ||
         EqualsNoCase(type, "timeModify");
}

// An ENUMERATED or INTEGER content of one to four octets, not negative.
std::optional<uint32_t> SmallNumber(std::span<const uint8_t> content) {
  if (content.empty() || content.size() > 4 || (content[0] & 0x80) != 0) return std::nullopt;
  uint32_t v = 0;
  for (uint8_t b : content) v = (v << 8) | b;
  return v;
}

// The response tag of a request: its pair in LDAP (RFC 4511 4.2 to 4.14),
// an ExtendedResponse for anything else.
uint8_t ResponseTagOf(uint8_t request_tag) {
  switch (request_tag) {
    case kBindRequest:
      return kBindResponse;
    case kSearchRequest:
      return kSearchResultDone;
    case kModifyRequest:
      return kModifyResponse;
    case kAddRequest:
      return kAddResponse;
    case kDelRequest:
      return kDelResponse;
    case 0x6C:  // ModifyDNRequest
      return 0x6D;
    case 0x6E:  // CompareRequest
      return 0x6F;
    default:
      return kExtendedResponse;
  }
}

// Compares in a time that depends on the lengths only, so that a client
// cannot find the credentials byte by byte from the answer times.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Text from a request as a log line may show it: at most kShownMax bytes,
// every byte outside printable ASCII (and the quote and backslash) as a
// hexadecimal escape.
constexpr size_t kShownMax = 256;
std::string Shown(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < kShownMax; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') {
      AppendHexEscape(out, b);
    } else {
      out += static_cast<char>(b);
    }
  }
  if (text.size() > kShownMax) out += "...";
  return out;
}

class StoreLock {
 public:
  explicit StoreLock(NamedLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~StoreLock() { lock_.Release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  NamedLock& lock_;
};

std::string CheckedBase(std::string base) {
  if (!IsValidBaseName(base))
    throw Error(EINVAL,
                "directory base name refused (1 to 64 of 0-9, A-Z, a-z, '-', '_', "
                "not starting with 'x')");
  return base;
}

std::string CheckedRoot(std::string root) {
  if (root.empty()) throw Error(EINVAL, "directory root folder is empty");
  return root;
}

}  // namespace

TLDS::TLDS(std::string root, std::string base, FileSystem& fs)
    : root_(CheckedRoot(ToSlashes(root))),
      base_(CheckedBase(std::move(base))),
      fs_(fs),
      lock_(root_, base_ + "~") {}

std::optional<std::vector<uint8_t>> TLDS::TakeResponse() {
  if (responses_.empty()) return std::nullopt;
  auto out = std::move(responses_.front());
  responses_.pop_front();
  return out;
}

void TLDS::QueueResult(uint64_t id, uint8_t tag, int code) {
  // LDAPMessage ::= SEQUENCE { messageID, protocolOp }
  // LDAPResult ::= SEQUENCE { resultCode ENUMERATED, matchedDN, diagnosticMessage }
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& m) {
    m.AddUnsigned(id);
    m.AddNested(tag, [&](der::Writer& r) {
      const uint8_t c = static_cast<uint8_t>(code);
      r.Add(der::kEnumerated, std::span<const uint8_t>(&c, 1));
      r.Add(der::kOctetString, {});
      r.Add(der::kOctetString, Bytes(code == kSuccess ? std::string_view() : ResultName(code)));
    });
  });
  responses_.push_back(w.Take());
}

int TLDS::ProcessRequest(std::span<const uint8_t> message) {
  description_.clear();
  uint8_t op = 0;
  const int rc = Handle(message, &op);
  if (log_ && rc == 0 && op != kUnbindRequest && op != kAbandonRequest) {
    log_("TLDS::Request:Oper = " + std::to_string(op) +
             ", err =  " + std::string(ResultName(result_)) + ":" + description_,
         result_ == kSuccess ? kLogTrace : kLogError);
  }
  return rc;
}

int TLDS::Handle(std::span<const uint8_t> message, uint8_t* op_tag) {
  responses_.clear();
  result_ = kOperationError;
  if (!IsOneBerElement(message)) return kOperationError;
  // LDAPMessage ::= SEQUENCE { messageID MessageID, protocolOp CHOICE,
  //                            controls [0] Controls OPTIONAL }
  auto outer = BerReader(message);
  auto msg = outer.Enter(der::kSequence);
  if (!msg) return kOperationError;
  const auto id = msg->ReadUnsigned();
  if (!id || *id > 0x7FFFFFFF) return kOperationError;
  const auto op = msg->ReadAny();
  if (!op) return kOperationError;
  *op_tag = op->tag;

  try {
    switch (op->tag) {
      case kUnbindRequest:
        bound_ = false;
        result_ = kSuccess;
        return 0;
      case kAbandonRequest:
        result_ = kSuccess;
        return 0;
      case kBindRequest:
        result_ = DoBind(BerReader(op->content));
        QueueResult(*id, kBindResponse, result_);
        return 0;
      case kSearchRequest:
        result_ = DoSearch(*id, BerReader(op->content));
        QueueResult(*id, kSearchResultDone, result_);
        return 0;
      case kAddRequest:
        result_ = DoAdd(BerReader(op->content));
        QueueResult(*id, kAddResponse, result_);
        return 0;
      case kDelRequest:
        result_ = DoDelete(op->content);
        QueueResult(*id, kDelResponse, result_);
        return 0;
      case kModifyRequest:
        result_ = DoModify(BerReader(op->content));
        QueueResult(*id, kModifyResponse, result_);
        return 0;
      case kExtendedRequest: {
        // ExtendedRequest ::= [APPLICATION 23] SEQUENCE {
        //   requestName [0] LDAPOID, requestValue [1] OCTET STRING OPTIONAL }
        auto r = BerReader(op->content);
        const auto name = r.Read(0x80);
        const auto value = r.Read(0x81);
        result_ = name && name->size() < 128 && value && r.empty() ? kSuccess : kProtocolError;
        QueueResult(*id, kExtendedResponse, result_);
        return 0;
      }
      default:
        result_ = kOperationsError;
        QueueResult(*id, ResponseTagOf(op->tag), result_);
        return 0;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A file or lock failure inside an operation: the client gets a
    // result, never a cut-off answer.
    responses_.clear();
    result_ = kOther;
    QueueResult(*id, ResponseTagOf(op->tag), result_);
    return 0;
  }
}

int TLDS::DoBind(der::Reader req) {
  if (bound_) return kOperationsError;
  // BindRequest ::= [APPLICATION 0] SEQUENCE { version INTEGER, name LDAPDN,
  //                 authentication CHOICE { simple [0] OCTET STRING, ... } }
  const auto version = req.ReadUnsigned();
  const auto name = req.Read(der::kOctetString);
  if (!version || !name || name->size() > kMaxBindText) return kInvalidDnSyntax;
  if (!name->empty() && !MapEntryName(base_, Text(*name))) return kInvalidDnSyntax;
  const auto simple = req.Read(0x80);
  if (!simple || simple->size() > kMaxBindText) return kInvalidDnSyntax;
  // A fourth element is tolerated and ignored.
  if (!req.empty()) {
    const auto extra = req.ReadAny();
    if (!extra || !req.empty()) return kInvalidDnSyntax;
  }
  if (required_ && !SameBytes(*required_, Text(*simple))) return kInvalidCredentials;
  bound_ = true;
  return kSuccess;
}

int TLDS::ReadEntry(const std::string& file_name, Entry* entry) const {
  const std::string path = JoinPath(root_, file_name);
  // One lookup of the path: the size is that of the file opened.
  const UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (errno == ENOENT) return kNoSuchObject;
    ThrowErrno("cannot open", path);
  }
  // A file no answer could carry is not read at all.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot read", path);
  if (static_cast<uint64_t>(st.st_size) > kMaxMessageSize) return kAdminLimitExceeded;
  std::string bytes;
  if (!fd.ReadToEnd(bytes)) ThrowErrno("cannot read", path);
  if (bytes.empty()) return kNoSuchObject;
  auto decoded = DecodeEntry(Bytes(bytes));
  if (!decoded) return kInvalidAttributeSyntax;
  *entry = std::move(*decoded);
  return kSuccess;
}

int TLDS::WriteEntry(const std::string& file_name, const Entry& entry) {
  const auto bytes = EncodeEntry(entry);
  // An entry that could not be sent back whole is not stored.
  if (bytes.size() + 1024 > kMaxMessageSize) return kAdminLimitExceeded;
  MakeDirectories(root_, fs_);
  try {
    WriteFileAtomically(JoinPath(root_, file_name), std::span<const uint8_t>(bytes), 0640, fs_);
  } catch (const Error&) {
    return kBusy;
  }
  return kSuccess;
}

std::vector<TLDS::Found> TLDS::ListEntries(const std::string& file_name, bool self) const {
  std::vector<Found> found;
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return found;
  const std::string prefix = file_name + ".";
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    const bool below = name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
    if (!below && !(self && name == file_name)) continue;
    auto values = EntryValuesOfFile(base_, name);
    if (!values) continue;
    found.push_back({std::move(*values), std::string(name)});
  }
  ::closedir(dir);
  return found;
}

int TLDS::DoSearch(uint64_t id, der::Reader req) {
  if (!bound_) return kOperationsError;
  // SearchRequest ::= [APPLICATION 3] SEQUENCE { baseObject LDAPDN,
  //   scope ENUMERATED, derefAliases ENUMERATED, sizeLimit INTEGER,
  //   timeLimit INTEGER, typesOnly BOOLEAN, filter Filter,
  //   attributes SEQUENCE OF LDAPString }
  const auto base = req.Read(der::kOctetString);
  const auto scope = req.Read(der::kEnumerated);
  const auto deref = req.Read(der::kEnumerated);
  const auto size_limit = req.Read(der::kInteger);
  const auto time_limit = req.Read(der::kInteger);
  const auto types_only = req.Read(der::kBoolean);
  const auto filter = req.ReadAny();
  auto attrs = req.Enter(der::kSequence);
  if (!base || !scope || !deref || !size_limit || !time_limit || !types_only ||
      types_only->size() != 1 || !filter || (filter->tag & 0xC0) != 0x80 || !attrs || !req.empty())
    return kProtocolError;
  const auto scope_value = SmallNumber(*scope);
  if (!scope_value || *scope_value > 2) return kProtocolError;
  std::vector<std::string> wanted;
  while (!attrs->empty()) {
    const auto a = attrs->Read(der::kOctetString);
    if (!a || a->size() > kMaxAttributeName) return kProtocolError;
    if (wanted.size() == kMaxRequestedAttributes) return kSizeLimitExceeded;
    wanted.emplace_back(Text(*a));
  }
  const bool all = wanted.empty() || std::find(wanted.begin(), wanted.end(), "*") != wanted.end();
  const bool values_too = (*types_only)[0] == 0;
  const bool every_entry = IsPresentObjectClass(*filter);
  description_ = "[DN=\"" + Shown(Text(*base)) + "\",scope=" + std::to_string(*scope_value) +
                 ",filter=" + (every_entry ? "0" : "1") + ",attr={";
  for (size_t i = 0; i < wanted.size(); ++i) description_ += (i ? ";" : "") + Shown(wanted[i]);
  description_ += "}]";

  const auto path = MapEntryName(base_, Text(*base));
  if (!path) return kInvalidDnSyntax;

  std::vector<Found> candidates;
  {
    StoreLock hold(lock_);
    if (*scope_value == 0) {
      candidates.push_back({path->values, path->file_name});
    } else {
      candidates = ListEntries(path->file_name, /*self=*/true);
      // The base exists when its file does, when entries lie below it, or,
      // for the empty name, when the store's folder does; only a base that
      // does not exist is noSuchObject, an empty result is success.
      const bool base_exists =
          !candidates.empty() || (path->depth() == 0 && DirectoryExists(root_));
      if (!base_exists) return kNoSuchObject;
      std::erase_if(candidates, [&](const Found& f) {
        if (*scope_value == 1 ? f.values.size() != path->depth() + 1
                              : f.values.size() == path->depth())
          return true;
        // cn is the server's (the name's last value): a filter it decides
        // against the entry needs no read of the file.
        return !every_entry &&
               !MayMatchEntryNamed(*filter, f.values.empty() ? std::string() : f.values.back());
      });
      std::sort(candidates.begin(), candidates.end(),
                [](const Found& a, const Found& b) { return a.file_name < b.file_name; });
    }
    std::vector<std::vector<uint8_t>> out;
    size_t answer_bytes = 0;
    for (const auto& c : candidates) {
      Entry entry;
      const int read = ReadEntry(c.file_name, &entry);
      if (read != kSuccess) {
        if (*scope_value == 0 || read == kAdminLimitExceeded) return read;
        continue;  // removed meanwhile or unreadable: not part of the answer
      }
      if (!every_entry && !Matches(*filter, entry)) continue;
      // Room for the SearchResultDone that ends the answer.
      if (out.size() + 1 >= kMaxResponses) return kSizeLimitExceeded;
      // SearchResultEntry ::= [APPLICATION 4] SEQUENCE { objectName LDAPDN,
      //                        attributes PartialAttributeList }
      der::Writer w;
      w.AddNested(der::kSequence, [&](der::Writer& m) {
        m.AddUnsigned(id);
        m.AddNested(kSearchResultEntry, [&](der::Writer& r) {
          r.Add(der::kOctetString, Bytes(EntryNameText(c.values)));
          r.AddNested(der::kSequence, [&](der::Writer& list) {
            for (const auto& a : entry) {
              const bool asked =
                  all || std::any_of(wanted.begin(), wanted.end(),
                                     [&](const std::string& n) { return EqualsNoCase(n, a.type); });
              if (!asked) continue;
              AddAttribute(list, values_too ? a : Attribute{a.type, {}});
            }
          });
        });
      });
      if (w.bytes().size() > kMaxMessageSize) return kAdminLimitExceeded;
      answer_bytes += w.bytes().size();
      if (answer_bytes > kMaxAnswerBytes) return kAdminLimitExceeded;
      out.push_back(w.Take());
    }
    for (auto& m : out) responses_.push_back(std::move(m));
  }
  return kSuccess;
}

int TLDS::DoAdd(der::Reader req) {
  if (!bound_) return kOperationsError;
  // AddRequest ::= [APPLICATION 8] SEQUENCE { entry LDAPDN,
  //                                           attributes AttributeList }
  const auto name = req.Read(der::kOctetString);
  if (!name) return kProtocolError;
  const auto path = MapEntryName(base_, Text(*name));
  if (!path) return kInvalidDnSyntax;
  auto list = req.Enter(der::kSequence);
  if (!list || !req.empty()) return kProtocolError;
  Entry entry;
  const std::string now = UtcTimeText();
  entry.push_back({"cn", {path->values.empty() ? std::string() : path->values.back()}});
  entry.push_back({"timeCreate", {now}});
  entry.push_back({"timeModify", {now}});
  description_ = "[DN=\"" + Shown(Text(*name)) + "\",attr={";
  bool first = true;
  while (!list->empty()) {
    auto a = ReadAttribute(*list);
    if (!a) return kProtocolError;
    description_ += (first ? "" : ";") + Shown(a->type);
    first = false;
    if (!IsServerAttribute(a->type)) entry.push_back(std::move(*a));
  }
  description_ += "}]";
  StoreLock hold(lock_);
  if (FileExists(JoinPath(root_, path->file_name))) return kEntryAlreadyExists;
  return WriteEntry(path->file_name, entry);
}

int TLDS::DoDelete(std::span<const uint8_t> name) {
  if (!bound_) return kOperationsError;
  // DelRequest ::= [APPLICATION 10] LDAPDN
  description_ = "[DN=\"" + Shown(Text(name)) + "\"]";
  const auto path = MapEntryName(base_, Text(name));
  if (!path) return kInvalidDnSyntax;
  StoreLock hold(lock_);
  // The entry's own file and those of its children: "<file>" and
  // "<file>.<...>", never "<file>0" (Desk 1 is not a parent of Desk 10).
  const auto files = ListEntries(path->file_name, /*self=*/true);
  if (files.empty()) return kNoSuchObject;
  if (files.size() > 1) return kAliasProblem;
  if (files[0].file_name != path->file_name) return kNoSuchObject;
  // The last deleted entry of a name survives as one copy, its first
  // character turned into 'x'.
  std::string kept = path->file_name;
  kept[0] = 'x';
  const std::string from = JoinPath(root_, path->file_name);
  const std::string to = JoinPath(root_, kept);
  if (!fs_.Rename(from, to)) return kBusy;
  SyncDirectory(root_, fs_);
  return kSuccess;
}

int TLDS::DoModify(der::Reader req) {
  if (!bound_) return kOperationsError;
  // ModifyRequest ::= [APPLICATION 6] SEQUENCE { object LDAPDN,
  //   changes SEQUENCE OF change SEQUENCE { operation ENUMERATED
  //   { add (0), delete (1), replace (2) }, modification PartialAttribute } }
  const auto name = req.Read(der::kOctetString);
  if (!name) return kProtocolError;
  auto changes = req.Enter(der::kSequence);
  if (!changes || !req.empty()) return kProtocolError;
  struct Change {
    uint32_t operation;
    Attribute attribute;
  };
  std::vector<Change> list;
  while (!changes->empty()) {
    auto change = changes->Enter(der::kSequence);
    if (!change) return kProtocolError;
    const auto operation = change->Read(der::kEnumerated);
    const auto op_value = operation ? SmallNumber(*operation) : std::nullopt;
    auto attribute = ReadAttribute(*change);
    if (!op_value || *op_value > 2 || !attribute || !change->empty()) return kProtocolError;
    list.push_back({*op_value, std::move(*attribute)});
  }
  description_ = "[DN=\"" + Shown(Text(*name)) + "\",attr={";
  for (size_t i = 0; i < list.size(); ++i) {
    description_ += (i ? ";" : "");
    description_ += list[i].operation == 0 ? "ADD:" : "DEL:";
    description_ += Shown(list[i].attribute.type);
  }
  description_ += "}]";
  const auto path = MapEntryName(base_, Text(*name));
  if (!path) return kInvalidDnSyntax;

  StoreLock hold(lock_);
  Entry entry;
  if (const int read = ReadEntry(path->file_name, &entry); read != kSuccess) return read;
  for (auto& c : list) {
    if (IsServerAttribute(c.attribute.type)) continue;
    Attribute* a = FindAttribute(entry, c.attribute.type);
    const auto remove = [&] {
      std::erase_if(entry,
                    [&](const Attribute& x) { return EqualsNoCase(x.type, c.attribute.type); });
    };
    if (c.operation == 0) {  // add
      if (a == nullptr) {
        entry.push_back(std::move(c.attribute));
      } else {
        for (auto& v : c.attribute.values) a->values.push_back(std::move(v));
      }
    } else if (c.operation == 1) {  // delete
      if (c.attribute.values.empty()) {
        remove();
      } else if (a != nullptr) {
        for (const auto& v : c.attribute.values) std::erase(a->values, v);
        if (a->values.empty()) remove();
      }
    } else {  // replace
      remove();
      if (!c.attribute.values.empty()) entry.push_back(std::move(c.attribute));
    }
  }
  if (Attribute* t = FindAttribute(entry, "timeModify")) {
    t->values = {UtcTimeText()};
  } else {
    entry.push_back({"timeModify", {UtcTimeText()}});
  }
  return WriteEntry(path->file_name, entry);
}

}  // namespace velt::certkit::ldap
