// SPDX-License-Identifier: Apache-2.0
#include "traced/handoff_check.hpp"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/report.hpp"
#include "chain/chain.hpp"
#include "followup_exec/followup_exec.hpp"
#include "handoff/handoff.hpp"
#include "https/https.hpp"

namespace {

// The follow-up the event would be in by now (empty before the first
// handoff), and its directory.
const char* followupNow = "";
std::string directoryNow;

// `by` would exec `program` for `next`, looking for it from `directory`.
// The event goes on from the state as `program` would read it back.
Continuation checkHandoff(const char* by, const char* program, const Continuation& next, const std::string& directory) {
  trace::handoff(by, program);
  const int state = handoffStateDescriptor(next);
  const TrustedFollowup followup = findTrustedFollowup(program, directory);
  close(followup.fd);
  std::vector<std::string> arguments = handoffArguments(next, state);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Reads and closes the state.
  std::optional<Continuation> read = readHandoff(static_cast<int>(argv.size()) - 1, argv.data());
  if (!read) failRun(std::string("the handoff to ") + program + " would not be understood");
  followupNow = program;
  directoryNow = followup.path.substr(0, followup.path.rfind('/') + 1);
  return std::move(*read);
}

}  // namespace

std::string continueTraced(const Continuation& next, const RarePaths& paths) {
  return continueHere(checkHandoff("radbridge", followupFor(next), next, programDirectory()), paths);
}

RoundTripResult roundTripTLSTraced(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                   const Continuation& hop) {
  if (std::string_view(followupNow) == plainFollowup) {
    return roundTripTLSHere(ioc, target, isPost, checkHandoff(plainFollowup, tlsFollowup, hop, directoryNow));
  }
  return roundTripTLSHere(ioc, target, isPost, hop);
}
