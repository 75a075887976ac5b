// SPDX-License-Identifier: Apache-2.0
#include "base/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

// Each pass drops what write accepted from the front of the view, so empty input returns true
// without a system call.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      // No time limit here; an error on the descriptor also ends the wait.
      if (poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}
