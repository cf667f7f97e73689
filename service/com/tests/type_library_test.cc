/*
 * Tests the static type library tables and the XML generated from them. The tables cover
 * interfaces, members, coclasses, records and enums. The lookups under test are FindInterface,
 * FindMembers, DispidOfName and the coclass finders, plus the D-Bus signatures of record and basic
 * types. The output side is IntrospectionXml for one object with optional events, and
 * TypeLibraryXml for the whole library. The generated XML is parsed with pugixml and searched by
 * tag and `name` attribute through the Named and AnnotationOf helpers.
 */
#include "service/com/type_library.h"

#include <pugixml.hpp>
#include <stdexcept>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velt {
namespace {

// Throws instead of returning null so that a missing interface ends the test with an
// uncaught-exception failure rather than a null dereference.
const InterfaceInfo& Iface(std::string_view name) {
  const InterfaceInfo* iface = FindInterface(name);
  if (iface == nullptr) throw std::runtime_error("no interface " + std::string(name));
  return *iface;
}

// Checks that members keep their published slot and DISPID. Slot and DISPID differ: PutMessageBin
// sits in slot 6 but has DISPID 8.
TEST(TypeLibrary, KeepsVtableSlotsAndDispidsAsPublished) {
  struct Case {
    std::string_view iface;
    size_t slot;  // 1-based, after the seven IDispatch slots
    std::string_view name;
    MemberKind kind;
    int dispid;
  };
  const Case cases[] = {
      {"IDeliverySubSystem3", 6, "PutMessageBin", MemberKind::kMethod, 8},
      {"IDeliverySubSystem3", 18, "GetMessageBinTransEx", MemberKind::kMethod, 22},
      {"IDeliverySubSystem3Events", 3, "OnChangeStatus", MemberKind::kMethod, 3},
      {"IVELT3Message", 33, "Hugememory", MemberKind::kPropertyGet, 220},
      {"IVELT3Message", 42, "ReadMessageBuffMapping", MemberKind::kMethod, 228},
      {"IExCryptoUsage", 11, "AddCRLOffline", MemberKind::kMethod, 13},
      {"IExCryptoUsage", 17, "GetAlgoritm", MemberKind::kMethod, 19},
      {"ICRLInfo", 5, "GetBody", MemberKind::kMethod, 205},
      {"ICertInfo", 3, "GetBody", MemberKind::kMethod, 203},
      {"IDSOptControl", 34, "Connect", MemberKind::kMethod, 224},
      {"IDSOptControl", 52, "ShowDlgNotSentMessages", MemberKind::kPropertyPut, 245},
      {"IDSOptControl", 53, "ShowDlgNotSentMessages", MemberKind::kPropertyGet, 245},
      {"IDSOptControl", 55, "ChangeCertificate", MemberKind::kPropertyPut, 247},
      {"IDSOptControl", 56, "ChangeCertificate", MemberKind::kPropertyGet, 247},
      // Our extension follows the published slots.
      {"IDSOptControl", 57, "GetLogFrom", MemberKind::kMethod, 1001},
      {"IDSOptEvents", 2, "OnChangeStatus", MemberKind::kMethod, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.iface) + " slot " + std::to_string(c.slot));
    const InterfaceInfo& iface = Iface(c.iface);
    // Asserted before indexing so that a table shorter than the expected slot stops this case
    // instead of reading past `members`.
    ASSERT_LE(c.slot, iface.members.size());
    // Slots are 1-based, so slot 57 of IDSOptControl is members[56], which is GetLogFrom with
    // DISPID 1001.
    const MemberInfo& m = iface.members[c.slot - 1];
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.dispid, c.dispid);
  }
  // The last slot of each interface, so nothing follows it; the delivery
  // interface's four descriptor members follow its published 18 slots, the
  // crypto interface's four follow its 17.
  const std::pair<std::string_view, size_t> sizes[] = {{"IDeliverySubSystem3", 22},
                                                       {"IDeliverySubSystem3Events", 3},
                                                       {"IVELT3Message", 42},
                                                       {"IExCryptoUsage", 21},
                                                       {"ICRLInfo", 5},
                                                       {"ICertInfo", 3},
                                                       {"IDSOptControl", 57},
                                                       {"IDSOptEvents", 2}};
  // The interface count must equal the eight listed, so no interface goes unchecked by the size
  // loop.
  EXPECT_EQ(VeltTypeLibrary().interfaces.size(), std::size(sizes));
  // A member count equal to the last checked slot proves that nothing follows that slot.
  for (const auto& [name, size] : sizes) EXPECT_EQ(Iface(name).members.size(), size) << name;
}

