// IMessageFiles: a queue's messages as files, obtained by QueryInterface
// from a queue of the file-system storage, for a caller that moves large
// messages without holding one whole in memory: it reads a listed message
// from its file in pieces, reads a blob's envelope without its body, and
// takes a complete blob file into the queue by renaming it.
//
// Same rules as storage/storage_interfaces.h: HRESULTs, never throws, the
// failure's text in the thread's error info, safe from several threads.
// A blob file is refused for its content with the codes the in-memory path
// (IVELTMessage::SetMessageBlob, then GetMessageAttr, then PutMessage)
// gives for the same bytes; IsMessageFileRefusal tells those apart from a
// failure of the moment (E_UNEXPECTED with the path and the system's
// reason, E_OUTOFMEMORY).
#ifndef VELT_STORAGE_MESSAGE_FILES_H_
#define VELT_STORAGE_MESSAGE_FILES_H_

#include <cstdint>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/iunknown.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"

namespace velt {

class IMessageFiles : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{24272F12-0F37-4FC3-9922-51BBCF250A36}");
  using BaseInterface = IUnknown;

  // Opens the file of the listed message `message_id` read-only: *fd gets a
  // descriptor the caller owns (and closes), *size the file's length. The
  // file is not checked. kStorageNotFound when the message is not listed or
  // its file is gone, kStorageInvalidParamType for an identifier that
  // cannot name a file; *fd is -1 on failure.
  virtual HRESULT OpenMessageFile(const std::string& message_id, int* fd, uint64_t* size) = 0;

  // The envelope of the blob held by the first `size` bytes of `fd`, read
  // with pread from the trailer and the envelope's region only, as an
  // attribute object (what IVELTMessage::GetMessageAttr gives). The CRC is
  // not checked: that reads the whole file (common/blob_trailer.h).
  // kStorageBlobTooShort for a blob shorter than its trailer or lengths
  // beyond it, kStorageXmlParseError for an envelope nested too deep,
  // kStorageNoAttributes when the blob has no envelope, kStorageFailed (1)
  // for an envelope that does not read; E_UNEXPECTED when the file cannot
  // be read.
  virtual HRESULT ReadMessageAttr(int fd, uint64_t size, IVELTMessageAttr** attr) = 0;

  // Takes the complete blob file `path` (not a link) into the queue as a
  // committed add: checks it without loading it (trailer, CRC read in
  // pieces, envelope, identifier), flushes it, renames it to
  // "<id>.<priority>" (superseding an entry listed under that identifier,
  // like a commit), lists it, notifies the listeners and flushes the
  // directory; *message_id gets its identifier. A listener may start on the
  // message while the flush runs; when the flush fails and no listener has
  // taken the message meanwhile, it goes back. A file of another file
  // system is copied in pieces into the queue instead, and removed once the
  // copy is committed. A file refused for its content (IsMessageFileRefusal)
  // or any other failure leaves it where it was.
  virtual HRESULT AdoptFile(const std::string& path, std::string* message_id) = 0;

 protected:
  ~IMessageFiles() = default;
};

// True for the codes with which AdoptFile and ReadMessageAttr refuse a blob
// for what it holds: the same bytes are refused every time.
inline bool IsMessageFileRefusal(HRESULT hr) {
  return hr == kStorageBlobTooShort || hr == kStorageCrcMismatch || hr == kStorageXmlParseError ||
         hr == kStorageFailed || hr == kStorageInvalidParamType;
}

}  // namespace velt

#endif  // VELT_STORAGE_MESSAGE_FILES_H_
