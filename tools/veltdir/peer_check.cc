/*
 * Asks the kernel who holds the other end of a local socket and decides, with a fresh lookup of
 * the group velt, whether that peer may use veltdir. PeerOf reads the uid and primary gid first,
 * then the supplementary groups. When the groups cannot be read, it still returns the primary
 * identity.
 */
#include "tools/veltdir/peer_check.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace velt {

std::optional<PeerIdentity> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  PeerIdentity peer{cred.uid, cred.gid, {}};
  // SO_PEERGROUPS answers ERANGE with the size it needs.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      peer.groups = std::move(groups);
      return peer;
    }
    // At most four tries, each growing to the size the kernel names; more than 65536 groups or any
    // other error ends the loop.
    if (errno != ERANGE || size / sizeof(gid_t) > 65536) break;
    groups.resize(size / sizeof(gid_t));
  }
  return peer;  // the primary group still counts
}

bool PeerMayConnect(const PeerIdentity& peer, uid_t own_uid, std::optional<gid_t> velt_gid) {
  if (peer.uid == 0 || peer.uid == own_uid) return true;
  if (!velt_gid) return false;
  return peer.gid == *velt_gid ||
         std::find(peer.groups.begin(), peer.groups.end(), *velt_gid) != peer.groups.end();
}

std::optional<gid_t> VeltGroupId() {
  std::vector<char> buf(1024);
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int r = ::getgrnam_r("velt", &gr, buf.data(), buf.size(), &found);
    // The buffer doubles from 1 KiB, for 11 tries at most; an ERANGE at 1 MiB counts as no group.
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

}  // namespace velt