// Every DISPID is one method, or one property whose get and put sit in
// adjacent slots with one value type; FindMembers returns them in order.
TEST(TypeLibrary, GivesEachPropertyAdjacentGetAndPutOfOneType) {
  // Each get/put pair is counted once, from whichever accessor comes first in its slots.
  int pairs = 0;
  for (const InterfaceInfo& iface : VeltTypeLibrary().interfaces) {
    for (const MemberInfo& m : iface.members) {
      SCOPED_TRACE(std::string(iface.name) + "." + std::string(m.name));
      // FindMembers gives pointers to every member with this DISPID in slot order, so it always
      // contains at least `m` itself.
      const std::span<const MemberInfo* const> slots = FindMembers(iface, m.dispid);
      ASSERT_FALSE(slots.empty());
      if (m.kind == MemberKind::kMethod) {
        ASSERT_EQ(slots.size(), 1u);
        EXPECT_EQ(slots[0], &m);
        continue;
      }
      // A property accessor has exactly one parameter: the retval for a get, the new value for a
      // put.
      ASSERT_EQ(m.params.size(), 1u);
      EXPECT_EQ(m.params[0].dir,
                m.kind == MemberKind::kPropertyGet ? ParamDir::kRetval : ParamDir::kIn);
      if (m.kind == MemberKind::kPropertyPut) {
        EXPECT_EQ(m.params[0].name, "");
      }
      ASSERT_LE(slots.size(), 2u);
      if (slots.size() == 1) {
        // Read-only: Hugememory, InBoxMessages and the like.
        EXPECT_EQ(m.kind, MemberKind::kPropertyGet);
        continue;
      }
      // All pointers point into the same `members` vector, so adjacency is checked by pointer
      // arithmetic.
      EXPECT_EQ(slots[1], slots[0] + 1);
      EXPECT_NE(slots[0]->kind, slots[1]->kind);
      EXPECT_EQ(slots[0]->name, slots[1]->name);
      EXPECT_EQ(slots[0]->params[0].type, slots[1]->params[0].type);
      EXPECT_EQ(slots[0]->params[0].type_name, slots[1]->params[0].type_name);
      // With this condition the pair's second slot does not count it again; the IVELT3Message
      // total follows from 42 members = 13 methods + 14 pairs × 2 + 1 read-only get.
      if (&m == slots[0]) ++pairs;
    }
  }
  // Fourteen in IVELT3Message, thirteen in IDSOptControl.
  EXPECT_EQ(pairs, 14 + 13);
  // 6 is PutMessageBin's slot, not a DISPID, so looking it up yields an empty span.
  EXPECT_TRUE(FindMembers(Iface("IDeliverySubSystem3"), 6).empty());
}

// DispidOfName matches the whole name, ignoring case, and gives -1 for no match. The source
// interface's names are not visible through the object interface.
TEST(TypeLibrary, FindsDispidsOfNamesInAnyCase) {
  struct Case {
    std::string_view iface;
    std::string_view name;
    int dispid;
  };
  const Case cases[] = {
      {"IDeliverySubSystem3", "PutMessageBin", 8},
      {"IDeliverySubSystem3", "putmessagebin", 8},
      {"IDSOptControl", "SHOWDLGNOTSENTMESSAGES", 245},
      {"IVELT3Message", "msguuid", 202},
      {"IDeliverySubSystem3Events", "onNewMessage", 1},
      {"IDSOptEvents", "OnConnect", 1},
      {"IDeliverySubSystem3", "PutMessageBi", -1},  // a prefix is not a name
      {"IDeliverySubSystem3", "", -1},
      {"IDeliverySubSystem3", "OnNewMessage", -1},  // an event, not a member
  };
  for (const Case& c : cases)
    EXPECT_EQ(DispidOfName(Iface(c.iface), c.name), c.dispid) << c.iface << "." << c.name;
}

