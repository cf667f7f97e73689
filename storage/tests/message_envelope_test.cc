/*
 * Tests the XML envelope of a message held as a DOM. It checks the exact default text, reading and
 * writing each field, and round trips through the envelope's own text. It checks fallbacks for
 * numbers that fail to parse and which missing element or attribute makes a call fail. It also
 * checks refusals of malformed text, text nested too deep and text the blob cannot carry. Parse
 * failures throw Error with kStorageXmlParseError and leave the envelope empty, while field access
 * throws kStorageFailed. DefaultText is the reference serialisation that default builds are
 * compared against.
 */
#include "storage/internal/message_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/error.h"
#include "storage/storage_codes.h"
#include "testing/bytes.h"

namespace velt {
namespace {

using testing::CodeOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The envelope of a new message with the identifier and time given, as the
// DOM serialises it: unindented, in element order.
std::string DefaultText(const std::string& uuid, const std::string& datetime) {
  // The notify element starts as the text n, the three body flags start at 0, and version, type,
  // id and externalsign start empty.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<message version=\"1.0\"><header>"
         "<uuid>" +
         uuid +
         "</uuid>"
         "<datetime>" +
         datetime +
         "</datetime>"
         "<notify>n</notify><priority>5</priority>"
         "<sender application=\"fromApp\" instance=\"fromInstance\">fromClient</sender>"
         "<recipient application=\"toApp\" instance=\"toInstance\">toClient</recipient>"
         "</header><route/><body><version/><type/><id/>"
         "<signed>0</signed><crypted>0</crypted><compressed>0</compressed>"
         "<externalsign/></body></message>";
}

TEST(AMessageEnvelope, BuildsTheDefaultTextExactly) {
  MessageEnvelope envelope;
  // Passing the identifier and time explicitly makes the whole text predictable.
  envelope.BuildDefault("01C9A2B3-0F123456-ABCD-0E10", "20240131235959");
  EXPECT_EQ(envelope.Xml(), DefaultText("01C9A2B3-0F123456-ABCD-0E10", "20240131235959"));
}

TEST(AMessageEnvelope, GivesANewMessageAFreshIdentifierAndTheTimeNow) {
  MessageEnvelope a;
  MessageEnvelope b;
  a.BuildDefault();
  b.BuildDefault();
  // The identifier is upper-case hex in groups of 8, 8, 4 and 4 digits, and two builds in a row
  // must get different identifiers.
  EXPECT_THAT(a.Uuid(), MatchesRegex("[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}"));
  EXPECT_NE(a.Uuid(), b.Uuid());
  EXPECT_THAT(a.DateTime(), MatchesRegex("[0-9]{14}"));
  EXPECT_EQ(a.Xml(), DefaultText(a.Uuid(), a.DateTime()));
}

TEST(AMessageEnvelope, ReadsTheDefaultsAsTheirValues) {
  MessageEnvelope envelope;
  envelope.BuildDefault("ID", "20240101000000");
  EXPECT_EQ(envelope.Version(), "1.0");
  EXPECT_EQ(envelope.Notify(), 0);  // "n" is not a number
  EXPECT_EQ(envelope.Priority(), 5);
  EXPECT_EQ(envelope.Sender(), (TParticipantInfo{"fromClient", "fromApp", "fromInstance"}));
  EXPECT_EQ(envelope.Recipient(), (TParticipantInfo{"toClient", "toApp", "toInstance"}));
  EXPECT_EQ(envelope.Route(), "");
  EXPECT_EQ(envelope.DocInfo(), TDocInfo{});
  EXPECT_EQ(envelope.ExternalSign(), "");
}

TEST(AMessageEnvelope, SurvivesItsOwnTextUnchanged) {
  MessageEnvelope original;
  original.BuildDefault("ID", "20240101000000");
  // The Cyrillic sender name, the document info and the trace must all survive a parse and
  // reserialisation byte for byte.
  original.SetSender({"Иванов", "App", "1"});
  original.SetDocInfo({"1.0", "DOC", "42", 1, 0, 9});
  original.AddTrace("node1", "20240101000001");
  MessageEnvelope parsed;
  // Parsing the produced text and serialising it again must give identical text, declaration
  // included.
  parsed.Parse(original.Xml());
  EXPECT_EQ(parsed.Xml(), original.Xml());
  EXPECT_EQ(parsed.Sender().Name, "Иванов");
}

TEST(AMessageEnvelope, WritesAndReadsEveryField) {
  MessageEnvelope envelope;
  envelope.BuildDefault("ID", "20240101000000");
  envelope.SetUuid("NEW-ID");
  envelope.SetNotify(3);
  // 255 is the top of the priority byte and is kept as is.
  envelope.SetPriority(255);
  // The ampersand, the angle brackets and both kinds of quote are escaped on write and restored on
  // read.
  envelope.SetSender({"Петров & Co <1>", "App\"A\"", "I'1"});
  envelope.SetRecipient({"to", "B", "2"});
  // Signed 7 and Crypted -1 both read back as 1, while Compressed 200 keeps its value.
  envelope.SetDocInfo({"2", "T", "X", 7, -1, 200});
  envelope.SetExternalSign("c2lnbg==");
  EXPECT_EQ(envelope.Uuid(), "NEW-ID");
  EXPECT_EQ(envelope.Notify(), 3);
  EXPECT_EQ(envelope.Priority(), 255);
  EXPECT_EQ(envelope.Sender(), (TParticipantInfo{"Петров & Co <1>", "App\"A\"", "I'1"}));
  EXPECT_EQ(envelope.Recipient(), (TParticipantInfo{"to", "B", "2"}));
  // Signed and Crypted are stored as flags.
  EXPECT_EQ(envelope.DocInfo(), (TDocInfo{"2", "T", "X", 1, 1, 200}));
  EXPECT_EQ(envelope.ExternalSign(), "c2lnbg==");
  EXPECT_THAT(envelope.Xml(), HasSubstr("<priority>255</priority>"));
}

TEST(AMessageEnvelope, KeepsCarriageReturnsOfItsTextsAcrossItsText) {
  MessageEnvelope original;
  original.BuildDefault("ID", "20240101000000");
  // XML parsing turns a bare CR into LF, so the writer emits every CR as &#13; and a CRLF becomes
  // &#13; followed by a literal newline.
  const std::string sign = "line 1\r\nline 2\rline 3\n";
  original.SetExternalSign(sign);
  original.SetDocInfo({"1", "T\r", "X"});
  EXPECT_THAT(original.Xml(), HasSubstr("line 1&#13;\nline 2&#13;line 3\n"));
  MessageEnvelope parsed;
  parsed.Parse(original.Xml());
  EXPECT_EQ(parsed.ExternalSign(), sign);
  EXPECT_EQ(parsed.DocInfo().DocType, "T\r");
  EXPECT_EQ(parsed.Xml(), original.Xml());
}

TEST(AMessageEnvelope, ListsTheRouteInTheOrderOfTheTraces) {
  MessageEnvelope envelope;
  envelope.BuildDefault("ID", "20240101000000");
  envelope.AddTrace("first", "20240101000001");
  envelope.AddTrace("second", "20240101000002");
  // Route joins the traces as name|timestamp, each ended by CRLF, in the order they were added.
  EXPECT_EQ(envelope.Route(), "first|20240101000001\r\nsecond|20240101000002\r\n");
  EXPECT_THAT(envelope.Xml(), HasSubstr("<route><trace timestamp=\"20240101000001\">first</trace>"
                                        "<trace timestamp=\"20240101000002\">second</trace>"
                                        "</route>"));
}

// Envelopes written by others: numbers that are not numbers read as their
// fallbacks, each field on its own.
TEST(AMessageEnvelope, ReadsUnparsableNumbersAsFallbacks) {
  struct Case {
    const char* why;
    const char* notify;
    const char* priority;
    const char* signed_text;
    const char* crypted;
    const char* compressed;
    uint8_t want_notify;
    uint8_t want_priority;
    int32_t want_signed;
    int32_t want_crypted;
    uint8_t want_compressed;
  };
  // Notify and priority take only plain digits that fit a byte; anything else gives 0 for notify
  // and 5 for priority. Signed reads -1 as -1, but crypted "1 " with its trailing space reads as
  // 0. Compressed gives 0 for a letter, for 256 and for -3.
  const Case cases[] = {
      {"plain numbers", "2", "9", "1", "1", "6", 2, 9, 1, 1, 6},
      {"compressed is not a number", "1", "1", "0", "1", "x", 1, 1, 0, 1, 0},
      {"out of byte range", "256", "300", "1", "0", "256", 0, 5, 1, 0, 0},
      {"sign and spaces", "+1", " 4", "-1", "1 ", "-3", 0, 5, -1, 0, 0},
      {"empty texts", "", "", "", "", "", 0, 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MessageEnvelope envelope;
    envelope.Parse(std::string("<message version=\"1.0\"><header><notify>") + c.notify +
                   "</notify><priority>" + c.priority +
                   "</priority></header><body><version/><type/><id/><signed>" + c.signed_text +
                   "</signed><crypted>" + c.crypted + "</crypted><compressed>" + c.compressed +
                   "</compressed></body></message>");
    EXPECT_EQ(envelope.Notify(), c.want_notify);
    EXPECT_EQ(envelope.Priority(), c.want_priority);
    TDocInfo info = envelope.DocInfo();
    EXPECT_EQ(info.Signed, c.want_signed);
    EXPECT_EQ(info.Crypted, c.want_crypted);
    EXPECT_EQ(info.Compressed, c.want_compressed);
  }
}

TEST(AMessageEnvelope, ReadsMissingNumbersAsFallbacks) {
  MessageEnvelope envelope;
  // The missing notify, priority and body flags read as their fallbacks instead of failing; the
  // version, type and id elements are present because DocInfo needs them.
  envelope.Parse("<message><body><version/><type/><id/></body></message>");
  EXPECT_EQ(envelope.Notify(), kFallbackNotify);
  EXPECT_EQ(envelope.Priority(), kDefaultPriority);
  EXPECT_EQ(envelope.DocInfo(), TDocInfo{});
}

TEST(AMessageEnvelope, FindsTheFirstMatchInDocumentOrder) {
  MessageEnvelope envelope;
  // The first header has no uuid, so the lookup must continue into the second header rather than
  // stop at the first one.
  envelope.Parse("<message><header/><header><uuid>second</uuid></header></message>");
  EXPECT_EQ(envelope.Uuid(), "second");
}

TEST(AMessageEnvelope, RefusesTextThatIsNotXml) {
  MessageEnvelope envelope;
  try {
    envelope.Parse("<message><header></message>");
    FAIL() << "parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kStorageXmlParseError);
    EXPECT_THAT(e.what(), HasSubstr("XML parse error: "));
  }
  // A failed parse leaves no partial document behind.
  EXPECT_EQ(envelope.Xml(), "");
}

// However it reached the DOM (a foreign attribute object's text), an
// envelope nested past the limit is refused before anything walks it.
TEST(AMessageEnvelope, RefusesTextNestedDeeperThanTheLimit) {
  // At kMaxEnvelopeDepth levels the text parses and reserialises unchanged. One more level, or
  // 200000, is refused with a message that names the limit of 64.
  for (int levels : {kMaxEnvelopeDepth, kMaxEnvelopeDepth + 1, 200000}) {
    SCOPED_TRACE(levels);
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<message>";
    text += "x";
    for (int i = 0; i < levels; ++i) text += "</message>";
    MessageEnvelope envelope;
    if (levels <= kMaxEnvelopeDepth) {
      envelope.Parse(text);
      EXPECT_TRUE(envelope.Xml() == text);
      continue;
    }
    try {
      envelope.Parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kStorageXmlParseError);
      EXPECT_THAT(e.what(), HasSubstr("nested deeper than 64"));
    }
    // Here too, a refused parse leaves the envelope empty.
    EXPECT_TRUE(envelope.Xml().empty());
  }
}

TEST(AMessageEnvelope, LoadsTheDefaultForAnEmptyText) {
  MessageEnvelope envelope;
  // Empty text loads a default envelope with a fresh identifier and the current time.
  envelope.Load("");
  EXPECT_EQ(envelope.Xml(), DefaultText(envelope.Uuid(), envelope.DateTime()));
}

// Every element a call needs, missing in turn.
TEST(AMessageEnvelope, FailsWhenAnElementOrAttributeIsMissing) {
  struct Case {
    const char* why;
    const char* xml;
    std::function<void(MessageEnvelope&)> call;
  };
  // Each case lacks exactly what its call needs. Getters fail on a missing element or attribute,
  // and setters fail rather than create it. DocInfo needs id, and SetDocInfo needs compressed.
  const Case cases[] = {
      {"no message", "<other/>", [](MessageEnvelope& e) { e.Version(); }},
      {"no version attribute", "<message/>", [](MessageEnvelope& e) { e.Version(); }},
      {"no uuid", "<message><header/></message>", [](MessageEnvelope& e) { e.Uuid(); }},
      {"no uuid to set", "<message/>", [](MessageEnvelope& e) { e.SetUuid("x"); }},
      {"no datetime", "<message/>", [](MessageEnvelope& e) { e.DateTime(); }},
      {"no notify to set", "<message/>", [](MessageEnvelope& e) { e.SetNotify(1); }},
      {"no priority to set", "<message/>", [](MessageEnvelope& e) { e.SetPriority(1); }},
      {"no sender", "<message/>", [](MessageEnvelope& e) { e.Sender(); }},
      {"sender without instance",
       "<message><header><sender application=\"a\">n</sender></header></message>",
       [](MessageEnvelope& e) { e.Sender(); }},
      {"no recipient to set", "<message/>",
       [](MessageEnvelope& e) {
         e.SetRecipient({"a", "b", "c"});
       }},
      {"no route", "<message/>", [](MessageEnvelope& e) { e.Route(); }},
      {"no route to trace", "<message/>", [](MessageEnvelope& e) { e.AddTrace("a", "1"); }},
      {"route entry without timestamp", "<message><route><trace>a</trace></route></message>",
       [](MessageEnvelope& e) { e.Route(); }},
      {"no body id", "<message><body><version/><type/></body></message>",
       [](MessageEnvelope& e) { e.DocInfo(); }},
      {"no compressed to set", "<message><body><version/><type/><id/></body></message>",
       [](MessageEnvelope& e) { e.SetDocInfo({}); }},
      {"no externalsign", "<message/>", [](MessageEnvelope& e) { e.ExternalSign(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MessageEnvelope envelope;
    envelope.Parse(c.xml);
    EXPECT_EQ(CodeOf([&] { c.call(envelope); }), kStorageFailed);
  }
}

TEST(AMessageEnvelope, ChangesTheSenderTextBeforeFindingAnAttributeMissing) {
  MessageEnvelope envelope;
  envelope.Parse("<message><header><sender application=\"a\">old</sender></header></message>");
  // SetSender changes the text and the application attribute before it finds instance missing, so
  // the failed call leaves those two changes in place.
  EXPECT_EQ(CodeOf([&] { envelope.SetSender({"new", "b", "c"}); }), kStorageFailed);
  EXPECT_EQ(envelope.Xml(),
            "<message><header><sender application=\"b\">new</sender></header></message>");
}

TEST(AMessageEnvelope, RefusesTextsThatTheBlobCannotCarry) {
  struct Case {
    const char* why;
    std::function<void(MessageEnvelope&)> call;
    const char* field;
  };
  // Texts the blob cannot carry are refused: characters with no Windows-1251 byte (CJK, emoji,
  // Greek, Arabic), a NUL byte and invalid UTF-8. Each refusal names the field in its message.
  const Case cases[] = {
      {"CJK sender name",
       [](MessageEnvelope& e) {
         e.SetSender({"名前", "a", "b"});
       },
       "Sender name"},
      {"emoji recipient instance",
       [](MessageEnvelope& e) {
         e.SetRecipient({"n", "a", "\xF0\x9F\x98\x80"});
       },
       "Recipient instance"},
      {"NUL in the identifier", [](MessageEnvelope& e) { e.SetUuid(std::string("a\0b", 3)); },
       "Message identifier"},
      {"bad UTF-8 in a trace", [](MessageEnvelope& e) { e.AddTrace("\xFF", "1"); }, "Route trace"},
      {"Greek document type",
       [](MessageEnvelope& e) {
         e.SetDocInfo({"1", "αβ", "x"});
       },
       "Document type"},
      {"Arabic external signature", [](MessageEnvelope& e) { e.SetExternalSign("ع"); },
       "External signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MessageEnvelope envelope;
    envelope.BuildDefault("ID", "20240101000000");
    const std::string before = envelope.Xml();
    try {
      c.call(envelope);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kStorageFailed);
      EXPECT_THAT(e.what(), HasSubstr(c.field));
    }
    // Unlike SetSender above, these setters check their input before changing anything, so the
    // text is identical after the refusal.
    EXPECT_EQ(envelope.Xml(), before) << "nothing changes";
  }
}

}  // namespace
}  // namespace velt
