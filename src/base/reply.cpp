// SPDX-License-Identifier: Apache-2.0
#include "base/reply.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "base/report.hpp"
#include "failure.hpp"

namespace {

// One write(2) for the line, continued after a partial write; a non-blocking
// stdout is waited on until it takes more.
void writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{fd, POLLOUT, 0};
      if (poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    failRun(std::string("reply line not written: ") + std::strerror(errno));
  }
}

}  // namespace

void writeReplyLineOrRefuse(std::string& reply) {
  constexpr std::string_view replyPrefix = "Tmp-String-";
  const bool isAccepted = std::string_view(reply).starts_with(replyPrefix);
  trace::replyCheck(reply, isAccepted);
  if (!isAccepted) {
    failRun(reply.empty() ? "reply refused: empty" : "reply refused: it does not begin with \"Tmp-String-\"");
  }
  reply.push_back('\n');
  writeWhole(STDOUT_FILENO, reply);
}

void restoreSigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
}
