// SPDX-License-Identifier: Apache-2.0
// The follow-ups' run: carry on an event that radbridge (or the plain
// follow-up, at an https hop) handed over by exec (a redirect to follow, or
// a proxy setting to judge), in the same process. Not for starting by hand:
// the arguments are the handoff. --version alone is answered, so that a
// follow-up left from another release shows.

#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/reply.hpp"
#include "base/report.hpp"
#include "base/usage.hpp"
#include "chain/chain.hpp"
#include "handoff/handoff.hpp"

void runFollowup(int argc, char** argv, const RarePaths& paths) {
  std::string_view name = argc > 0 ? argv[0] : "radbridge-followup";
  name.remove_prefix(name.rfind('/') + 1);
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    answerHelpOrVersion(argc, argv, {}, std::string(name) + " " RADBRIDGE_VERSION "\n");
  }
  try {
    // A state too large for memory is a failed run, never a signal.
    auto next = readHandoff(argc, argv);
    if (!next) {
      refuseUsage("usage: " + std::string(name) + " is started by radbridge only (expects its handoff, version 1)\n");
    }
    restoreSigpipe();
    std::string body = paths.continueEvent(*next, paths);
    if (next->mode == Mode::authentication) writeReplyLineOrRefuse(body);
    finishRun();
  } catch (...) {
    failWithCurrentException();
  }
}
