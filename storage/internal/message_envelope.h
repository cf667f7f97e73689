// The XML envelope of a message (identifier, creation time, notification,
// priority, sender, recipient, route and document block) as a pugixml DOM.
//
// The DOM holds UTF-8. Every text a setter takes must be storable in the
// blob, whose envelope bytes are Windows-1251: a text with a character that
// Windows-1251 cannot hold, or with a NUL, is refused before anything changes.
// Elements are found as an XPath child path from the document ("message/
// header/uuid"): the first match in document order. The grammar and the
// default text are in storage/FORMAT.md.
//
// Failures throw velt::Error: kStorageXmlParseError for text that is not
// well-formed XML ("XML parse error: " and the parser's reason) or whose
// elements nest deeper than kMaxEnvelopeDepth, and
// kStorageFailed for a missing element or attribute or a refused text, the
// text naming the element or field. A MessageEnvelope is a plain value used
// by one thread at a time.
#ifndef VELT_STORAGE_INTERNAL_MESSAGE_ENVELOPE_H_
#define VELT_STORAGE_INTERNAL_MESSAGE_ENVELOPE_H_

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "common/blob_trailer.h"
#include "storage/message_records.h"

namespace velt {

// Notification read from an envelope whose text is missing or not a number;
// the priority then is kDefaultPriority (common/blob_trailer.h).
inline constexpr uint8_t kFallbackNotify = 0;

// The deepest element nesting an envelope may have ("message" is level 1).
// The grammar needs 3 (message/header/uuid); the limit leaves ample room and
// keeps a hostile envelope of a few hundred thousand nested elements from
// ever becoming a DOM that someone walks.
inline constexpr int kMaxEnvelopeDepth = 64;

// Throws kStorageXmlParseError when the elements of the envelope `text`
// (its blob bytes or UTF-8: the markup is ASCII in both) nest deeper than
// kMaxEnvelopeDepth, counting the elements before a syntax error too. Text
// that is not well-formed but shallow passes: parsing it reports that.
void CheckEnvelopeNesting(std::string_view text);

class MessageEnvelope {
 public:
  // An empty document: every getter fails until BuildDefault or Parse.
  MessageEnvelope() = default;
  MessageEnvelope(MessageEnvelope&&) = default;
  MessageEnvelope& operator=(MessageEnvelope&&) = default;

  // Replaces the document with the envelope of a new message: a fresh
  // identifier and the local time now.
  void BuildDefault();
  // The same with the given identifier and "yyyymmddhhnnss" creation time.
  void BuildDefault(std::string_view uuid, std::string_view datetime);
  // Replaces the document with the parsed UTF-8 text. Text that is not
  // well-formed or nests deeper than kMaxEnvelopeDepth throws
  // kStorageXmlParseError and leaves the document empty.
  void Parse(std::string_view utf8);
  // BuildDefault() for an empty text, otherwise Parse.
  void Load(std::string_view utf8);
  // The whole document, unindented, UTF-8.
  std::string Xml() const;

  std::string Version() const;  // attribute "version" of "message"
  std::string Uuid() const;
  void SetUuid(std::string_view uuid);
  std::string DateTime() const;  // unparsed
  // Decimal 0-255; kFallbackNotify when missing or not such a number.
  uint8_t Notify() const;
  void SetNotify(uint8_t notify);
  // Decimal 0-255; kDefaultPriority when missing or not such a number.
  uint8_t Priority() const;
  void SetPriority(uint8_t priority);
  TParticipantInfo Sender() const;
  // Sets the element text, then the attributes "application" and
  // "instance", which must exist already: when one is missing the call fails
  // after the earlier parts were changed.
  void SetSender(const TParticipantInfo& sender);
  TParticipantInfo Recipient() const;
  void SetRecipient(const TParticipantInfo& recipient);
  // Appends <trace timestamp="`timestamp`">`text`</trace> to the route.
  void AddTrace(std::string_view text, std::string_view timestamp);
  // Per route entry: its text, "|", its timestamp, CR LF; "" for none.
  std::string Route() const;
  // Texts of version, type and id must exist; signed, crypted and compressed
  // read 0 when missing or not a number, each on its own.
  TDocInfo DocInfo() const;
  // Signed and Crypted are written "1" when non-zero, else "0".
  void SetDocInfo(const TDocInfo& info);
  std::string ExternalSign() const;
  void SetExternalSign(std::string_view sign);

 private:
  TParticipantInfo Participant(std::string_view path) const;
  void SetParticipant(std::string_view path, const TParticipantInfo& info);

  pugi::xml_document doc_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_MESSAGE_ENVELOPE_H_
