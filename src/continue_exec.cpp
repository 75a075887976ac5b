// SPDX-License-Identifier: Apache-2.0
// continueEvent for radbridge: the follow-up program, by exec.

#include "continue.hpp"
#include "followup_exec/followup_exec.hpp"

std::string continueEvent(const Continuation& next) { execFollowup(followupFor(next), next); }
