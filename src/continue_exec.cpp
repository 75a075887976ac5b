// radbridge's way on from a rare path: the follow-up program, by exec.

#include "continuation.hpp"
#include "followup_exec.hpp"

std::string continueEvent(const Continuation& next) { execFollowup(followupFor(next), next); }
