// SPDX-License-Identifier: Apache-2.0
#include "base/usage.hpp"

#include <unistd.h>

#include "base/write_all.hpp"

// Both functions write straight to the descriptor and leave by _exit, so atexit handlers, static
// destructors and stdio flushing are skipped.
void answerHelpOrVersion(int argc, char** argv, std::string_view help, std::string_view version) {
  if (argc != 2) return;
  const std::string_view argument = argv[1];
  if (argument == "--help") {
    writeAll(STDOUT_FILENO, help);
    _exit(0);
  }
  if (argument == "--version") {
    writeAll(STDOUT_FILENO, version);
    _exit(0);
  }
}

void refuseUsage(std::string_view usageLine) {
  writeAll(STDERR_FILENO, usageLine);
  _exit(2);
}
