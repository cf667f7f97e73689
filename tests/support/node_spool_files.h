// Test support for messages that reach a client through a real veltnode
// without any sender: blobs of any shape (also ones no sender could make),
// placed straight into the node's spool before it starts, as waiting for a
// participant. Header-only.
#ifndef VELT_TESTS_SUPPORT_NODE_SPOOL_FILES_H_
#define VELT_TESTS_SUPPORT_NODE_SPOOL_FILES_H_

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "common/crc32.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"
#include "tools/veltnode/node_spool.h"

namespace velt::testing {

// body | envelope | B | A | CRC, with `b` and `a` as the trailer's lengths
// and a CRC that is right for the bytes before it.
inline std::string Blob(const std::string& body, const std::string& envelope, uint32_t b,
                        uint32_t a) {
  std::string blob = body + envelope;
  for (uint32_t v : {b, a})
    for (int shift = 24; shift >= 0; shift -= 8) blob += static_cast<char>(v >> shift);
  uint32_t crc = Crc32(std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
  for (int shift = 24; shift >= 0; shift -= 8) blob += static_cast<char>(crc >> shift);
  return blob;
}

// A blob whose trailer is right for `body` and `envelope`.
inline std::string WholeBlob(const std::string& body, const std::string& envelope) {
  return Blob(body, envelope, static_cast<uint32_t>(body.size()),
              static_cast<uint32_t>(envelope.size()));
}

// An envelope as the storage writes it, from `sender` to `recipient`
// (application "app", instance "1"); `uuid` is its identifier text.
inline std::string Envelope(const std::string& uuid, const std::string& sender,
                            const std::string& recipient) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><message version=\"1.0\"><header><uuid>" +
         uuid +
         "</uuid><datetime>20261213120000</datetime><notify>0</notify><priority>5</priority>"
         "<sender application=\"app\" instance=\"1\">" +
         sender + "</sender><recipient application=\"app\" instance=\"1\">" + recipient +
         "</recipient></header><route/><body><version/><type/><id/><signed>0</signed>"
         "<crypted>0</crypted><compressed>0</compressed><externalsign/></body></message>";
}

// The inbox of `participant` in the spool of a node whose directory is `dir`.
inline std::string NodeInbox(const TempDir& dir, const std::string& participant) {
  return JoinPath(dir / "spool", "inbox/" + ParticipantKey(participant));
}

// Puts `blob` named `id` into the node's spool as waiting for `participant`,
// `sequence` giving its place in arrival order. The node must not be running.
inline void SpoolFor(const TempDir& dir, const std::string& participant, int sequence,
                     const std::string& id, const std::string& blob) {
  std::string inbox = NodeInbox(dir, participant);
  MakeDirectories(inbox);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "250-%016d-", sequence);
  WriteFileAtomically(JoinPath(inbox, prefix + id), blob);
}

// Entries of `dir` whose names do not start with "."; 0 when it is missing.
inline int FilesIn(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace velt::testing

#endif  // VELT_TESTS_SUPPORT_NODE_SPOOL_FILES_H_