// FindCoclassById ignores case but needs the braces. FindCoclassByName and FindInterface compare
// case-sensitively.
TEST(TypeLibrary, FindsClassesByIdInEitherCaseAndTheirInterfaces) {
  const CoclassInfo* c = FindCoclassById("{43e45c95-7a6d-4a73-b676-ca472e4558b3}");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "DeliverySubSystem3");
  EXPECT_EQ(FindCoclassById("43E45C95-7A6D-4A73-B676-CA472E4558B3"), nullptr);
  EXPECT_EQ(FindCoclassById("{42241BAA-162F-4329-A879-A7C03C9AB85B}"), nullptr);  // an IID
  EXPECT_EQ(FindCoclassByName("TCRLInfo"),
            FindCoclassById("{D4C05948-1A20-4903-BF36-0BFC314270F4}"));
  EXPECT_EQ(FindCoclassByName("tcrlinfo"), nullptr);
  EXPECT_EQ(FindInterface("ideliverysubsystem3"), nullptr);

  // Every coclass must be found again by its own CLSID. Its default interface must be a dual,
  // non-dispatch one, and any source interface must be a dispinterface.
  for (const CoclassInfo& k : VeltTypeLibrary().coclasses) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(FindCoclassById(k.clsid), &k);
    const InterfaceInfo* def = FindInterface(k.default_interface);
    ASSERT_NE(def, nullptr);
    EXPECT_FALSE(def->dispinterface);
    if (k.source_interface.empty()) continue;
    const InterfaceInfo* source = FindInterface(k.source_interface);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->dispinterface);
  }
}

// The record signatures are those of their fields, in order.
TEST(TypeLibrary, SignsRecordsAsTheirFields) {
  const std::pair<std::string_view, AutoType> records[] = {
      {"DSInfo", AutoType::kDSInfo}, {"ParticipantInfo", AutoType::kParticipantInfo}};
  for (const auto& [name, type] : records) {
    std::string fields;
    for (const RecordInfo& r : VeltTypeLibrary().records)
      if (r.name == name)
        for (const RecordField& f : r.fields) fields += DBusSignature(f.type);
    // A record is signed as a D-Bus struct of its fields in order; for example, fields signed s,
    // s, s give "(sss)", which is the Sender property's type.
    EXPECT_EQ("(" + fields + ")", DBusSignature(type)) << name;
  }
  EXPECT_EQ(DBusSignature(AutoType::kBytes), "ay");
  // Void signs as nothing, so a method without a result adds no reply argument.
  EXPECT_EQ(DBusSignature(AutoType::kVoid), "");
  // The D-Bus interface name is the library interface name under the "org.velt." prefix.
  EXPECT_EQ(DBusInterfaceName(Iface("IDSOptEvents")), "org.velt.IDSOptEvents");
}

// Returns the first `tag` child whose `name` matches, or a null node. A null node tests false, and
// its attributes read as "".
pugi::xml_node Named(pugi::xml_node parent, const char* tag, std::string_view name) {
  for (pugi::xml_node n : parent.children(tag))
    if (name == n.attribute("name").value()) return n;
  return {};
}

// An absent annotation reads as "", which is why tests compare with "" to mean "not marked".
std::string AnnotationOf(pugi::xml_node n, const char* name) {
  return Named(n, "annotation", name).attribute("value").value();
}

