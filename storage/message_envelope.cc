#include "storage/internal/message_envelope.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "common/message_id.h"
#include "platform/error.h"
#include "platform/text_encoding.h"
#include "platform/time_text.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

constexpr std::string_view kMessage = "message";
constexpr std::string_view kUuid = "message/header/uuid";
constexpr std::string_view kDateTime = "message/header/datetime";
constexpr std::string_view kNotify = "message/header/notify";
constexpr std::string_view kPriority = "message/header/priority";
constexpr std::string_view kSender = "message/header/sender";
constexpr std::string_view kRecipient = "message/header/recipient";
constexpr std::string_view kRoute = "message/route";
constexpr std::string_view kDocVersion = "message/body/version";
constexpr std::string_view kDocType = "message/body/type";
constexpr std::string_view kDocId = "message/body/id";
constexpr std::string_view kSigned = "message/body/signed";
constexpr std::string_view kCrypted = "message/body/crypted";
constexpr std::string_view kCompressed = "message/body/compressed";
constexpr std::string_view kExternalSign = "message/body/externalsign";

// The first element in document order reached from `node` by the child
// steps of `path`: what an XPath single-node selection of "a/b/c" gives.
pugi::xml_node Select(pugi::xml_node node, std::string_view path) {
  size_t slash = path.find('/');
  std::string_view step = path.substr(0, slash);
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element || step != child.name()) continue;
    if (slash == std::string_view::npos) return child;
    if (pugi::xml_node found = Select(child, path.substr(slash + 1))) return found;
  }
  return {};
}

pugi::xml_node Require(const pugi::xml_document& doc, std::string_view path) {
  pugi::xml_node node = Select(doc, path);
  if (!node) throw Error(kStorageFailed, "Envelope has no element " + std::string(path));
  return node;
}

pugi::xml_attribute RequireAttribute(pugi::xml_node node, std::string_view path, const char* name) {
  pugi::xml_attribute attr = node.attribute(name);
  if (!attr) {
    throw Error(kStorageFailed,
                "Envelope element " + std::string(path) + " has no attribute " + name);
  }
  return attr;
}

// Calls `visit(node, depth)` for every node below `root` in document order
// (root's children at depth 1) until it returns false. Without recursion: a
// deep tree costs no stack.
template <typename Visit>
void WalkBelow(pugi::xml_node root, Visit&& visit) {
  pugi::xml_node node = root.first_child();
  int depth = 1;
  while (node) {
    if (!visit(node, depth)) return;
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      ++depth;
      continue;
    }
    while (!node.next_sibling()) {
      node = node.parent();
      --depth;
      if (node == root) return;
    }
    node = node.next_sibling();
  }
}

// The text of an element as a DOM's "text" gives it: every text and CDATA
// below it, in document order.
std::string Text(pugi::xml_node node) {
  std::string out;
  WalkBelow(node, [&](pugi::xml_node n, int) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    return true;
  });
  return out;
}

// Removes everything below `node`, leaves first: pugixml frees a removed
// subtree by recursion.
void RemoveChildren(pugi::xml_node node) {
  pugi::xml_node current = node.first_child();
  while (current) {
    if (pugi::xml_node child = current.first_child()) {
      current = child;
      continue;
    }
    pugi::xml_node parent = current.parent();
    parent.remove_child(current);
    current = parent == node ? node.first_child() : parent;
  }
}

// Replaces everything below `node` with one text node (none for "").
void SetText(pugi::xml_node node, const std::string& text) {
  RemoveChildren(node);
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(text.c_str());
}

// The text is handed over as UTF-8 whatever its declaration says; the
// declaration, processing instructions and comments are kept so that the
// text serialises back as it came.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;

// Throws when the elements of `doc` (complete or cut short by a syntax
// error) nest deeper than kMaxEnvelopeDepth.
void CheckDepth(const pugi::xml_document& doc) {
  bool too_deep = false;
  WalkBelow(doc, [&](pugi::xml_node node, int depth) {
    too_deep = node.type() == pugi::node_element && depth > kMaxEnvelopeDepth;
    return !too_deep;
  });
  if (too_deep) {
    throw Error(kStorageXmlParseError, "Envelope refused: its elements are nested deeper than " +
                                           std::to_string(kMaxEnvelopeDepth) + " levels");
  }
}

