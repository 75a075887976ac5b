// SPDX-License-Identifier: Apache-2.0
// radbridge-trace: the same event as radbridge, made for real (the request
// is sent, the reply line printed, the exit status the same), with an account
// of every step and the reason for the outcome on stderr. Where radbridge
// would exec a follow-up, the handoff is checked as radbridge would make
// it, and the event carried on here, https included.

#include <string_view>

#include "base/report.hpp"
#include "base/run.hpp"
#include "base/usage.hpp"
#include "traced/handoff_check.hpp"

namespace {

constexpr std::string_view usageLine = "usage: radbridge-trace [--show-reply] MODE STATUS SIP USER-NAME\n";
constexpr std::string_view helpText =
    "usage: radbridge-trace [--show-reply] MODE STATUS SIP USER-NAME\n"
    "Makes the event exactly as radbridge does - it sends the request to the back\n"
    "end for real, prints the same reply line and exits with the same status - and\n"
    "writes an account of each step, with the reason for the outcome, to stderr.\n"
    "The reply's content (normally the user's password) is not shown unless\n"
    "--show-reply is given.\n";
constexpr std::string_view versionText = "radbridge-trace " RADBRIDGE_VERSION "\n";

}  // namespace

int main(int argc, char** argv) {
  answerHelpOrVersion(argc, argv, helpText, versionText);
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--show-reply") {
    showReplyContent();
    first = 2;
  }
  if (argc - first < 4) refuseUsage(usageLine);
  runEvent(argv + first, {.continueEvent = continueTraced, .roundTripTLS = roundTripTLSTraced});
}
