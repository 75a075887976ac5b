// SPDX-License-Identifier: Apache-2.0
#include "base/reply.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/report.hpp"
#include "base/write_all.hpp"

namespace {

// Tests the prefix first and the length second, so an overlong reply without the prefix counts as
// unprefixed, and an empty one gets its own verdict. The bound is inclusive: 1,024 bytes pass,
// 1,025 are tooLong.
trace::ReplyVerdict checkReply(std::string_view reply) {
  constexpr std::string_view replyPrefix = "Tmp-String-";
  if (!reply.starts_with(replyPrefix)) {
    return reply.empty() ? trace::ReplyVerdict::empty : trace::ReplyVerdict::unprefixed;
  }
  return reply.size() > maxReplySize ? trace::ReplyVerdict::tooLong : trace::ReplyVerdict::accepted;
}

}  // namespace

void writeReplyLineOrRefuse(std::string& reply) {
  const trace::ReplyVerdict verdict = checkReply(reply);
  // Traced before the switch, since failRun ends the process and a refused reply's verdict would
  // otherwise go untraced.
  trace::replyCheck(reply, verdict, maxReplySize);
  switch (verdict) {
    case trace::ReplyVerdict::accepted:
      break;
    // No break is needed in the refusing cases: failRun never returns.
    case trace::ReplyVerdict::empty:
      failRun("reply refused: empty");
    case trace::ReplyVerdict::unprefixed:
      failRun("reply refused: it does not begin with \"Tmp-String-\"");
    case trace::ReplyVerdict::tooLong:
      failRun("reply refused: " + std::to_string(reply.size()) + " bytes, longer than the " +
              std::to_string(maxReplySize) + " the RADIUS server's exec module takes safely");
  }
  // Changes the caller's string, and only after its length was judged.
  reply.push_back('\n');
  // One write(2) for the line, continued after a partial write; a
  // non-blocking stdout is waited on until it takes more.
  if (!writeAll(STDOUT_FILENO, reply)) failRun(std::string("reply line not written: ") + std::strerror(errno));
}
