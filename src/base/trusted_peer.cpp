// SPDX-License-Identifier: Apache-2.0
#include "base/trusted_peer.hpp"

#include <cstring>

#include "base/backend_user.hpp"
#include "base/report.hpp"
#include "base/socket_owner.hpp"

// Decides whether the socket at the other end of a connection belongs to the back end. The owner's
// uid comes from peerOwner, which may wait until the given time; root passes at once, and another
// uid must equal the named user's. Each outcome is traced before it is returned.
PeerVerdict judgeBackendPeer(int fd, const boost::asio::ip::tcp::endpoint& endpoint,
                             std::chrono::steady_clock::time_point until) {
  const PeerOwner owner = peerOwner(fd, until);
  // This state and notYetSet must be handled before the uid is looked at: both carry uid 0, which
  // would pass for root below.
  if (owner.state == PeerState::unknown) {
    const std::string why = owner.error ? std::string("its owner cannot be asked: ") + std::strerror(owner.error)
                                        : std::string("the kernel cannot tell who holds it");
    trace::peerOwner(endpoint, false, 0, false, why);
    return {false, why};
  }
  if (owner.state == PeerState::notYetSet) {
    trace::peerOwner(endpoint, false, 0, false, "never fully accepted");
    return {false, "never fully accepted"};
  }
  // Root's back end, the usual case, needs nothing read.
  if (owner.uid == 0) {
    trace::peerOwner(endpoint, true, 0, true, "");
    return {true, {}};
  }
  const NamedBackendUser named = namedBackendUser();
  if (named.uid && *named.uid == owner.uid) {
    trace::peerOwner(endpoint, true, owner.uid, true, "");
    return {true, {}};
  }
  // The trace learns which user is named, or why none is; the caller's reason says who holds the
  // socket instead.
  std::string why = named.uid ? "uid " + std::to_string(*named.uid) + " is the one named in " + backendUserFile
                    : named.why.empty() ? std::string("no back-end user is named in ") + backendUserFile
                                        : named.why;
  trace::peerOwner(endpoint, true, owner.uid, false, why);
  return {false, "held by uid " + std::to_string(owner.uid) + ", neither root nor the back end's user"};
}
