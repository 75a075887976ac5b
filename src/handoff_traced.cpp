// radbridge-trace's handoffs. Where radbridge (or its plain follow-up, at an
// https hop) would exec a follow-up, the trace makes the same checks on the
// same files and with the same descriptors, names the program and whether it
// may run, and ends the run as radbridge would when it could not; otherwise
// it carries the event on in this process, as that follow-up would.

#include <unistd.h>

#include <string>

#include "chain.hpp"
#include "continuation.hpp"
#include "followup_exec.hpp"
#include "trace.hpp"

namespace {

// The follow-up the event would be in by now, once handed over.
const char* currentFollowup = nullptr;
std::string currentDirectory;

void checkHandoff(const char* by, const char* program, const Continuation& next, const std::string& from) {
  trace::handoff(by, program);
  const int state = handoffStateDescriptor(next);
  const TrustedFollowup followup = findTrustedFollowup(program, from);
  close(followup.fd);
  close(state);
  currentFollowup = program;
  currentDirectory = followup.path.substr(0, followup.path.rfind('/') + 1);
}

}  // namespace

std::string continueEvent(const Continuation& next) {
  checkHandoff("radbridge", followupFor(next), next, programDirectory());
  return continueChain(next);
}

RoundTripResult roundTripTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                             const Continuation& hop) {
  // The plain follow-up loads no TLS library: it hands this hop on.
  if (currentFollowup == plainFollowup) checkHandoff(plainFollowup, tlsFollowup, hop, currentDirectory);
  return roundTripOverTLS(ioc, target, isPost, hop);
}