// Refuses a text that the blob could not carry: the envelope is stored as
// Windows-1251, and the DOM takes texts up to their first NUL.
std::string Storable(std::string_view text, std::string_view field) {
  if (text.find('\0') != std::string_view::npos) {
    throw Error(kStorageFailed, std::string(field) + " contains a NUL character");
  }
  try {
    Utf8ToCp1251(text);
  } catch (const Error& e) {
    throw Error(kStorageFailed,
                std::string(field) + " cannot be stored in Windows-1251: " + e.what());
  }
  return std::string(text);
}

// A whole decimal text (digits, a "-" in front allowed, no "+", no spaces)
// within [min, max]; nullopt for anything else.
std::optional<int64_t> ParseDecimal(const std::string& text, int64_t min, int64_t max) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first == last || *first == '+') return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || value < min || value > max) return std::nullopt;
  return value;
}

// The numeric value of an element's text, or `fallback` when the element is
// missing or its text is not a number in range.
int64_t NumberOr(const pugi::xml_document& doc, std::string_view path, int64_t min, int64_t max,
                 int64_t fallback) {
  pugi::xml_node node = Select(doc, path);
  if (!node) return fallback;
  return ParseDecimal(Text(node), min, max).value_or(fallback);
}

class StringWriter final : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }

 private:
  std::string& out_;
};

}  // namespace

void MessageEnvelope::BuildDefault() { BuildDefault(NewMessageId(), LocalTimeText()); }

void MessageEnvelope::BuildDefault(std::string_view uuid, std::string_view datetime) {
  pugi::xml_document doc;
  pugi::xml_node pi = doc.append_child(pugi::node_pi);
  pi.set_name("xml");
  pi.set_value("version=\"1.0\" encoding=\"utf-8\"");

  pugi::xml_node message = doc.append_child("message");
  message.append_attribute("version").set_value("1.0");

  pugi::xml_node header = message.append_child("header");
  auto text_child = [](pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node node = parent.append_child(name);
    SetText(node, text);
    return node;
  };
  text_child(header, "uuid", Storable(uuid, "Message identifier"));
  text_child(header, "datetime", Storable(datetime, "Creation time"));
  text_child(header, "notify", "n");
  text_child(header, "priority", "5");
  pugi::xml_node sender = text_child(header, "sender", "fromClient");
  sender.append_attribute("application").set_value("fromApp");
  sender.append_attribute("instance").set_value("fromInstance");
  pugi::xml_node recipient = text_child(header, "recipient", "toClient");
  recipient.append_attribute("application").set_value("toApp");
  recipient.append_attribute("instance").set_value("toInstance");

  message.append_child("route");

  pugi::xml_node body = message.append_child("body");
  body.append_child("version");
  body.append_child("type");
  body.append_child("id");
  text_child(body, "signed", "0");
  text_child(body, "crypted", "0");
  text_child(body, "compressed", "0");
  body.append_child("externalsign");

  doc_ = std::move(doc);
}

void CheckEnvelopeNesting(std::string_view text) {
  // The parser's own tree measures exactly what a DOM of this text would be;
  // pugixml parses and frees a document without recursion.
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  CheckDepth(doc);
}

void MessageEnvelope::Parse(std::string_view utf8) {
  doc_.reset();
  pugi::xml_parse_result result =
      doc_.load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8);
  try {
    CheckDepth(doc_);
  } catch (...) {
    doc_.reset();
    throw;
  }
  if (!result) {
    doc_.reset();
    throw Error(kStorageXmlParseError, std::string("XML parse error: ") + result.description() +
                                           " at offset " + std::to_string(result.offset));
  }
}

void MessageEnvelope::Load(std::string_view utf8) {
  if (utf8.empty()) {
    BuildDefault();
  } else {
    Parse(utf8);
  }
}

std::string MessageEnvelope::Xml() const {
  std::string out;
  StringWriter writer(out);
  doc_.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // A reader turns a CR of the text into LF (XML 1.0, 2.11); written as a
  // character reference it stays a CR. The parser has already done so with
  // every CR it read, so the only ones here are in texts set since.
  for (size_t at = 0; (at = out.find('\r', at)) != std::string::npos; at += 5)
    out.replace(at, 1, "&#13;");
  return out;
}

std::string MessageEnvelope::Version() const {
  return RequireAttribute(Require(doc_, kMessage), kMessage, "version").value();
}

std::string MessageEnvelope::Uuid() const { return Text(Require(doc_, kUuid)); }

void MessageEnvelope::SetUuid(std::string_view uuid) {
  std::string text = Storable(uuid, "Message identifier");
  SetText(Require(doc_, kUuid), text);
}

std::string MessageEnvelope::DateTime() const { return Text(Require(doc_, kDateTime)); }

