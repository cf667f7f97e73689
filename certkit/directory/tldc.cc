/*
 * Implements TLDC, a client that encodes directory requests as BER LDAP messages, sends them
 * through its Carrier and reads back result codes or search entries. Each operation advances
 * message_id_ (a bind resets it to 1), frames the request in SendRequest and most then read their
 * one answer through GetResponse. A search is started by Search and its answers pulled one at a
 * time, the last entry read kept in entry_ and entry_name_ for FillFromEntry. When server_form_ is
 * set, names, types and filters are converted for an LDAP server and subtree searches skip the
 * base it returns; otherwise requests go out in the file-backed directory's own form.
 */
#include "certkit/directory/tldc.h"

#include <utility>

#include "certkit/directory/ber.h"
#include "certkit/directory/ldap_filter.h"
#include "certkit/directory/ldap_result.h"
#include "platform/ascii.h"
#include "platform/time_text.h"

namespace velt::certkit::ldap {
namespace {

// Six octets cover a tag, one length octet and up to four more length octets, enough to learn the
// whole message's size; a message shorter than this is refused.
constexpr size_t kFirstRead = 6;
// A matched name longer than this is not kept in last_message_.
constexpr size_t kMaxMatchedDn = 259;
// Bounds how many answers DrainSearch reads before it gives up.
constexpr size_t kMaxSearchResponses = 1024;

// Operations that end in an LDAPResult.
bool IsResultOperation(uint8_t tag) {
  return tag == 0x61 || tag == 0x65 || tag == 0x67 || tag == 0x69 || tag == 0x6B;
}

}  // namespace

// message_id_ is not changed here; each caller sets or increments it first, so the id goes out
// already updated.
int TLDC::SendRequest(uint8_t tag, std::span<const uint8_t> content) {
  if (!carrier_) return kNoCarrier;
  // A search answered locally and never read is over once another request goes.
  local_result_.reset();
  // LDAPMessage ::= SEQUENCE { messageID MessageID, protocolOp }
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& m) {
    m.AddUnsigned(message_id_);
    m.Add(tag, content);
  });
  // The carrier's return is passed on unchanged; 0 means the request was written.
  return carrier_->WriteData(w.bytes());
}

// Without server_form_ the name goes out unchanged; with it, a name that cannot be converted
// yields nullopt, which callers turn into kInvalidDnSyntax.
std::optional<std::string> TLDC::ServerName(const std::string& name) const {
  if (!server_form_) return name;
  return ToServerDn(*server_form_, name);
}

int TLDC::GetResponse() {
  // A locally produced search result is handed out once and cleared, so the next call reads the
  // carrier again.
  if (local_result_) return *std::exchange(local_result_, std::nullopt);
  const int rc = ReadResponse();
  // Only an entry whose name equals the remembered base is skipped: an LDAP subtree search
  // includes its base, while the file-backed directory's does not.
  if (rc != kEntryFollows || !skipped_base_ || entry_name_ != *skipped_base_) return rc;
  // The base comes once; a server repeating it gets no second pass.
  skipped_base_.reset();
  return ReadResponse();
}

