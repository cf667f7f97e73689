/*
 * Describes a fixed type library of automation-style interfaces, enums, records and coclasses as
 * constexpr tables, and renders it as XML. Each interface lists MemberInfo rows in vtable order,
 * each with a DISPID, a kind, a parameter list and an optional help text; a property's get and put
 * rows share one DISPID. FindMembers lazily builds an index from each interface's member table to
 * the rows of each DISPID, and InterfaceElement uses it to merge a property's rows into one D-Bus
 * property. IntrospectionXml wraps one interface, and optionally its event interface, with the
 * standard D-Bus interfaces. TypeLibraryXml writes the whole library: enums, records, coclasses
 * and then every interface.
 */
#include "service/com/type_library.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <unordered_map>
#include <vector>

#include "client/bus_names.h"
#include "common/xml_text.h"
#include "platform/ascii.h"

namespace velt {
namespace {

using T = AutoType;

constexpr ParamInfo In(std::string_view name, AutoType type, std::string_view type_name = {}) {
  return {name, type, ParamDir::kIn, type_name};
}
// Builds an [out] parameter; Method writes these after all [in] parameters, whatever their place
// in the list.
constexpr ParamInfo Out(std::string_view name, AutoType type, std::string_view type_name = {}) {
  return {name, type, ParamDir::kOut, type_name};
}
// Builds the [retval] parameter; Method writes it as a last "out" argument, after every plain
// [out].
constexpr ParamInfo Ret(std::string_view name, AutoType type, std::string_view type_name = {}) {
  return {name, type, ParamDir::kRetval, type_name};
}

// Short kind tags for the member tables. Rows tagged G and P with the same DISPID become a single
// D-Bus property, and rows tagged M become methods unless the interface is a dispinterface.
constexpr auto M = MemberKind::kMethod;
constexpr auto G = MemberKind::kPropertyGet;
constexpr auto P = MemberKind::kPropertyPut;

// The value of a property: the get's retval and the put's unnamed [in].
constexpr ParamInfo kGetBstr[] = {Ret("", T::kBstr)};
// The put's value is unnamed; Property takes only the type of the first row that has a parameter,
// so the name is never written for properties.
constexpr ParamInfo kPutBstr[] = {In("", T::kBstr)};
constexpr ParamInfo kGetLong[] = {Ret("", T::kLong)};
constexpr ParamInfo kPutLong[] = {In("", T::kLong)};
constexpr ParamInfo kGetByte[] = {Ret("", T::kByte)};
constexpr ParamInfo kPutByte[] = {In("", T::kByte)};
constexpr ParamInfo kGetBool[] = {Ret("", T::kBool)};
constexpr ParamInfo kPutBool[] = {In("", T::kBool)};
constexpr ParamInfo kGetInt64[] = {Ret("", T::kInt64)};
constexpr ParamInfo kPutInt64[] = {In("", T::kInt64)};
constexpr ParamInfo kGetNotify[] = {Ret("", T::kEnum, "MessageNotify")};
constexpr ParamInfo kPutNotify[] = {In("", T::kEnum, "MessageNotify")};
// Record-typed values use the struct signature from DBusSignature, "(sss)", which matches the
// three string fields of kParticipantInfoFields.
constexpr ParamInfo kGetParticipant[] = {Ret("", T::kParticipantInfo, "ParticipantInfo")};
constexpr ParamInfo kPutParticipant[] = {In("", T::kParticipantInfo, "ParticipantInfo")};

// Parameter lists shared by several members.
constexpr ParamInfo kRetValueLong[] = {Ret("Value", T::kLong)};
// Shared "Value" lists: a named retval becomes a named out argument, e.g. InBoxMessages as a
// read-only "i" property.
constexpr ParamInfo kRetValueBstr[] = {Ret("Value", T::kBstr)};
constexpr ParamInfo kRetValueBool[] = {Ret("Value", T::kBool)};
constexpr ParamInfo kRetValueDouble[] = {Ret("Value", T::kDouble)};
constexpr ParamInfo kInValueBstr[] = {In("Value", T::kBstr)};
constexpr ParamInfo kOutValueBstr[] = {Out("Value", T::kBstr)};
constexpr ParamInfo kOutValueLong[] = {Out("Value", T::kLong)};
// Interface-typed arguments map to the D-Bus object path type "o"; the interface name goes into
// the type annotation.
constexpr ParamInfo kOutMsg[] = {Out("msg", T::kInterface, "IVELT3Message")};
constexpr ParamInfo kInTransId[] = {In("TransID", T::kBstr)};
// Array order here already puts [in] before [out], but Method sorts by direction anyway, so the
// emitted order would be the same either way.
constexpr ParamInfo kTransOutMsg[] = {In("TransactionID", T::kBstr),
                                      Out("msg", T::kInterface, "IVELT3Message")};
constexpr ParamInfo kOutABody[] = {Out("ABody", T::kBytes)};
constexpr ParamInfo kInSourceBuf[] = {In("SourceBuf", T::kBytes)};
constexpr ParamInfo kSourceToDest[] = {In("SourceBuf", T::kBytes), Out("DestBuf", T::kBytes)};
constexpr ParamInfo kDNameToDest[] = {In("DName", T::kBstr), Out("DestBuf", T::kBytes)};

// IDeliverySubSystem3
constexpr ParamInfo kAppRegistration[] = {In("AppName", T::kBstr), In("InstanceID", T::kBstr)};
// DSInfo travels as "(ssis)": three strings and the DSStatus enum field as "i", in the order of
// kDSInfoFields.
constexpr ParamInfo kGetDSInfo[] = {Out("aInfo", T::kDSInfo, "DSInfo")};
constexpr ParamInfo kDeInitConnection[] = {In("Mode", T::kEnum, "CloseMode")};
constexpr ParamInfo kPutMessageBin[] = {In("msg", T::kInterface, "IVELT3Message")};
constexpr ParamInfo kStartTransaction[] = {Out("TransID", T::kBstr)};
// Emitted as TransID in, then Value out, because the retval is always written last.
constexpr ParamInfo kInTransaction[] = {In("TransID", T::kBstr), Ret("Value", T::kBool)};
constexpr ParamInfo kPutMessageBinTrans[] = {In("TransactionID", T::kBstr),
                                             In("msg", T::kInterface, "IVELT3Message")};
constexpr ParamInfo kGetCryptoSrvName[] = {
    Out("CryptoSrv", T::kParticipantInfo, "ParticipantInfo")};
// This system's extension: bodies through file descriptors.
constexpr ParamInfo kPutMessageBinFd[] = {In("msg", T::kInterface, "IVELT3Message"),
                                          In("Body", T::kFd)};
// File descriptors map to the D-Bus unix fd type "h".
constexpr ParamInfo kPutMessageBinTransFd[] = {
    In("TransactionID", T::kBstr), In("msg", T::kInterface, "IVELT3Message"), In("Body", T::kFd)};
constexpr ParamInfo kGetMessageBinFd[] = {In("Body", T::kFd),
                                          Out("msg", T::kInterface, "IVELT3Message")};
constexpr ParamInfo kGetMessageBinTransFd[] = {In("TransactionID", T::kBstr), In("Body", T::kFd),
                                               Out("msg", T::kInterface, "IVELT3Message")};
// The help strings become org.velt.Help annotations on their member and are XML-escaped when
// written.
constexpr std::string_view kPutFdHelp =
    "VELT extension for Linux: PutMessageBin with the body read from Body, a regular file or "
    "memfd, from its start; answers when the message is stored";
constexpr std::string_view kPutTransFdHelp =
    "VELT extension for Linux: PutMessageBinTrans with the body read from Body, a regular file "
    "or memfd, from its start";
constexpr std::string_view kGetFdHelp =
    "VELT extension for Linux: GetMessageBin with the body written into Body, a regular file or "
    "memfd opened for writing, from its start; answers when it is written";
constexpr std::string_view kGetTransFdHelp =
    "VELT extension for Linux: GetMessageBinTrans with the body written into Body, a regular "
    "file or memfd opened for writing, from its start";
// Three [in] filters and a retval, so the method gets three "s" arguments in and one "i" out.
constexpr ParamInfo kGetOutCountFilter[] = {In("_dname", T::kBstr), In("_app_name", T::kBstr),
                                            In("_inst", T::kBstr), Ret("Value", T::kLong)};

// clang-format off
constexpr MemberInfo kDeliverySubSystem3[] = {
    {1, "AppRegistration", M, kAppRegistration, ""},
    {2, "GetDSInfo", M, kGetDSInfo, ""},
    {3, "InitConnection", M, {}, ""},
    {4, "DeInitConnection", M, kDeInitConnection, ""},
    {5, "GetMessageBin", M, kOutMsg, ""},
    {8, "PutMessageBin", M, kPutMessageBin, ""},
    {11, "InBoxMessages", G, kRetValueLong, ""},
    {12, "OutBoxMessages", G, kRetValueLong, ""},
    {13, "StartTransaction", M, kStartTransaction, ""},
    {14, "CommitTransaction", M, kInTransId, ""},
    {15, "RollBackTransaction", M, kInTransId, ""},
    {16, "InTransaction", M, kInTransaction, ""},
    {17, "PutMessageBinTrans", M, kPutMessageBinTrans, ""},
    {18, "GetMessageBinTrans", M, kTransOutMsg, ""},
    {19, "GetCryptoSrvName", M, kGetCryptoSrvName, ""},
    {20, "GetOutCountFilter", M, kGetOutCountFilter, ""},
    {21, "GetMessageBinEx", M, kOutMsg, ""},
    {22, "GetMessageBinTransEx", M, kTransOutMsg, ""},
    {1001, "PutMessageBinFd", M, kPutMessageBinFd, kPutFdHelp},
    {1002, "PutMessageBinTransFd", M, kPutMessageBinTransFd, kPutTransFdHelp},
    {1003, "GetMessageBinFd", M, kGetMessageBinFd, kGetFdHelp},
    {1004, "GetMessageBinTransFd", M, kGetMessageBinTransFd, kGetTransFdHelp},
};
// clang-format on

// IDeliverySubSystem3Events
constexpr ParamInfo kOnNewMessage[] = {In("InBox", T::kLong)};
// Arguments of a dispinterface member become signal arguments, written in array order with no
// direction attribute.
constexpr ParamInfo kOnConnection[] = {In("EventCode", T::kEnum, "ConnectionEvent"),
                                       In("EventDesc", T::kBstr)};
constexpr ParamInfo kOnChangeStatus[] = {In("ClientStatus", T::kEnum, "DSStatus"),
                                         In("ProblemDesc", T::kBstr)};

// Every row here is tagged M, but InterfaceElement turns every member of a dispinterface into a
// signal regardless of kind.
constexpr MemberInfo kDeliverySubSystem3Events[] = {
    {1, "OnNewMessage", M, kOnNewMessage, ""},
    {2, "OnConnection", M, kOnConnection, ""},
    {3, "OnChangeStatus", M, kOnChangeStatus, ""},
};

// IVELT3Message
constexpr ParamInfo kGetRouteInfo[] = {Out("RouteInfo", T::kBstrArray)};
// Byte buffers use the signature "ay", both in and out.
constexpr ParamInfo kSetMsgData[] = {In("MsgData", T::kBytes)};
constexpr ParamInfo kGetMsgData[] = {Out("MsgData", T::kBytes)};
constexpr ParamInfo kSetExternalSing[] = {In("ExternalSing", T::kBytes)};
constexpr ParamInfo kGetExternalSing[] = {Out("ExternalSing", T::kBytes)};
constexpr ParamInfo kSetRouteInfo[] = {In("RouteInfo", T::kBytes)};
// 64-bit counts and offsets use "x".
constexpr ParamInfo kEnterMessageMapping[] = {In("bufferSize", T::kInt64)};
constexpr ParamInfo kInBuff[] = {In("Buff", T::kBytes)};
// The read-session pair: EnterReadSession reports a block size and ReadMessageBuffMapping returns
// a buffer plus the rest still to read, both as "x".
constexpr ParamInfo kEnterReadSession[] = {Out("buffBlock", T::kInt64)};
constexpr ParamInfo kReadMessageBuffMapping[] = {Out("Buff", T::kBytes),
                                                 Out("buffRest", T::kInt64)};

// Shared by CreateTime's get and put rows; Property keeps the first non-empty help among the rows
// of a DISPID, so the text is written once.
constexpr std::string_view kCreateTimeHelp = "Create date and time (yyyymmddhhnnss)";

// clang-format off
constexpr MemberInfo kVELT3Message[] = {
    {201, "MsgVer", G, kGetBstr, ""},
    {201, "MsgVer", P, kPutBstr, ""},
    {202, "MsgUUID", G, kGetBstr, ""},
    {202, "MsgUUID", P, kPutBstr, ""},
    {203, "MsgPriority", G, kGetByte, ""},
    {203, "MsgPriority", P, kPutByte, ""},
    {204, "ShouldNotify", G, kGetNotify, ""},
    {204, "ShouldNotify", P, kPutNotify, ""},
    {205, "CreateTime", G, kGetBstr, kCreateTimeHelp},
    {205, "CreateTime", P, kPutBstr, kCreateTimeHelp},
    {206, "Sender", G, kGetParticipant, ""},
    {206, "Sender", P, kPutParticipant, ""},
    {207, "Recipient", G, kGetParticipant, ""},
    {207, "Recipient", P, kPutParticipant, ""},
    {208, "DocVer", G, kGetBstr, ""},
    {208, "DocVer", P, kPutBstr, ""},
    {209, "DocType", G, kGetBstr, ""},
    {209, "DocType", P, kPutBstr, ""},
    {210, "DocID", G, kGetBstr, ""},
    {210, "DocID", P, kPutBstr, ""},
    {211, "Signed", G, kGetBool, ""},
    {211, "Signed", P, kPutBool, ""},
    {212, "Crypted", G, kGetBool, ""},
    {212, "Crypted", P, kPutBool, ""},
    {213, "Compressed", G, kGetByte, ""},
    {213, "Compressed", P, kPutByte, ""},
    {214, "GetRouteInfo", M, kGetRouteInfo, ""},
    {215, "SetMsgData", M, kSetMsgData, ""},
    {216, "GetMsgData", M, kGetMsgData, ""},
    {217, "SetExternalSing", M, kSetExternalSing, ""},
    {218, "GetExternalSing", M, kGetExternalSing, ""},
    {219, "SetRouteInfo", M, kSetRouteInfo, ""},
    {220, "Hugememory", G, kGetBool, ""},
    {221, "Size", G, kGetInt64, ""},
    {221, "Size", P, kPutInt64, ""},
    {222, "LeaveMessageMapping", M, {}, ""},
    {223, "EnterMessageMapping", M, kEnterMessageMapping, ""},
    {224, "WriteMessageBuffMapping", M, kInBuff, ""},
    {225, "SetMsgDataEx", M, {}, ""},
    {226, "EnterReadSession", M, kEnterReadSession, ""},
    {227, "ReleaseReadSession", M, {}, ""},
    {228, "ReadMessageBuffMapping", M, kReadMessageBuffMapping, ""},
};
// clang-format on

// IExCryptoUsage
constexpr ParamInfo kVerifySignDataBin[] = {In("SourceBuf", T::kBytes), Out("DestBuf", T::kBytes),
                                            Out("VerifyRes", T::kBstr)};
// To sits after the [out] DestBuf in the array, yet Method writes SourceBuf and To as "in" first
// and DestBuf as "out" last.
constexpr ParamInfo kCryptDataBin[] = {In("SourceBuf", T::kBytes), Out("DestBuf", T::kBytes),
                                       In("To", T::kBstr)};
// Out-only parameter lists: each method gets no "in" arguments and one "out".
constexpr ParamInfo kGetClientName[] = {Out("cName", T::kBstr)};
constexpr ParamInfo kSetAuthentic[] = {Out("AuthBuf", T::kBytes)};
constexpr ParamInfo kDoneAuthentic[] = {In("AuthBuf", T::kBytes), Out("MacBuf", T::kBytes)};
constexpr ParamInfo kVerifyAuthentic[] = {In("AuthBuf", T::kBytes)};
// Two nested interfaces come back as object paths ("o") annotated ICRLInfo or ICertInfo.
constexpr ParamInfo kGetCRLInfo[] = {In("DName", T::kBstr),
                                     Out("aInfo", T::kInterface, "ICRLInfo")};
constexpr ParamInfo kGetCertInfo[] = {In("DName", T::kBstr),
                                      Out("aSignInfo", T::kInterface, "ICertInfo"),
                                      Out("aCryptInfo", T::kInterface, "ICertInfo")};
// A single byte-buffer [out], emitted as one "ay" out argument.
constexpr ParamInfo kMakeChangeCert[] = {Out("DestBuf", T::kBytes)};
// In and retval: SourceBuf "ay" in, Value "s" out.
constexpr ParamInfo kGetAlgoritm[] = {In("SourceBuf", T::kBytes), Ret("Value", T::kBstr)};
// This system's extension: bodies of any size through file descriptors.
constexpr ParamInfo kSourceFdToDestFd[] = {In("Source", T::kFd), In("Dest", T::kFd)};
constexpr ParamInfo kVerifySignDataFd[] = {In("Source", T::kFd), In("Dest", T::kFd),
                                           Out("VerifyRes", T::kBstr)};
// Same reordering as kCryptDataBin does not arise here: all three are [in], written in array order
// as "h", "h", "s".
constexpr ParamInfo kCryptDataFd[] = {In("Source", T::kFd), In("Dest", T::kFd), In("To", T::kBstr)};
// The help texts of the fd methods; each is attached to a DISPID from 1001 up, which also get the
// extension annotation when at or above kFirstExtensionDispid.
constexpr std::string_view kSignFdHelp =
    "VELT extension for Linux: SignDataBin of the bytes of Source (a regular file or memfd, from "
    "its start; at most 256 MiB), the signed message written into Dest (opened for writing) from "
    "its start";
constexpr std::string_view kVerifyFdHelp =
    "VELT extension for Linux: VerifySignDataBin of the signed message in Source, the content "
    "written into Dest from its start";
constexpr std::string_view kCryptFdHelp =
    "VELT extension for Linux: cryptDataBin of the bytes of Source for To, the enveloped message "
    "written into Dest from its start";
constexpr std::string_view kDecryptFdHelp =
    "VELT extension for Linux: decryptDataBin of the enveloped message in Source, the content "
    "written into Dest from its start";

// clang-format off
constexpr MemberInfo kExCryptoUsage[] = {
    {1, "SignDataBin", M, kSourceToDest, ""},
    {2, "VerifySignDataBin", M, kVerifySignDataBin, ""},
    {3, "cryptDataBin", M, kCryptDataBin, ""},
    {4, "decryptDataBin", M, kSourceToDest, ""},
    {5, "getClientName", M, kGetClientName, ""},
    {6, "setAuthentic", M, kSetAuthentic, ""},
    {7, "DoneAuthentic", M, kDoneAuthentic, ""},
    {8, "verifyAuthentic", M, kVerifyAuthentic, ""},
    {9, "GetCRLInfo", M, kGetCRLInfo, ""},
    {10, "GetCertInfo", M, kGetCertInfo, ""},
    {13, "AddCRLOffline", M, kInSourceBuf, ""},
    {14, "AddCertOffline", M, kInSourceBuf, ""},
    {15, "doneResponce", M, kInSourceBuf, ""},
    {16, "createCertRequest", M, kDNameToDest, ""},
    {17, "createCRLRequest", M, kDNameToDest, ""},
    {18, "makeChangeCert", M, kMakeChangeCert, ""},
    {19, "GetAlgoritm", M, kGetAlgoritm, ""},
    {1001, "SignDataFd", M, kSourceFdToDestFd, kSignFdHelp},
    {1002, "VerifySignDataFd", M, kVerifySignDataFd, kVerifyFdHelp},
    {1003, "cryptDataFd", M, kCryptDataFd, kCryptFdHelp},
    {1004, "decryptDataFd", M, kSourceFdToDestFd, kDecryptFdHelp},
};

// Only get rows for the properties, so each becomes a property with access "read"; GetBody stays a
// method.
constexpr MemberInfo kCRLInfo[] = {
    {201, "Name", G, kGetBstr, ""},
    {202, "number", G, kGetLong, ""},
    {203, "valid_from", G, kGetBstr, ""},
    {204, "valid_for", G, kGetBstr, ""},
    {205, "GetBody", M, kOutABody, ""},
};

// Same shape as kCRLInfo with fewer properties: two read-only strings and a GetBody method.
constexpr MemberInfo kCertInfo[] = {
    {201, "Name", G, kGetBstr, ""},
    {202, "sernum", G, kGetBstr, ""},
    {203, "GetBody", M, kOutABody, ""},
};
// clang-format on

// IDSOptControl
constexpr ParamInfo kGetLog[] = {In("LogName", T::kBstr), Ret("Value", T::kBstr)};
// This system's extension: following a log by offset.
constexpr ParamInfo kGetLogFrom[] = {In("LogName", T::kBstr), In("Offset", T::kInt64),
                                     Out("Text", T::kBstr), Ret("NextOffset", T::kInt64)};
// GetLogFrom is emitted as LogName and Offset in, Text out, and NextOffset out last because it is
// the retval.
constexpr std::string_view kGetLogFromHelp =
    "VELT extension for Linux: the log LogName (as for GetLog) from byte Offset, at most 1 MiB "
    "of whole lines; NextOffset is where the next call goes on. A file shorter than Offset is "
    "new and is read from its start";
// Queue name in, count as the retval, giving an "s" in and an "i" out.
constexpr ParamInfo kGetQuereMessageCount[] = {In("queuename", T::kBstr), Ret("Value", T::kLong)};

// clang-format off
constexpr MemberInfo kDSOptControl[] = {
    {201, "DSClientName", G, kGetBstr, ""},
    {201, "DSClientName", P, kPutBstr, ""},
    {202, "NodeName", G, kGetBstr, ""},
    {202, "NodeName", P, kPutBstr, ""},
    {203, "DSPort", G, kGetLong, ""},
    {203, "DSPort", P, kPutLong, ""},
    {204, "DSIPAdress", G, kGetBstr, ""},
    {204, "DSIPAdress", P, kPutBstr, ""},
    {205, "DNSName", G, kGetBstr, ""},
    {205, "DNSName", P, kPutBstr, ""},
    {206, "ProxyUse", G, kGetBool, ""},
    {206, "ProxyUse", P, kPutBool, ""},
    {207, "ProxyIPAdress", G, kGetBstr, ""},
    {207, "ProxyIPAdress", P, kPutBstr, ""},
    {208, "ProxyPort", G, kGetLong, ""},
    {208, "ProxyPort", P, kPutLong, ""},
    {209, "ShowKeyPath", G, kGetBool, ""},
    {209, "ShowKeyPath", P, kPutBool, ""},
    {210, "KeyPath", G, kGetBstr, ""},
    {210, "KeyPath", P, kPutBstr, ""},
    {211, "LogPath", G, kGetBstr, ""},
    {211, "LogPath", P, kPutBstr, ""},
    {212, "CryptoStatus", G, kGetLong, ""},
    {213, "notBefore", G, kGetBstr, ""},
    {214, "notAfter", G, kGetBstr, ""},
    {215, "CRLFrom", G, kGetBstr, ""},
    {216, "CRLTo", G, kGetBstr, ""},
    {217, "CA_From", G, kGetBstr, ""},
    {218, "CA_To", G, kGetBstr, ""},
    {219, "CryptoLibVersion", G, kGetBstr, ""},
    {220, "OwnerName", G, kGetBstr, ""},
    {221, "IsRegister", G, kGetBool, ""},
    {222, "IsOnlineLib", G, kGetBool, ""},
    {224, "Connect", M, {}, ""},
    {225, "Disconnect", M, {}, ""},
    {226, "GetLog", M, kGetLog, ""},
    {227, "GetSentMsgCount", M, kRetValueLong, ""},
    {228, "GetReceivedMsgCount", M, kRetValueLong, ""},
    {229, "GetTimeWorking", M, kRetValueBstr, ""},
    {230, "GetTimeWorkingExt", M, kRetValueDouble, ""},
    {231, "IsOnline", M, kRetValueBool, ""},
    {234, "GetQuereMessageCount", M, kGetQuereMessageCount, ""},
    {235, "GetAllQueres", M, kOutValueBstr, ""},
    {237, "SetCryptoSRVName", M, kInValueBstr, ""},
    {238, "GetCryptoSrvName", M, kRetValueBstr, ""},
    {239, "GetCryptoSrvAppName", M, kRetValueBstr, ""},
    {240, "GetCryptoSrvSession", M, kRetValueBstr, ""},
    {241, "SetCryptoSRVAppName", M, kInValueBstr, ""},
    {242, "SetCryptoSRVSession", M, kInValueBstr, ""},
    {243, "GetClientCount", M, kOutValueLong, ""},
    {244, "GetDSVersion", M, kOutValueBstr, ""},
    // These two properties keep the put before the get.
    {245, "ShowDlgNotSentMessages", P, kPutBool, ""},
    {245, "ShowDlgNotSentMessages", G, kGetBool, ""},
    {246, "ForceExit", M, {}, ""},
    {247, "ChangeCertificate", P, kPutBool, ""},
    {247, "ChangeCertificate", G, kGetBool, ""},
    {1001, "GetLogFrom", M, kGetLogFrom, kGetLogFromHelp},
};
// clang-format on

// IDSOptEvents. OnConnect declares ConnectionEvent but carries the monitor
// event codes; the declared type is kept as the library has it.
constexpr ParamInfo kOnConnect[] = {In("EventCode", T::kEnum, "ConnectionEvent"),
                                    In("ConnectMsg", T::kBstr)};
// ChangeCode is a plain long, not an enum, so its signal argument has no type annotation.
constexpr ParamInfo kOnOptChangeStatus[] = {In("ChangeCode", T::kLong), In("ChangeMsg", T::kBstr)};

// Both rows become signals on the events interface, written with no direction on their arguments.
constexpr MemberInfo kDSOptEvents[] = {
    {1, "OnConnect", M, kOnConnect, ""},
    {2, "OnChangeStatus", M, kOnOptChangeStatus, ""},
};

// clang-format off
constexpr InterfaceInfo kInterfaces[] = {
    {"IDeliverySubSystem3", "{42241BAA-162F-4329-A879-A7C03C9AB85B}", false, "",
     kDeliverySubSystem3},
    {"IDeliverySubSystem3Events", "{AB1E69BA-261D-41E7-88B6-E60F6EA4413D}", true, "",
     kDeliverySubSystem3Events},
    {"IVELT3Message", "{3D69E53C-4C44-4BB3-BAC0-00D4C35A5E1C}", false,
     "Interface for VELTMessage Object", kVELT3Message},
    {"IExCryptoUsage", "{82E421BD-6116-4A48-88D4-4B1F36B6375A}", false, "", kExCryptoUsage},
    {"ICRLInfo", "{A3C9E999-E6E4-476C-8634-2A36C0430819}", false, "", kCRLInfo},
    {"ICertInfo", "{00220917-1AC6-4E1A-9146-6251061735C4}", false,
     "Dispatch interface for TCertInfo Object", kCertInfo},
    {"IDSOptControl", "{CE07C10B-8407-4301-A193-8B07ACF3A825}", false, "", kDSOptControl},
    {"IDSOptEvents", "{66992B50-E5F2-4FF9-9B1F-946CB3F8BFD2}", true, "", kDSOptEvents},
};

// Enum members as name and value; TypeLibraryXml writes each value in decimal.
constexpr EnumMember kDSStatus[] = {{"ResOK", 0}, {"ResLightError", 1}, {"ResFatalError", 2}};
constexpr EnumMember kCloseMode[] = {{"cmClose", 0}, {"cmTerminate", 1}};
constexpr EnumMember kMessageNotify[] = {
    {"mnNone", 0}, {"mnSent", 1}, {"mnDelivered", 2}, {"mnAll", 3}};
constexpr EnumMember kConnectionEvent[] = {{"ceOpen", 0}, {"ceClose", 1}, {"ceError", 2}};
// Values start at 1, not 0, and are written as given.
constexpr EnumMember kMonitorEvents[] = {
    {"evmConnecting", 1},       {"evmConnect", 2},          {"evmDisconnect", 3},
    {"evmConnectBroke", 4},     {"evmError", 5},            {"evmCryptoFatalError", 6},
    {"evmCryptoLightError", 7}, {"evmCryptoOk", 8},         {"evmCloseService", 9}};
// Values 0 to 2, written in the order listed.
constexpr EnumMember kQueueType[] = {{"qtInQueue", 0}, {"qtOutQueue", 1}, {"qtAppQueue", 2}};
// Values 0 to 4, one per member, written in decimal like the rest.
constexpr EnumMember kModuleID[] = {
    {"miComm", 0}, {"miTransl", 1}, {"miCrypto", 2}, {"miIntrf", 3}, {"miMain", 4}};
// The values are not consecutive; to_string writes them as they stand, e.g. 4096 for ldlDebug.
constexpr EnumMember kLogDetailLevel[] = {
    {"ldlSec", 1}, {"ldlError", 16}, {"ldlInfo", 256}, {"ldlDebug", 4096}};

// Parameters and fields name these enums only by the type_name string (e.g. "CloseMode"); nothing
// in this code checks that such a name appears here.
constexpr EnumInfo kEnums[] = {
    {"DSStatus", "{B987BAD3-FD2D-4391-B6FD-99B9441B6DD1}", kDSStatus},
    {"CloseMode", "{4F3A5D25-92BE-4AE6-A92A-D1C11EAFC518}", kCloseMode},
    {"MessageNotify", "{1F10809D-0673-4145-AFBE-1E775F67CDE3}", kMessageNotify},
    {"ConnectionEvent", "{16423DF2-41FF-4C2A-BAD2-4437F20990FC}", kConnectionEvent},
    {"MonitorEvents", "{EF181220-6CBA-4B73-93A2-C64D16690DA9}", kMonitorEvents},
    {"QueueType", "{D30F7C1E-3445-4DB2-A1E9-703D42D9AE14}", kQueueType},
    {"ModuleID", "{23E5ACA0-C0B2-4514-B0D2-DF221C7C7254}", kModuleID},
    {"LogDetailLevel", "{AA30395D-3F17-45E6-AD9B-5E189D5CCF3B}", kLogDetailLevel},
};

// Field order fixes the record's bus layout: s, s, enum as i, s gives "(ssis)", the string
// DBusSignature returns for kDSInfo.
constexpr RecordField kDSInfoFields[] = {
    {"ClientName", T::kBstr, "", "Current ZedaruroRevodo identification name"},
    {"ClientVer", T::kBstr, "", "ZedaruroRevodo version"},
    {"ClientStatus", T::kEnum, "DSStatus", "Status of ZedaruroRevodo"},
    {"ProblemDesc", T::kBstr, "", "Current status problem description"},
};
// Three string fields, matching "(sss)" for kParticipantInfo.
constexpr RecordField kParticipantInfoFields[] = {
    {"Name", T::kBstr, "", "Name of Participant"},
    {"Application", T::kBstr, "", "Application identificator"},
    {"AppInstance", T::kBstr, "", "Application instance identificator"},
};
// No AutoType maps to this record, so it is only described by TypeLibraryXml.
constexpr RecordField kCryptoInfoFields[] = {
    {"LibVer", T::kBstr, "", "Version of Crypto module"},
    {"CRL_Valid", T::kBstr, "", "CRL valid date range"},
    {"CA_Valid", T::kBstr, "", "CA valid date range"},
    {"OwnCert_Valid", T::kBstr, "", "Own certificate valid date range"},
};
// The proxy and key-path settings as one record; NodePort and ProxyPort are strings here, not
// longs.
constexpr RecordField kDSParamsFields[] = {
    {"NodeName", T::kBstr, "", "DN of the central node"},
    {"NodeURL", T::kBstr, "", "IP or DNS-name of the central node"},
    {"NodePort", T::kBstr, "", "TCP/IP port of the central node"},
    {"UseProxy", T::kBool, "", "Connect through the local Proxy server"},
    {"ProxyURL", T::kBstr, "", "IP or DNS-name of the local Proxy server"},
    {"ProxyPort", T::kBstr, "", "TCP/IP port of the local Proxy server"},
    {"ProxyReqAuthorization", T::kBool, "", "Local Proxy server requires authorization"},
    {"ProxyUserName", T::kBstr, "", "User name for Proxy server"},
    {"ProxyUserPassWord", T::kBstr, "", "User password for Proxy server"},
    {"ShowKeysPathSelectDlg", T::kBool, "", "Should show keys path select dialog"},
    {"KeysPath", T::kBstr, "", "Selected keys path"},
    {"QueueCache", T::kLong, "", "Messages in Queues to cache"},
};
// Two long fields, written as "i".
constexpr RecordField kQueueInfoFields[] = {
    {"OutQueueCnt", T::kLong, "", "Messages in OutQueue"},
    {"InQueueCnt", T::kLong, "", "Messages in InQueues"},
};

// The records TypeLibraryXml writes, in this order, after the enums.
constexpr RecordInfo kRecords[] = {
    {"DSInfo", "{AEFA6B7D-7BDF-4E8E-A6D8-17DD66915921}", kDSInfoFields},
    {"ParticipantInfo", "{AB3C80CF-230A-4447-BFBA-82634FD8711F}", kParticipantInfoFields},
    {"CryptoInfo", "{D1968FBA-B251-4883-BC2D-278AEDD49C0B}", kCryptoInfoFields},
    {"DSParams", "{2A7BD98E-D86F-4FCE-BDC7-DEF50E654281}", kDSParamsFields},
    {"QueueInfo", "{608459E8-28BF-48AB-A43D-7C085366A231}", kQueueInfoFields},
};

// Written verbatim, escaped, as the flags attribute of each coclass that uses it.
constexpr std::string_view kAppObject = "app-object, creatable, pre-declared";

// Coclasses name their default and event interfaces by string; an empty source interface or help
// is left out of the XML.
constexpr CoclassInfo kCoclasses[] = {
    {"DeliverySubSystem3", "{43E45C95-7A6D-4A73-B676-CA472E4558B3}", kAppObject, "",
     "IDeliverySubSystem3", "IDeliverySubSystem3Events"},
    {"VELT3Message", "{C548220F-A1BA-409A-B92E-D59FB7BC4D84}", kAppObject, "",
     "IVELT3Message", ""},
    {"DSOptControl", "{6F3EADFD-A41B-4630-AF11-5D708AF81E51}", kAppObject, "",
     "IDSOptControl", "IDSOptEvents"},
    {"ExCryptoUsage", "{5D5F7C7F-3A22-4228-BD71-F531E60BEA19}", kAppObject, "",
     "IExCryptoUsage", ""},
    {"TCertInfo", "{9A962396-6781-4579-AD35-73FB9FA2289A}", "creatable", "TCertInfo Object",
     "ICertInfo", ""},
    {"TCRLInfo", "{D4C05948-1A20-4903-BF36-0BFC314270F4}", "creatable", "",
     "ICRLInfo", ""},
};
// clang-format on

constexpr TypeLibrary kLibrary = {
    "VELT_tlb",
    "VELT Type Library",
    "{CE9DEE05-9742-4ACE-8974-BDC4BE7FB9B4}",
    "1.0",
    0x0409,
    kInterfaces,
    kEnums,
    kRecords,
    kCoclasses,
};

// FindMembers' index: per interface (keyed by its member table, which
// copies of an InterfaceInfo share), the slots of each DISPID in vtable
// order. Built once, on first use, and read-only afterwards.
using DispidSlots = std::map<int, std::vector<const MemberInfo*>>;
using MemberIndex = std::unordered_map<const MemberInfo*, DispidSlots>;

// Walks every interface in table order and every member in vtable order, so each DISPID's vector
// keeps the rows in table order, e.g. IVELT3Message's 201 holds get then put while IDSOptControl's
// 245 holds put then get.
MemberIndex BuildMemberIndex() {
  MemberIndex index;
  for (const InterfaceInfo& iface : kInterfaces) {
    // Keyed by the member table's data pointer rather than the InterfaceInfo, so any copy of an
    // interface that shares the table finds the same entry.
    DispidSlots& slots = index[iface.members.data()];
    for (const MemberInfo& m : iface.members) slots[m.dispid].push_back(&m);
  }
  return index;
}

// Holds views only; each value must outlive the OpenTag call that reads it, which is why callers
// keep numbers in local strings first.
struct Attr {
  std::string_view name;
  std::string_view value;
};

// Appends `<tag a="v" ...` (unclosed) at `indent` spaces.
void OpenTag(std::string& out, int indent, std::string_view tag,
             std::initializer_list<Attr> attrs) {
  // Only attribute values are escaped; tag and attribute names are written as given, and the
  // caller ends the tag with ">\n" or "/>\n".
  out.append(static_cast<size_t>(indent), ' ');
  out += '<';
  out += tag;
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.name;
    out += "=\"";
    out += XmlEscaped(a.value);
    out += '"';
  }
}

// A self-closing annotation element with a name and an escaped value.
void Annotation(std::string& out, int indent, std::string_view name, std::string_view value) {
  OpenTag(out, indent, "annotation", {{"name", name}, {"value", value}});
  out += "/>\n";
}

// Writes the closing tag at the same indent as its opening tag, ending the line.
void CloseTag(std::string& out, int indent, std::string_view tag) {
  out.append(static_cast<size_t>(indent), ' ');
  out += "</";
  out += tag;
  out += ">\n";
}

// An <arg>; `direction` empty for a signal's argument.
void Arg(std::string& out, int indent, const ParamInfo& p, std::string_view direction) {
  // An empty name leaves the name attribute out, which is how unnamed property values and signal
  // arguments are written.
  out.append(static_cast<size_t>(indent), ' ');
  out += "<arg";
  if (!p.name.empty()) {
    out += " name=\"";
    out += XmlEscaped(p.name);
    out += '"';
  }
  out += " type=\"";
  // Signatures come from the fixed set in DBusSignature, so they are not escaped.
  out += DBusSignature(p.type);
  out += '"';
  if (!direction.empty()) {
    out += " direction=\"";
    out += direction;
    out += '"';
  }
  // Without a type name the arg is self-closing; with one it opens an element holding the
  // org.velt.Type annotation and is closed explicitly.
  if (p.type_name.empty()) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  Annotation(out, indent + 2, "org.velt.Type", p.type_name);
  CloseTag(out, indent, "arg");
}

// Every member carries its DISPID in decimal, so bus clients can map names back to the numbers
// Invoke takes.
void MemberAnnotations(std::string& out, int indent, int dispid, std::string_view help) {
  Annotation(out, indent, "org.velt.DispId", std::to_string(dispid));
  // Members at or above kFirstExtensionDispid are marked as this system's own.
  if (dispid >= kFirstExtensionDispid)
    Annotation(out, indent, "org.velt.Extension", "this system's own member (Linux)");
  if (!help.empty()) Annotation(out, indent, "org.velt.Help", help);
}

// Three passes over the parameters write all [in], then all [out], then the retval as "out"; e.g.
// kGetLogFrom yields LogName, Offset, Text, NextOffset.
void Method(std::string& out, int indent, const MemberInfo& m) {
  OpenTag(out, indent, "method", {{"name", m.name}});
  out += ">\n";
  for (const ParamInfo& p : m.params)
    if (p.dir == ParamDir::kIn) Arg(out, indent + 2, p, "in");
  for (const ParamInfo& p : m.params)
    if (p.dir == ParamDir::kOut) Arg(out, indent + 2, p, "out");
  for (const ParamInfo& p : m.params)
    if (p.dir == ParamDir::kRetval) Arg(out, indent + 2, p, "out");
  MemberAnnotations(out, indent + 2, m.dispid, m.help);
  CloseTag(out, indent, "method");
}

// Signals keep the array order and get no direction attribute, as D-Bus signal arguments have
// none.
void Signal(std::string& out, int indent, const MemberInfo& m) {
  OpenTag(out, indent, "signal", {{"name", m.name}});
  out += ">\n";
  for (const ParamInfo& p : m.params) Arg(out, indent + 2, p, "");
  MemberAnnotations(out, indent + 2, m.dispid, m.help);
  CloseTag(out, indent, "signal");
}

// One D-Bus property for the get and/or put slots of one DISPID.
void Property(std::string& out, int indent, std::span<const MemberInfo* const> slots) {
  // Scans all rows of one DISPID: either kind sets its access flag, the first row with parameters
  // gives the value type, and the first non-empty help wins.
  bool read = false;
  bool write = false;
  const ParamInfo* value = nullptr;
  std::string_view help;
  for (const MemberInfo* m : slots) {
    if (m->kind == MemberKind::kPropertyGet) read = true;
    if (m->kind == MemberKind::kPropertyPut) write = true;
    if (value == nullptr && !m->params.empty()) value = &m->params.front();
    if (help.empty()) help = m->help;
  }
  // Get only gives "read", put only gives "write", both give "readwrite"; e.g. Hugememory has a
  // get row only and is "read".
  const std::string_view access = read && write ? "readwrite" : read ? "read" : "write";
  // With no row carrying a parameter the type attribute is empty.
  const std::string_view type = value != nullptr ? DBusSignature(value->type) : "";
  // The name comes from the first row; get and put rows of one DISPID carry the same name in these
  // tables.
  OpenTag(out, indent, "property",
          {{"name", slots.front()->name}, {"type", type}, {"access", access}});
  out += ">\n";
  MemberAnnotations(out, indent + 2, slots.front()->dispid, help);
  // Enum- and record-typed property values get the same org.velt.Type annotation an arg would.
  if (value != nullptr && !value->type_name.empty())
    Annotation(out, indent + 2, "org.velt.Type", value->type_name);
  CloseTag(out, indent, "property");
}

// The <interface> of a library interface: methods and properties in vtable
// order, or signals for an event interface.
void InterfaceElement(std::string& out, int indent, const InterfaceInfo& iface) {
  // The bus interface name is the library name with the bus prefix in front; the library IID goes
  // into an annotation.
  const std::string name = DBusInterfaceName(iface);
  OpenTag(out, indent, "interface", {{"name", name}});
  out += ">\n";
  Annotation(out, indent + 2, "org.velt.Iid", iface.iid);
  if (!iface.help.empty()) Annotation(out, indent + 2, "org.velt.Help", iface.help);
  for (const MemberInfo& m : iface.members) {
    // A dispinterface becomes signals only, so an events interface never yields methods or
    // properties.
    if (iface.dispinterface) {
      Signal(out, indent + 2, m);
    } else if (m.kind == MemberKind::kMethod) {
      Method(out, indent + 2, m);
    } else {
      // A property is written once, at its first slot.
      std::span<const MemberInfo* const> slots = FindMembers(iface, m.dispid);
      // FindMembers returns a property's rows in table order; only the row that comes first writes
      // the property, and the second row of the pair is skipped, so each property appears once.
      if (!slots.empty() && slots.front() == &m) Property(out, indent + 2, slots);
    }
  }
  CloseTag(out, indent, "interface");
}

// The standard DOCTYPE that heads D-Bus introspection data.
constexpr std::string_view kIntrospectionHeader =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// The standard interfaces and the common object interface (client/bus_names.h).
constexpr std::string_view kCommonInterfaces =
    R"(  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="props" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="org.velt.Object">
    <method name="Release"/>
    <method name="Invoke">
      <arg name="dispid" type="i" direction="in"/>
      <arg name="args" type="av" direction="in"/>
      <arg name="result" type="v" direction="out"/>
      <arg name="out" type="av" direction="out"/>
    </method>
    <method name="GetIDsOfNames">
      <arg name="names" type="as" direction="in"/>
      <arg name="dispids" type="ai" direction="out"/>
    </method>
    <method name="Advise"/>
    <method name="Unadvise"/>
  </interface>
)";

}  // namespace

