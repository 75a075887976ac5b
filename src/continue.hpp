// SPDX-License-Identifier: Apache-2.0
#pragma once

// Seam: the way on from a rare path. One implementation per program:
// radbridge's execs a follow-up program and never returns
// (continue_exec.cpp); the follow-ups' carries the event on in this process
// (continue_here.cpp); radbridge-trace's checks the handoff as radbridge
// would, then carries on in this process (continue_traced.cpp).

#include <string>

#include "base/continuation.hpp"

// Carries the event on from where `next` stands and returns the final
// answer's body.
std::string continueEvent(const Continuation& next);