int TLDC::ReadResponse() {
  if (!carrier_) return kNoCarrier;
  std::vector<uint8_t> message(kFirstRead);
  if (const int rc = carrier_->ReadData(message); rc != 0) return rc;
  // total_size counts the header too: a content length of 28 after a six-octet header gives 34, so
  // 28 more octets are read below.
  const auto header = ReadFrameHeader(message, nullptr);
  if (!header || header->total_size > kMaxMessageSize || header->total_size < kFirstRead)
    return kBadHeader;
  message.resize(header->total_size);
  // A message exactly six octets long is complete after the first read.
  if (header->total_size > kFirstRead) {
    if (const int rc = carrier_->ReadData(std::span<uint8_t>(message).subspan(kFirstRead)); rc != 0)
      return rc;
  }
  // Octets after the one element make the message invalid.
  if (!IsOneBerElement(message)) return kNotBer;
  auto outer = BerReader(message);
  auto msg = outer.Enter(der::kSequence);
  if (!msg) return kNotParsed;
  // LDAPMessage ::= SEQUENCE { messageID INTEGER, protocolOp }
  auto count = *msg;
  size_t elements = 0;
  while (!count.empty() && count.ReadAny()) ++elements;
  if (elements != 2) return kNotTwoElements;
  if (!msg->Read(der::kInteger)) return kNoMessageId;
  const auto op = msg->ReadAny();
  if (!op) return kNotParsed;
  if (op->tag == 0x64) {
    // SearchResultEntry ::= [APPLICATION 4] SEQUENCE { objectName LDAPDN,
    //                                                  attributes }
    auto r = BerReader(op->content);
    const auto name = r.Read(der::kOctetString);
    auto list = r.Enter(der::kSequence);
    // An entry must hold exactly its name and attribute list; any attribute that fails to parse
    // rejects the whole message.
    if (!name || !list || !r.empty()) return kNotParsed;
    Entry entry;
    while (!list->empty()) {
      auto a = ReadAttribute(*list);
      if (!a) return kNotParsed;
      entry.push_back(std::move(*a));
    }
    entry_name_ = std::string(Text(*name));
    if (server_form_) {
      // A name outside the store's shape is handed on as the server wrote it.
      if (auto own = FromServerDn(*server_form_, entry_name_)) entry_name_ = std::move(*own);
      for (auto& a : entry) a.type = FromServerType(a.type);
    }
    // entry_name_ and entry_ change only after the whole entry parsed, so a failed read leaves the
    // previous entry in place.
    entry_ = std::move(entry);
    return kEntryFollows;
  }
  if (!IsResultOperation(op->tag)) return kUnexpectedOperation;
  // LDAPResult ::= SEQUENCE { resultCode ENUMERATED, matchedDN LDAPDN,
  //                           diagnosticMessage LDAPString }
  auto result = BerReader(op->content);
  std::vector<der::Element> parts;
  // Every element of the result is collected so that their count can be checked.
  while (!result.empty()) {
    const auto e = result.ReadAny();
    if (!e) return kNotParsed;
    parts.push_back(*e);
  }
  if (parts.size() != 3) return kNotLdapResult;
  const auto& code = parts[0];
  // The code must be a non-negative ENUMERATED of one to four octets.
  if (code.tag != der::kEnumerated || code.content.empty() || code.content.size() > 4 ||
      (code.content[0] & 0x80) != 0)
    return kNoResultCode;
  int value = 0;
  // Octets are joined big-endian: 0x01 0x00 gives 256.
  for (uint8_t b : code.content) value = (value << 8) | b;
  // Only the matched name is kept; an overlong one leaves last_message_ as it was.
  if (parts[1].content.size() <= kMaxMatchedDn) last_message_ = std::string(Text(parts[1].content));
  // 0 is success; any other value is the server's code.
  return value;
}

int TLDC::cBind(const std::string& host, const std::string& port, const std::string& user,
                const std::string& password) {
  if (!carrier_) return kNoCarrier;
  if (const int rc = carrier_->Connect(host, port, kConnectTimeoutMs); rc != 0) return rc;
  // A new connection restarts the numbering, and the bind goes out as message 1.
  message_id_ = 1;
  // An LDAP server binds the user's DN with the password; the file-backed
  // directory takes both as one text under the empty name.
  const std::string bind_name = server_form_ ? user : std::string();
  // For the file-backed directory, user "op" and password "pw" give "op:pw"; if either is empty,
  // empty credentials are sent.
  const std::string credentials = server_form_                         ? password
                                  : !user.empty() && !password.empty() ? user + ":" + password
                                                                       : std::string();
  // BindRequest ::= [APPLICATION 0] SEQUENCE { version INTEGER, name LDAPDN,
  //                                            simple [0] OCTET STRING }
  der::Writer w;
  w.AddUnsigned(3);
  w.Add(der::kOctetString, Bytes(bind_name));
  w.Add(0x80, Bytes(credentials));
  if (const int rc = SendRequest(0x60, w.bytes()); rc != 0) return rc;
  return GetResponse();
}

int TLDC::cUnBind() {
  if (!carrier_) return kNoCarrier;
  ++message_id_;
  // UnbindRequest ::= [APPLICATION 2] NULL
  const int rc = SendRequest(0x42, {});
  // The connection is closed even when the unbind could not be sent; the send's code is returned
  // and no answer is awaited.
  carrier_->Disconnect();
  return rc;
}

