// SPDX-License-Identifier: Apache-2.0
#include "base/run.hpp"

#include <string>
#include <string_view>

#include "base/chap.hpp"
#include "base/exchange.hpp"
#include "base/form.hpp"
#include "base/process.hpp"
#include "base/reply.hpp"
#include "base/report.hpp"

namespace {

// Here argv[0] is the mode, not the program path, and the three values after it must be present
// too.
[[noreturn]] void runChecked(char** argv, const RarePaths& paths) {
  trace::arguments(argv);
  RequestForm requestForm;
  requestForm["mode"].emplace_back(argv[0]);
  requestForm["status"].emplace_back(argv[1]);
  requestForm["sip"].emplace_back(argv[2]);
  requestForm["User-Name"].emplace_back(argv[3]);
  requestForm["client_ua"].emplace_back();

  const Mode mode = std::string_view(argv[0]) == "radreq" ? Mode::authentication : Mode::other;
  // A CHAP request answered with an empty password never reaches the back end.
  if (mode == Mode::authentication && isEmptyChapPassword()) {
    failRun("CHAP response is the one an empty password gives");
  }
  std::string reply = postAPI(requestForm, mode, paths);
  // Outside mode "radreq" the reply is neither checked nor printed. The line must be written
  // before finishRun, which ends the process at once.
  if (mode == Mode::authentication) writeReplyLineOrRefuse(reply);
  finishRun();
}

}  // namespace

void runEvent(char** arguments, const RarePaths& paths) {
  restoreSigpipe();
  try {
    runChecked(arguments, paths);
  } catch (...) {
    // Whatever is thrown along the way, running out of memory included, still ends the run with
    // status 1.
    failWithCurrentException();
  }
}
