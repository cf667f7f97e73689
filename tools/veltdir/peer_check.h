// Who may use veltdir's local socket: root, the user veltdir runs as, and
// members of the group "velt" (primary or supplementary), as the kernel
// reports the connecting process (SO_PEERCRED, SO_PEERGROUPS). Stateless;
// thread-safe.
#ifndef VELT_TOOLS_VELTDIR_PEER_CHECK_H_
#define VELT_TOOLS_VELTDIR_PEER_CHECK_H_

#include <sys/types.h>

#include <optional>
#include <vector>

namespace velt {

struct PeerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};

// The identity of the process at the other end of the local socket `fd`;
// nullopt when the kernel does not tell it.
std::optional<PeerIdentity> PeerOf(int fd);

// True for root, `own_uid`, or a member of `velt_gid` (when the group exists).
bool PeerMayConnect(const PeerIdentity& peer, uid_t own_uid, std::optional<gid_t> velt_gid);

// The id of the group "velt", looked up on every call so that a group made
// after the start counts; nullopt when there is none.
std::optional<gid_t> VeltGroupId();

}  // namespace velt

#endif  // VELT_TOOLS_VELTDIR_PEER_CHECK_H_