int TLDC::Search(const std::string& base, Scope scope, std::span<const uint8_t> filter,
                 const std::vector<std::string>& attribute_names) {
  // Leftovers from an earlier search are dropped before anything else.
  skipped_base_.reset();
  local_result_.reset();
  const auto base_name = ServerName(base);
  if (!base_name) {
    // Answered as the file-backed directory answers: a search that starts
    // and ends with invalidDNSyntax.
    local_result_ = kInvalidDnSyntax;
    // kSuccess tells the caller the search started; the invalidDNSyntax then arrives from the
    // first GetResponse.
    return kSuccess;
  }
  std::vector<uint8_t> server_filter;
  if (server_form_ && !filter.empty()) {
    auto rewritten = ToServerFilter(filter);
    // A filter the conversion rejects stops the search before anything is sent or the id advanced.
    if (!rewritten) return kProtocolError;
    server_filter = std::move(*rewritten);
    filter = server_filter;
  }
  // The base is kept in this directory's own form, the form GetResponse compares converted entry
  // names with; if it does not convert back, nothing is skipped.
  if (server_form_ && scope == Scope::kSubtree)
    skipped_base_ = FromServerDn(*server_form_, *base_name);
  ++message_id_;
  // SearchRequest ::= [APPLICATION 3] SEQUENCE { baseObject, scope,
  //   derefAliases, sizeLimit, timeLimit, typesOnly, filter, attributes }
  der::Writer w;
  w.Add(der::kOctetString, Bytes(*base_name));
  const uint8_t scope_byte = static_cast<uint8_t>(scope);
  const uint8_t zero = 0;
  w.Add(der::kEnumerated, std::span<const uint8_t>(&scope_byte, 1));
  w.Add(der::kEnumerated, std::span<const uint8_t>(&zero, 1));
  // A size and time limit of 0, derefAliases of 0 and typesOnly false ask for every matching entry
  // with its values.
  w.AddUnsigned(0);
  w.AddUnsigned(0);
  w.Add(der::kBoolean, std::span<const uint8_t>(&zero, 1));
  if (filter.empty()) {
    // With no filter given, a present test on objectclass is sent so that every entry matches.
    w.Add(kFilterPresent, Bytes("objectclass"));
  } else {
    w.AddRaw(filter);
  }
  w.AddNested(der::kSequence, [&](der::Writer& list) {
    for (const auto& n : attribute_names)
      list.Add(der::kOctetString, Bytes(server_form_ ? ToServerType(n) : n));
  });
  // Only the request is sent; the caller reads the answers through GetResponse.
  return SendRequest(0x63, w.bytes());
}

// Every requested attribute is overwritten: values found in entry_ are copied and a missing one is
// left empty, so nothing remains from an earlier entry.
void TLDC::FillFromEntry(std::vector<Attribute>& attributes) const {
  for (auto& a : attributes) {
    const Attribute* found = FindAttribute(entry_, a.type);
    a.values = found ? found->values : std::vector<std::string>{};
  }
}

int TLDC::DrainSearch() {
  // Reads answers until one is not an entry and returns that code, normally the search's final
  // result; after 1024 entries it stops with kUnexpectedOperation, leaving the rest unread.
  for (size_t i = 0; i < kMaxSearchResponses; ++i) {
    const int rc = GetResponse();
    if (rc != kEntryFollows) return rc;
  }
  return kUnexpectedOperation;
}

int TLDC::cRead(const std::string& name, std::vector<Attribute>& attributes) {
  std::vector<std::string> names;
  for (const auto& a : attributes) names.push_back(a.type);
  // An error starting the search is returned before any answer is read.
  if (const int rc = Search(name, Scope::kBase, {}, names); rc != 0) return rc;
  const int first = GetResponse();
  // A search that ends without an entry becomes kNoEntry, unless its code is negative or already
  // kNoEntry or above, which pass through.
  if (first != kEntryFollows) return first < 0 || first >= kNoEntry ? first : kNoEntry;
  FillFromEntry(attributes);
  // The read's result is the search's final code, so a failure after the entry still reaches the
  // caller.
  return DrainSearch();
}

