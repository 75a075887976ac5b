// SPDX-License-Identifier: Apache-2.0
#pragma once

// What every program sets up in its process before a run.

#include <csignal>

// A parent may leave SIGPIPE ignored or blocked, and both survive exec; a
// reader that has gone must still end the run by the signal.
inline void restoreSigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
}