TEST(TypeLibrary, IntrospectsAnObjectWithItsEvents) {
  const std::string xml =
      IntrospectionXml(Iface("IDeliverySubSystem3"), FindInterface("IDeliverySubSystem3Events"));
  EXPECT_NE(xml.find("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                     "1.0//EN\""),
            std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  const pugi::xml_node node = doc.child("node");
  // The standard D-Bus interfaces are emitted next to the library ones.
  for (const char* name : {"org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Introspectable",
                           "org.freedesktop.DBus.Properties"})
    EXPECT_TRUE(Named(node, "interface", name)) << name;
  // org.velt.Object carries the generic late-bound entry points Invoke and GetIDsOfNames beside
  // the typed members.
  const pugi::xml_node object = Named(node, "interface", "org.velt.Object");
  const pugi::xml_node invoke = Named(object, "method", "Invoke");
  EXPECT_EQ(invoke.select_nodes("arg").size(), 4u);
  EXPECT_TRUE(Named(object, "method", "GetIDsOfNames"));

  const pugi::xml_node ds = Named(node, "interface", "org.velt.IDeliverySubSystem3");
  ASSERT_TRUE(ds);
  EXPECT_EQ(AnnotationOf(ds, "org.velt.Iid"), "{42241BAA-162F-4329-A879-A7C03C9AB85B}");
  const pugi::xml_node put = Named(ds, "method", "PutMessageBin");
  EXPECT_EQ(AnnotationOf(put, "org.velt.DispId"), "8");
  const pugi::xml_node msg = Named(put, "arg", "msg");
  // An interface-typed argument travels as an object path ("o"), with the interface named in an
  // org.velt.Type annotation.
  EXPECT_STREQ(msg.attribute("type").value(), "o");
  EXPECT_STREQ(msg.attribute("direction").value(), "in");
  EXPECT_EQ(AnnotationOf(msg, "org.velt.Type"), "IVELT3Message");
  // [in] first, then [out], the retval last.
  std::string args;
  for (pugi::xml_node a : Named(ds, "method", "GetOutCountFilter").children("arg"))
    args += std::string(a.attribute("name").value()) + ":" + a.attribute("direction").value() + " ";
  // The arguments are reordered from the declared order: all [in] first, then [out], with the
  // retval last.
  EXPECT_EQ(args, "_dname:in _app_name:in _inst:in Value:out ");

  // The descriptor extension is marked as this system's own; published
  // members are not.
  EXPECT_EQ(AnnotationOf(put, "org.velt.Extension"), "");
  const pugi::xml_node put_fd = Named(ds, "method", "PutMessageBinFd");
  EXPECT_EQ(AnnotationOf(put_fd, "org.velt.DispId"), "1001");
  EXPECT_NE(AnnotationOf(put_fd, "org.velt.Extension"), "");
  // The descriptor extension passes the body as a Unix file descriptor ("h") instead of a byte
  // array.
  EXPECT_STREQ(Named(put_fd, "arg", "Body").attribute("type").value(), "h");
  const pugi::xml_node get_fd = Named(ds, "method", "GetMessageBinTransFd");
  args.clear();
  for (pugi::xml_node a : get_fd.children("arg"))
    args += std::string(a.attribute("name").value()) + ":" + a.attribute("type").value() + " ";
  EXPECT_EQ(args, "TransactionID:s Body:h msg:o ");
  EXPECT_NE(AnnotationOf(get_fd, "org.velt.Extension"), "");

  const pugi::xml_node inbox = Named(ds, "property", "InBoxMessages");
  EXPECT_STREQ(inbox.attribute("type").value(), "i");
  EXPECT_STREQ(inbox.attribute("access").value(), "read");
  EXPECT_EQ(AnnotationOf(inbox, "org.velt.DispId"), "11");
  // A property appears only as a D-Bus property, never also as a method for its get slot.
  EXPECT_FALSE(Named(ds, "method", "InBoxMessages"));

  const pugi::xml_node events = Named(node, "interface", "org.velt.IDeliverySubSystem3Events");
  EXPECT_EQ(AnnotationOf(events, "org.velt.Iid"), "{AB1E69BA-261D-41E7-88B6-E60F6EA4413D}");
  const pugi::xml_node fired = Named(events, "signal", "OnNewMessage");
  EXPECT_EQ(AnnotationOf(fired, "org.velt.DispId"), "1");
  EXPECT_STREQ(Named(fired, "arg", "InBox").attribute("type").value(), "i");
  // Signal arguments carry no direction attribute, unlike method arguments.
  EXPECT_FALSE(Named(fired, "arg", "InBox").attribute("direction"));
}

TEST(TypeLibrary, IntrospectsPropertiesWithTypesAndHelp) {
  pugi::xml_document doc;
  // With no events interface passed, the output has no events interface (checked below).
  ASSERT_TRUE(doc.load_string(IntrospectionXml(Iface("IVELT3Message"), nullptr).c_str()));
  const pugi::xml_node msg = Named(doc.child("node"), "interface", "org.velt.IVELT3Message");
  EXPECT_EQ(AnnotationOf(msg, "org.velt.Help"), "Interface for VELTMessage Object");
  const pugi::xml_node notify = Named(msg, "property", "ShouldNotify");
  EXPECT_STREQ(notify.attribute("access").value(), "readwrite");
  EXPECT_EQ(AnnotationOf(notify, "org.velt.Type"), "MessageNotify");
  EXPECT_STREQ(Named(msg, "property", "Sender").attribute("type").value(), "(sss)");
  EXPECT_EQ(AnnotationOf(Named(msg, "property", "CreateTime"), "org.velt.Help"),
            "Create date and time (yyyymmddhhnnss)");
  // 15 properties = 14 read-write pairs plus the read-only Hugememory; the 13 methods are the rest
  // of the 42 members.
  EXPECT_EQ(msg.select_nodes("property").size(), 15u);
  EXPECT_EQ(msg.select_nodes("method").size(), 13u);
  EXPECT_FALSE(Named(doc.child("node"), "interface", "org.velt.IDeliverySubSystem3Events"));
}

TEST(TypeLibrary, MarksOurExtensionsAndNoPublishedMember) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(IntrospectionXml(Iface("IDSOptControl"), nullptr).c_str()));
  const pugi::xml_node opt = Named(doc.child("node"), "interface", "org.velt.IDSOptControl");
  const pugi::xml_node from = Named(opt, "method", "GetLogFrom");
  EXPECT_EQ(AnnotationOf(from, "org.velt.DispId"), "1001");
  EXPECT_FALSE(AnnotationOf(from, "org.velt.Extension").empty());
  EXPECT_TRUE(AnnotationOf(from, "org.velt.Help").starts_with("VELT extension"));
  std::string args;
  for (pugi::xml_node a : from.children("arg"))
    args += std::string(a.attribute("name").value()) + ":" + a.attribute("type").value() + ":" +
            a.attribute("direction").value() + " ";
  // Offsets are 64-bit ("x"), so a log position is given as in/out values rather than through a
  // property.
  EXPECT_EQ(args, "LogName:s:in Offset:x:in Text:s:out NextOffset:x:out ");
  for (const MemberInfo& m : Iface("IDSOptControl").members) {
    // Members at or above kFirstExtensionDispid are this system's own; only the published members
    // below it are checked for the missing mark.
    if (m.dispid >= kFirstExtensionDispid) continue;
    const char* kind = m.kind == MemberKind::kMethod ? "method" : "property";
    // Both slots of a property map to the same `property` node, so get and put are each checked
    // against it.
    EXPECT_EQ(AnnotationOf(Named(opt, kind, m.name), "org.velt.Extension"), "") << m.name;
  }
}

