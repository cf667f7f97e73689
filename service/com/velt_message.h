// VELT3Message: the application-side form of one business message - its
// envelope attributes, route lines, external signature and body. Small
// bodies travel inside the object; large ones through a temporary file in
// the home's "Temp" folder, written and read in blocks (the mapping
// members), so that no single call carries more than one block.
//
// Lives on the service's main thread like every automation object.
#ifndef VELT_SERVICE_COM_VELT_MESSAGE_H_
#define VELT_SERVICE_COM_VELT_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/com/automation_object.h"
#include "service/config/local_ds_info.h"

namespace velt {

// The properties, with their defaults for a new message.
struct MessageProperties {
  std::string MsgVer = "1";
  std::string MsgUUID;     // a new message identifier
  std::string CreateTime;  // local time "yyyymmddhhnnss"
  uint8_t MsgPriority = 5;
  int32_t ShouldNotify = 0;  // MessageNotify
  TParticipantInfo Sender;
  TParticipantInfo Recipient;
  std::string DocVer;
  std::string DocType;
  std::string DocID;
  bool Signed = false;
  bool Crypted = false;
  uint8_t Compressed = 0;  // 0 = none, 1..9 the zlib level wished
  int64_t Size = 0;
};

class TVeltMessage final : public AutomationObject {
 public:
  // Reads of a large body go in blocks of four times this.
  static constexpr int64_t kAllocationGranularity = 64 * 1024;
  static constexpr int64_t kReadBlockSize = 4 * kAllocationGranularity;

  // `info` gives the home (its "Temp" folder) and the closing state; it
  // outlives the object.
  explicit TVeltMessage(const TLocalDSInfo& info);
  // Frees buffers and deletes the object's temporary files (the mapping's
  // and the body file a temporary-file read left).
  ~TVeltMessage() override;
  TVeltMessage(const TVeltMessage&) = delete;
  TVeltMessage& operator=(const TVeltMessage&) = delete;

  MessageProperties& props() { return props_; }
  const MessageProperties& props() const { return props_; }
  bool Hugememory() const { return huge_; }

  // In-memory body and attachments; null is "no array". Errors 1023 (no
  // array) and 1019 (empty array); the members with a closing check throw
  // the closing error while the service closes.
  void SetMsgData(const ByteArray* data);
  // The body, handed out once (the object keeps none); a temporary body
  // file is loaded first. nullopt when there is no body.
  std::optional<ByteArray> GetMsgData();
  // The size of the body GetMsgData would hand out, without loading it.
  uint64_t BodySize() const;
  void SetExternalSing(const ByteArray* data);
  std::optional<ByteArray> GetExternalSing() const;  // a copy
  // The bytes as text split into lines at CR, LF or CR LF.
  void SetRouteInfo(const ByteArray* data);
  std::optional<StringArray> GetRouteInfo() const;

  // The large-body write sequence: EnterMessageMapping(n > 0),
  // WriteMessageBuffMapping..., SetMsgDataEx, (put), LeaveMessageMapping.
  // The read sequence (after the delivery object set a temporary body
  // file): EnterMessageMapping(0), EnterReadSession,
  // ReadMessageBuffMapping until the rest is 0, ReleaseReadSession,
  // LeaveMessageMapping. A member out of sequence fails with a clear text.
  void EnterMessageMapping(int64_t buffer_size);        // 1031 without the space
  void WriteMessageBuffMapping(const ByteArray* buff);  // 1032, 1033
  void SetMsgDataEx();                                  // 1034 without the file
  int64_t EnterReadSession();                           // the number of blocks
  ByteArray ReadMessageBuffMapping(int64_t* rest);
  void ReleaseReadSession();
  void LeaveMessageMapping();

  // For the delivery object: the file a temporary-file read left the body
  // in (Size is set to its size by the reader).
  void SetTempBodyFile(const std::string& path) { temp_body_file_ = path; }
  const std::string& temp_body_file() const { return temp_body_file_; }
  // For the delivery object: the file SetMsgDataEx left the body in (the
  // mapping's file, which LeaveMessageMapping deletes), so that a put can
  // stream it instead of loading it; empty when the body is in memory.
  // BodyFileTaken says the put has it: the object then holds no body, as
  // after GetMsgData.
  const std::string& body_file() const { return body_file_; }
  // The CRC-32 and length of what the write sequence put into body_file(),
  // as it wrote them: a put checks the file still has that length and then
  // makes it the blob in place instead of copying it.
  struct FileCrc {
    uint32_t crc = 0;
    uint64_t bytes = 0;
  };
  const FileCrc& body_file_crc() const { return body_file_crc_; }
  void BodyFileTaken() { body_file_.clear(); }
  // For the delivery object: while a worker reads the body's file, the
  // object refuses its methods and property puts (a write or a leave would
  // change or delete the file under the worker); property reads go on.
  void SetBusy(bool busy) { busy_ = busy; }
  bool busy() const { return busy_; }

  // AutomationObject.
  void SetHeldBytes(std::shared_ptr<HeldBytes> held) override;
  const InterfaceInfo& Interface() const override;
  AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   std::vector<AutoValue>& out) override;

 private:
  struct Mapping;

  void CheckNotClosing() const;
  // Bytes of the route lines.
  uint64_t RouteBytes() const;
  // Reports that the object now holds `bytes` in memory; throws (and
  // nothing changes) when the client's objects would hold too much.
  void Recount(uint64_t bytes);

  const TLocalDSInfo& info_;
  MessageProperties props_;
  ByteArray body_;
  ByteArray external_sign_;
  std::vector<std::string> route_;
  bool huge_ = false;
  bool busy_ = false;
  std::string temp_body_file_;
  std::string body_file_;
  FileCrc body_file_crc_;
  std::unique_ptr<Mapping> mapping_;
  std::shared_ptr<HeldBytes> held_;  // none until the object has an owner
  uint64_t counted_ = 0;             // what held_ counts for this object
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_VELT_MESSAGE_H_
