// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>

// steady_clock's time, read by the system call rather than the vDSO. A run
// reads the clock a few times; the vDSO's code and data would be two more
// pages faulted in by every run for them.
std::chrono::steady_clock::time_point steadyNow();