TEST(TypeLibrary, WritesTheWholeLibraryAsOneDocument) {
  pugi::xml_document doc;
  // The whole library is written as one `typelib` root holding enums, records, coclasses and
  // interfaces.
  ASSERT_TRUE(doc.load_string(TypeLibraryXml().c_str()));
  const pugi::xml_node lib = doc.child("typelib");
  EXPECT_STREQ(lib.attribute("name").value(), "VELT_tlb");
  EXPECT_STREQ(lib.attribute("libid").value(), "{CE9DEE05-9742-4ACE-8974-BDC4BE7FB9B4}");
  EXPECT_STREQ(lib.attribute("version").value(), "1.0");
  EXPECT_STREQ(lib.attribute("lcid").value(), "0x0409");
  EXPECT_EQ(lib.select_nodes("enum").size(), 8u);
  EXPECT_EQ(lib.select_nodes("record").size(), 5u);
  EXPECT_EQ(lib.select_nodes("coclass").size(), 6u);
  EXPECT_EQ(lib.select_nodes("interface").size(), 8u);
  EXPECT_EQ(Named(lib, "enum", "MonitorEvents").select_nodes("member").size(), 9u);
  // Enum member values are written in decimal.
  EXPECT_STREQ(
      Named(Named(lib, "enum", "LogDetailLevel"), "member", "ldlDebug").attribute("value").value(),
      "4096");
  const pugi::xml_node cert = Named(lib, "coclass", "TCertInfo");
  EXPECT_STREQ(cert.attribute("help").value(), "TCertInfo Object");
  EXPECT_STREQ(cert.attribute("flags").value(), "creatable");
  EXPECT_STREQ(Named(lib, "coclass", "DSOptControl").attribute("source").value(), "IDSOptEvents");
  const pugi::xml_node status = Named(Named(lib, "record", "DSInfo"), "field", "ClientStatus");
  EXPECT_EQ(AnnotationOf(status, "org.velt.Type"), "DSStatus");
  // Interfaces in the library document use their D-Bus names, and events appear as signals there
  // too.
  EXPECT_TRUE(Named(Named(lib, "interface", "org.velt.IDSOptEvents"), "signal", "OnConnect"));
}

}  // namespace
}  // namespace velt
