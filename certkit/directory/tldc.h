// TLDC: the directory client. It speaks LDAPv3 (RFC 4511) through a
// Carrier: each request is encoded whole and written in one write; each
// response is read as 6 bytes, whose header gives the rest (at most
// ldap::kMaxMessageSize in all), then checked as BER and as an LDAPMessage.
//
// Every operation returns 0 on success, the LDAP result code of a response,
// a carrier's code, or a client code below. Owns its carrier. Not
// thread-safe: one client is used by one thread at a time.
#ifndef VELT_CERTKIT_DIRECTORY_TLDC_H_
#define VELT_CERTKIT_DIRECTORY_TLDC_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "certkit/directory/carrier.h"
#include "certkit/directory/entry_file.h"
#include "certkit/directory/server_form.h"

namespace velt::certkit::ldap {

// Client codes.
inline constexpr int kNoCarrier = 1;
inline constexpr int kNoEntry = 200;
inline constexpr int kBadHeader = 202;  // unreadable header or over the size limit
inline constexpr int kNotBer = 204;
inline constexpr int kNotParsed = 205;
inline constexpr int kNotTwoElements = 206;
inline constexpr int kNoMessageId = 207;
inline constexpr int kNotLdapResult = 209;
inline constexpr int kNoResultCode = 210;
inline constexpr int kUnexpectedOperation = 211;
// The answer of cSearchNext while entries come.
inline constexpr int kEntryFollows = -1;

enum class Scope { kBase = 0, kOneLevel = 1, kSubtree = 2 };

struct Change {
  enum Operation { kAdd = 0, kDelete = 1, kReplace = 2 };
  Operation operation = kAdd;
  Attribute attribute;
};

class TLDC {
 public:
  static constexpr int kConnectTimeoutMs = 60000;

  explicit TLDC(std::unique_ptr<Carrier> carrier) : carrier_(std::move(carrier)) {}

  // Speaks to an established LDAP server (OpenLDAP with the store's schema)
  // from now on: names, bind, adds, modifies, attribute names and subtree
  // answers as certkit/directory/server_form.h describes; the store's
  // names and attributes stay as they are for the caller. Off by default:
  // the file-backed directory (in process, veltdir) takes the store's own
  // forms. A name that is not one of the directory's is invalidDNSyntax
  // without a request.
  void set_server_form(ServerForm form) { server_form_ = std::move(form); }

  // Connects the carrier and binds with version 3, the empty name and the
  // simple credentials "<user>:<password>" (empty unless both are given).
  int cBind(const std::string& host, const std::string& port, const std::string& user,
            const std::string& password);
  // Sends the unbind and disconnects the carrier.
  int cUnBind();
  // The entry `name` itself: fills the values of the attributes named in
  // `attributes` (types given, values replaced; an attribute the entry lacks
  // gets none). kNoEntry when no entry comes back.
  int cRead(const std::string& name, std::vector<Attribute>& attributes);
  // The first entry of a search with `scope` and the encoded `filter`.
  // kNoEntry when none comes back, a non-zero result code as it is.
  int cRead_filter(const std::string& name, Scope scope, std::span<const uint8_t> filter,
                   std::vector<Attribute>& attributes);
  // Starts a search; an empty `filter` is present on "objectclass".
  int cSearchStart(const std::string& base, Scope scope, std::span<const uint8_t> filter,
                   const std::vector<std::string>& attribute_names);
  // kEntryFollows with the next entry's values (and its name in
  // `entry_name` when given), or the search's final result code.
  int cSearchNext(std::vector<Attribute>& attributes, std::string* entry_name = nullptr);
  int cAdd(const std::string& name, const std::vector<Attribute>& attributes);
  int cDel(const std::string& name);
  int cModify(const std::string& name, const std::vector<Change>& changes);

  // The matched-DN text of the last response (shorter than 260 bytes).
  const std::string& last_message() const { return last_message_; }

 private:
  int SendRequest(uint8_t tag, std::span<const uint8_t> content);
  // Reads and checks one response; the result code, or kEntryFollows with
  // the entry kept in entry_.
  int GetResponse();
  int Search(const std::string& base, Scope scope, std::span<const uint8_t> filter,
             const std::vector<std::string>& attribute_names);
  void FillFromEntry(std::vector<Attribute>& attributes) const;
  // Reads responses until the one that ends the search.
  int DrainSearch();

  // Reads one response as GetResponse does, without the server form's
  // skipping of a subtree's base.
  int ReadResponse();
  // The name as the server knows it: the text itself, or (server form) its
  // DN; nullopt when the server form cannot write it.
  std::optional<std::string> ServerName(const std::string& name) const;

  std::unique_ptr<Carrier> carrier_;
  std::optional<ServerForm> server_form_;
  // Server form: the store's name of the base of the subtree search under
  // way, whose own entry the answer leaves out.
  std::optional<std::string> skipped_base_;
  // Server form: the answer of a search of a name it cannot write, given
  // by the next read instead of a response.
  std::optional<int> local_result_;
  uint32_t message_id_ = 0;
  std::string last_message_;
  std::string entry_name_;
  Entry entry_;
};

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_TLDC_H_
