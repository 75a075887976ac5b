// SPDX-License-Identifier: Apache-2.0
#pragma once

// Who holds the other end of a TCP connection on this machine. Port 7080 is
// not privileged: any local user may listen where the back end does not, so
// a connection to it says nothing of who answers until the kernel is asked.

#include <sys/types.h>

#include <chrono>

enum class PeerState {
  owned,      // a socket with an owner: `uid`
  unknown,    // the kernel cannot tell (no inet_diag, or the other end is gone)
  notYetSet,  // still half open on the other side; ask again shortly
};

struct PeerOwner {
  PeerState state = PeerState::unknown;
  uid_t uid = 0;
  int error = 0;  // unknown: why the kernel could not be asked (0: it was)
};

// The owner of the socket at the other end of connected TCP socket `fd`, as
// inet_diag reports it: whoever accepted the connection, or before that the
// owner of the listener it came to. Asks again while the other side is only
// half open, until `until`.
PeerOwner peerOwner(int fd, std::chrono::steady_clock::time_point until);