// Returns the one static library; the reference stays valid for the life of the program.
const TypeLibrary& VeltTypeLibrary() { return kLibrary; }

// Case-sensitive linear scan by library interface name; nullptr when none matches.
const InterfaceInfo* FindInterface(std::string_view name) {
  for (const InterfaceInfo& iface : kInterfaces)
    if (iface.name == name) return &iface;
  return nullptr;
}

// Case-insensitive comparison of the whole string, braces included, so a CLSID given in lower case
// still matches; nullptr when none does.
const CoclassInfo* FindCoclassById(std::string_view clsid) {
  for (const CoclassInfo& c : kCoclasses)
    if (EqualsNoCase(c.clsid, clsid)) return &c;
  return nullptr;
}

// Case-sensitive lookup by coclass name, nullptr when absent.
const CoclassInfo* FindCoclassByName(std::string_view name) {
  for (const CoclassInfo& c : kCoclasses)
    if (c.name == name) return &c;
  return nullptr;
}

// Empty span when the interface's table is not in the index or the DISPID has no rows; otherwise
// the span views a vector owned by the static index, which is never changed after it is built.
std::span<const MemberInfo* const> FindMembers(const InterfaceInfo& iface, int dispid) {
  // A function-local static, so the index is built on the first call and C++ makes that
  // initialization run once even with concurrent callers.
  static const MemberIndex index = BuildMemberIndex();
  const auto table = index.find(iface.members.data());
  if (table == index.end()) return {};
  const auto slots = table->second.find(dispid);
  if (slots == table->second.end()) return {};
  return slots->second;
}