uint8_t MessageEnvelope::Notify() const {
  return static_cast<uint8_t>(NumberOr(doc_, kNotify, 0, 255, kFallbackNotify));
}

void MessageEnvelope::SetNotify(uint8_t notify) {
  SetText(Require(doc_, kNotify), std::to_string(notify));
}

uint8_t MessageEnvelope::Priority() const {
  return static_cast<uint8_t>(NumberOr(doc_, kPriority, 0, 255, kDefaultPriority));
}

void MessageEnvelope::SetPriority(uint8_t priority) {
  SetText(Require(doc_, kPriority), std::to_string(priority));
}

TParticipantInfo MessageEnvelope::Participant(std::string_view path) const {
  pugi::xml_node node = Require(doc_, path);
  TParticipantInfo info;
  info.Name = Text(node);
  info.Application = RequireAttribute(node, path, "application").value();
  info.AppInstance = RequireAttribute(node, path, "instance").value();
  return info;
}

void MessageEnvelope::SetParticipant(std::string_view path, const TParticipantInfo& info) {
  const std::string who = path == kSender ? "Sender" : "Recipient";
  std::string name = Storable(info.Name, who + " name");
  std::string application = Storable(info.Application, who + " application");
  std::string instance = Storable(info.AppInstance, who + " instance");
  pugi::xml_node node = Require(doc_, path);
  SetText(node, name);
  RequireAttribute(node, path, "application").set_value(application.c_str());
  RequireAttribute(node, path, "instance").set_value(instance.c_str());
}

TParticipantInfo MessageEnvelope::Sender() const { return Participant(kSender); }
void MessageEnvelope::SetSender(const TParticipantInfo& sender) { SetParticipant(kSender, sender); }
TParticipantInfo MessageEnvelope::Recipient() const { return Participant(kRecipient); }
void MessageEnvelope::SetRecipient(const TParticipantInfo& recipient) {
  SetParticipant(kRecipient, recipient);
}

void MessageEnvelope::AddTrace(std::string_view text, std::string_view timestamp) {
  std::string trace_text = Storable(text, "Route trace");
  std::string stamp = Storable(timestamp, "Route trace time");
  pugi::xml_node route = Require(doc_, kRoute);
  pugi::xml_node trace = route.append_child("trace");
  trace.append_attribute("timestamp").set_value(stamp.c_str());
  SetText(trace, trace_text);
}

std::string MessageEnvelope::Route() const {
  pugi::xml_node route = Require(doc_, kRoute);
  std::string out;
  for (pugi::xml_node child : route.children()) {
    pugi::xml_attribute stamp = child.attribute("timestamp");
    if (child.type() != pugi::node_element || !stamp) {
      throw Error(kStorageFailed, "Envelope route holds an entry without a timestamp");
    }
    out += Text(child);
    out += '|';
    out += stamp.value();
    out += "\r\n";
  }
  return out;
}

TDocInfo MessageEnvelope::DocInfo() const {
  TDocInfo info;
  info.DocVer = Text(Require(doc_, kDocVersion));
  info.DocType = Text(Require(doc_, kDocType));
  info.DocID = Text(Require(doc_, kDocId));
  info.Signed = static_cast<int32_t>(NumberOr(doc_, kSigned, INT32_MIN, INT32_MAX, 0));
  info.Crypted = static_cast<int32_t>(NumberOr(doc_, kCrypted, INT32_MIN, INT32_MAX, 0));
  info.Compressed = static_cast<uint8_t>(NumberOr(doc_, kCompressed, 0, 255, 0));
  return info;
}

void MessageEnvelope::SetDocInfo(const TDocInfo& info) {
  std::string version = Storable(info.DocVer, "Document version");
  std::string type = Storable(info.DocType, "Document type");
  std::string id = Storable(info.DocID, "Document identifier");
  SetText(Require(doc_, kDocVersion), version);
  SetText(Require(doc_, kDocType), type);
  SetText(Require(doc_, kDocId), id);
  SetText(Require(doc_, kSigned), info.Signed != 0 ? "1" : "0");
  SetText(Require(doc_, kCrypted), info.Crypted != 0 ? "1" : "0");
  SetText(Require(doc_, kCompressed), std::to_string(info.Compressed));
}

std::string MessageEnvelope::ExternalSign() const { return Text(Require(doc_, kExternalSign)); }

void MessageEnvelope::SetExternalSign(std::string_view sign) {
  std::string text = Storable(sign, "External signature");
  SetText(Require(doc_, kExternalSign), text);
}

}  // namespace velt
