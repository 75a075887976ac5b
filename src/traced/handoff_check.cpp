// SPDX-License-Identifier: Apache-2.0
#include "traced/handoff_check.hpp"

#include <unistd.h>

#include <string_view>

#include "base/report.hpp"
#include "chain/chain.hpp"
#include "followup_exec/followup_exec.hpp"
#include "https/https.hpp"

namespace {

// The follow-up the event would be in by now (empty before the first
// handoff), and its directory.
const char* followupNow = "";
std::string directoryNow;

// `by` would exec `program` for `next`, looking for it from `directory`.
void checkHandoff(const char* by, const char* program, const Continuation& next, const std::string& directory) {
  trace::handoff(by, program);
  const int state = handoffStateDescriptor(next);
  const TrustedFollowup followup = findTrustedFollowup(program, directory);
  close(followup.fd);
  close(state);
  followupNow = program;
  directoryNow = followup.path.substr(0, followup.path.rfind('/') + 1);
}

}  // namespace

std::string continueTraced(const Continuation& next, const RarePaths& paths) {
  checkHandoff("radbridge", followupFor(next), next, programDirectory());
  return continueHere(next, paths);
}

RoundTripResult roundTripTLSTraced(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                   const Continuation& hop) {
  if (std::string_view(followupNow) == plainFollowup) {
    checkHandoff(plainFollowup, tlsFollowup, hop, directoryNow);
  }
  return roundTripTLSHere(ioc, target, isPost, hop);
}
