// SPDX-License-Identifier: Apache-2.0
#include "base/clock.hpp"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// The clock steady_clock::now() reads, so the two can be compared.
Clock::time_point steadyNow() {
  timespec now{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                       std::chrono::nanoseconds(now.tv_nsec)));
}
