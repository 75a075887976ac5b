// SPDX-License-Identifier: Apache-2.0
#include "base/reply.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/report.hpp"
#include "base/write_all.hpp"

void writeReplyLineOrRefuse(std::string& reply) {
  constexpr std::string_view replyPrefix = "Tmp-String-";
  const bool isAccepted = std::string_view(reply).starts_with(replyPrefix);
  trace::replyCheck(reply, isAccepted);
  if (!isAccepted) {
    failRun(reply.empty() ? "reply refused: empty" : "reply refused: it does not begin with \"Tmp-String-\"");
  }
  reply.push_back('\n');
  // One write(2) for the line, continued after a partial write; a
  // non-blocking stdout is waited on until it takes more.
  if (!writeAll(STDOUT_FILENO, reply)) failRun(std::string("reply line not written: ") + std::strerror(errno));
}
