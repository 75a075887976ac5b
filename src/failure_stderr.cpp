// SPDX-License-Identifier: Apache-2.0
// failRun and finishRun for radbridge-trace: the outcome, and the reason
// for a failure, as the account's last line.

#include <unistd.h>

#include <string>

#include "failure.hpp"
#include "trace_stderr.hpp"

void failRun(std::string_view reason) {
  writeTraceLine("exit status 1: " + std::string(reason));
  _exit(1);
}

void finishRun() {
  writeTraceLine("exit status 0");
  _exit(0);
}
