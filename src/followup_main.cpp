// radbridge-followup: carries on an event that radbridge handed over by exec
// (a redirect to follow, or a proxy setting to judge), in the same process.
// Not for starting by hand: the arguments are radbridge's handoff.

#include <unistd.h>

#include <string>
#include <string_view>

#include "continuation.hpp"
#include "failure.hpp"
#include "handoff.hpp"
#include "reply.hpp"
#include "run.hpp"
#include "usage.hpp"

int main(int argc, char** argv) {
  auto next = readHandoff(argc, argv);
  if (!next) {
    constexpr std::string_view usageLine =
        "usage: radbridge-followup is started by radbridge only (expects its handoff, version 1)\n";
    refuseUsage(usageLine);
  }
  restoreSigpipe();
  try {
    // Kept only in mode "radreq", where the body is the reply.
    std::string body = continueEvent(*next);
    if (next->use == BodyUse::keep) writeReplyLineOrRefuse(body);
    finishRun();
  } catch (...) {
    failWithCurrentException();
  }
}
