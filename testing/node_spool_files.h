// Messages that reach a client through a real veltnode without any sender:
// blobs of any shape (also ones no sender could make, testing/blobs.h),
// placed straight into the node's spool before it starts, as waiting for a
// participant. Header-only: its user links velt_node.
#ifndef VELT_TESTING_NODE_SPOOL_FILES_H_
#define VELT_TESTING_NODE_SPOOL_FILES_H_

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "testing/blobs.h"
#include "testing/temp_dir.h"
#include "tools/veltnode/node_spool.h"

namespace velt::testing {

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

}  // namespace velt::testing

#endif  // VELT_TESTING_NODE_SPOOL_FILES_H_