// Case-insensitive match returning the first row's DISPID; a property's get and put share the
// DISPID, so either row gives the same answer; -1 when no member has the name.
int DispidOfName(const InterfaceInfo& iface, std::string_view name) {
  for (const MemberInfo& m : iface.members)
    if (EqualsNoCase(m.name, name)) return m.dispid;
  return -1;
}

// Maps each automation type to its D-Bus signature; kLong and kEnum both give "i", and kVoid gives
// the empty signature.
std::string_view DBusSignature(AutoType type) {
  switch (type) {
    case AutoType::kVoid:
      return "";
    case AutoType::kBstr:
      return "s";
    case AutoType::kLong:
      return "i";
    case AutoType::kByte:
      return "y";
    case AutoType::kBool:
      return "b";
    case AutoType::kInt64:
      return "x";
    case AutoType::kDouble:
      return "d";
    case AutoType::kBytes:
      return "ay";
    case AutoType::kBstrArray:
      return "as";
    case AutoType::kEnum:
      return "i";
    case AutoType::kParticipantInfo:
      return "(sss)";
    case AutoType::kDSInfo:
      return "(ssis)";
    case AutoType::kInterface:
      return "o";
    case AutoType::kFd:
      return "h";
  }
  // A value outside the listed enumerators falls through to the empty signature.
  return "";
}

