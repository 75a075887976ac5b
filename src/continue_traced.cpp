// SPDX-License-Identifier: Apache-2.0
// continueEvent for radbridge-trace: radbridge's handoff checked as
// radbridge would make it, then the chain in this process, as that
// follow-up would carry it on.

#include "chain/chain.hpp"
#include "continue.hpp"
#include "followup_exec/followup_exec.hpp"
#include "traced/handoff_check.hpp"

std::string continueEvent(const Continuation& next) {
  checkHandoff("radbridge", followupFor(next), next, programDirectory());
  return continueChain(next);
}
