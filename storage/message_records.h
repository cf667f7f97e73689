// Records exchanged through the attribute interface of a message: a
// participant (sender or recipient) and the document block. Texts are UTF-8
// inside the programs; they become Windows-1251 only inside the blob. Plain
// values, no invariants.
#ifndef VELT_STORAGE_MESSAGE_RECORDS_H_
#define VELT_STORAGE_MESSAGE_RECORDS_H_

#include <cstdint>
#include <string>

namespace velt {

struct TParticipantInfo {
  std::string Name;         // element text of "sender"/"recipient"
  std::string Application;  // attribute "application"
  std::string AppInstance;  // attribute "instance"

  bool operator==(const TParticipantInfo&) const = default;
};

struct TDocInfo {
  std::string DocVer;      // text of "body/version"
  std::string DocType;     // text of "body/type"
  std::string DocID;       // text of "body/id"
  int32_t Signed = 0;      // 0 or 1
  int32_t Crypted = 0;     // 0 or 1
  uint8_t Compressed = 0;  // compression level, 0 = not compressed

  bool operator==(const TDocInfo&) const = default;
};

}  // namespace velt

#endif  // VELT_STORAGE_MESSAGE_RECORDS_H_