int TLDC::cRead_filter(const std::string& name, Scope scope, std::span<const uint8_t> filter,
                       std::vector<Attribute>& attributes) {
  std::vector<std::string> names;
  for (const auto& a : attributes) names.push_back(a.type);
  if (const int rc = Search(name, scope, filter, names); rc != 0) return rc;
  const int first = GetResponse();
  // Unlike cRead, any non-zero code is returned as it is, and only success without an entry
  // becomes kNoEntry.
  if (first != kEntryFollows) return first == 0 ? kNoEntry : first;
  FillFromEntry(attributes);
  // The rest of the answer is read, not examined.
  DrainSearch();
  // Only the first matching entry fills attributes.
  return 0;
}

int TLDC::cSearchStart(const std::string& base, Scope scope, std::span<const uint8_t> filter,
                       const std::vector<std::string>& attribute_names) {
  return Search(base, scope, filter, attribute_names);
}

int TLDC::cSearchNext(std::vector<Attribute>& attributes, std::string* entry_name) {
  // attributes and entry_name are touched only for an entry; the first other code is the end of
  // the search.
  const int rc = GetResponse();
  if (rc == kEntryFollows) {
    FillFromEntry(attributes);
    if (entry_name) *entry_name = entry_name_;
  }
  return rc;
}

int TLDC::cAdd(const std::string& name, const std::vector<Attribute>& attributes) {
  const auto server_name = ServerName(name);
  if (!server_name) return kInvalidDnSyntax;
  ++message_id_;
  // AddRequest ::= [APPLICATION 8] SEQUENCE { entry LDAPDN, attributes }
  der::Writer w;
  w.Add(der::kOctetString, Bytes(*server_name));
  w.AddNested(der::kSequence, [&](der::Writer& list) {
    if (server_form_) {
      // For an LDAP server the attributes are rebuilt from the original name, the given attributes
      // and the current UTC time; the file-backed server gets them as given and derives cn and
      // timeCreate itself.
      for (const auto& a : ServerAddAttributes(*server_form_, name, attributes, UtcTimeText()))
        AddAttribute(list, a);
    } else {
      for (const auto& a : attributes) AddAttribute(list, a);
    }
  });
  if (const int rc = SendRequest(0x68, w.bytes()); rc != 0) return rc;
  return GetResponse();
}

int TLDC::cDel(const std::string& name) {
  const auto server_name = ServerName(name);
  if (!server_name) return kInvalidDnSyntax;
  ++message_id_;
  // DelRequest ::= [APPLICATION 10] LDAPDN
  if (const int rc = SendRequest(0x4A, Bytes(*server_name)); rc != 0) return rc;
  return GetResponse();
}

int TLDC::cModify(const std::string& name, const std::vector<Change>& changes) {
  const auto server_name = ServerName(name);
  if (!server_name) return kInvalidDnSyntax;
  // The file-backed server sets timeModify itself; an LDAP server is told.
  std::vector<Change> sent;
  if (server_form_) {
    for (const auto& c : changes) {
      // The caller's own changes to timeModify are dropped, so only the one appended below reaches
      // the server.
      if (EqualsNoCase(c.attribute.type, "timeModify")) continue;
      sent.push_back({c.operation, {ToServerType(c.attribute.type), c.attribute.values}});
    }
    sent.push_back({Change::kReplace, {"timeModify", {UtcTimeText()}}});
  }
  ++message_id_;
  // ModifyRequest ::= [APPLICATION 6] SEQUENCE { object LDAPDN,
  //   changes SEQUENCE OF SEQUENCE { operation ENUMERATED, modification } }
  der::Writer w;
  w.Add(der::kOctetString, Bytes(*server_name));
  w.AddNested(der::kSequence, [&](der::Writer& list) {
    // The converted list goes to an LDAP server, the caller's own list to the file-backed one.
    for (const auto& c : server_form_ ? sent : changes) {
      list.AddNested(der::kSequence, [&](der::Writer& change) {
        // The operation is sent as the one-octet value of Change's enumeration.
        const uint8_t op = static_cast<uint8_t>(c.operation);
        change.Add(der::kEnumerated, std::span<const uint8_t>(&op, 1));
        AddAttribute(change, c.attribute);
      });
    }
  });
  if (const int rc = SendRequest(0x66, w.bytes()); rc != 0) return rc;
  return GetResponse();
}

}  // namespace velt::certkit::ldap