// Prefix from bus::kInterfacePrefix, joined directly with the interface name.
std::string DBusInterfaceName(const InterfaceInfo& iface) {
  return std::string(bus::kInterfacePrefix) + std::string(iface.name);
}

// The library interfaces are written at indent 2, the same indent kCommonInterfaces uses, so they
// sit as siblings under <node>; with a null events pointer only the main interface is added.
std::string IntrospectionXml(const InterfaceInfo& iface, const InterfaceInfo* events) {
  std::string out(kIntrospectionHeader);
  out += "<node>\n";
  out += kCommonInterfaces;
  InterfaceElement(out, 2, iface);
  if (events != nullptr) InterfaceElement(out, 2, *events);
  out += "</node>\n";
  return out;
}

// Writes enums, then records, then coclasses, then every interface as InterfaceElement renders it,
// all inside one <typelib> element.
std::string TypeLibraryXml() {
  const TypeLibrary& lib = kLibrary;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::string lcid = "0x";
  // The LCID is written as "0x" followed by AppendHexNumber's output for lib.lcid, called with 4
  // as its width.
  AppendHexNumber(lcid, static_cast<uint64_t>(lib.lcid), 4);
  OpenTag(out, 0, "typelib",
          {{"name", lib.name},
           {"help", lib.help},
           {"libid", lib.libid},
           {"version", lib.version},
           {"lcid", lcid}});
  out += ">\n";
  for (const EnumInfo& e : lib.enums) {
    OpenTag(out, 2, "enum", {{"name", e.name}, {"guid", e.guid}});
    out += ">\n";
    for (const EnumMember& m : e.members) {
      // Kept in a local so the view in the Attr stays valid while OpenTag reads it.
      const std::string value = std::to_string(m.value);
      OpenTag(out, 4, "member", {{"name", m.name}, {"value", value}});
      out += "/>\n";
    }
    CloseTag(out, 2, "enum");
  }
  for (const RecordInfo& r : lib.records) {
    OpenTag(out, 2, "record", {{"name", r.name}, {"guid", r.guid}});
    out += ">\n";
    for (const RecordField& f : r.fields) {
      // Field types use the same signatures as arguments, e.g. an enum field is written as "i".
      OpenTag(out, 4, "field", {{"name", f.name}, {"type", DBusSignature(f.type)}});
      out += ">\n";
      // A field is always an open element, even when it gets neither annotation.
      if (!f.type_name.empty()) Annotation(out, 6, "org.velt.Type", f.type_name);
      if (!f.help.empty()) Annotation(out, 6, "org.velt.Help", f.help);
      CloseTag(out, 4, "field");
    }
    CloseTag(out, 2, "record");
  }
  for (const CoclassInfo& c : lib.coclasses) {
    OpenTag(out, 2, "coclass",
            {{"name", c.name},
             {"clsid", c.clsid},
             {"flags", c.flags},
             {"default", c.default_interface}});
    // Source and help are optional, so they are appended by hand after OpenTag instead of being
    // passed as attributes that could be empty.
    if (!c.source_interface.empty()) {
      out += " source=\"";
      out += XmlEscaped(c.source_interface);
      out += '"';
    }
    if (!c.help.empty()) {
      out += " help=\"";
      out += XmlEscaped(c.help);
      out += '"';
    }
    out += "/>\n";
  }
  // The interfaces use the same elements as the introspection XML, so methods, properties and
  // signals read the same in both outputs.
  for (const InterfaceInfo& iface : lib.interfaces) InterfaceElement(out, 2, iface);
  out += "</typelib>\n";
  return out;
}

}  // namespace velt
