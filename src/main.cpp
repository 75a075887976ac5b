// SPDX-License-Identifier: Apache-2.0
// radbridge: hands one RADIUS event to the back end's administration API.
// Started once per event by the RADIUS server; the exit status is the answer.
// It holds the common path only: at a rare path (a redirect, a proxy setting
// to judge) it execs a follow-up program, which carries the event on.

#include <string>
#include <string_view>

#include "base/run.hpp"
#include "base/usage.hpp"
#include "followup_exec/followup_exec.hpp"

namespace {

constexpr std::string_view usageLine = "usage: radbridge MODE STATUS SIP USER-NAME\n";
constexpr std::string_view helpText =
    "usage: radbridge MODE STATUS SIP USER-NAME\n"
    "Posts one RADIUS event to http://localhost:7080/velmarion/api/admin.\n"
    "Mode \"radreq\" refuses an empty CHAP password (CHAP_PASSWORD, CHAP_CHALLENGE)\n"
    "and prints a reply beginning \"Tmp-String-\". Exit status: 0 done, 1 refused or\n"
    "failed, 2 bad usage.\n";
constexpr std::string_view versionText = "radbridge " RADBRIDGE_VERSION "\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    answerHelpOrVersion(argc, argv, helpText, versionText);
    refuseUsage(usageLine);
  }
  runEvent(argv + 1, {.continueEvent = continueByExec, .roundTripTLS = nullptr});
}
