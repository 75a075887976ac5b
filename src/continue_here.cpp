// SPDX-License-Identifier: Apache-2.0
// continueEvent for the follow-ups: the chain, in this process.

#include "chain/chain.hpp"
#include "continue.hpp"

std::string continueEvent(const Continuation& next) { return continueChain(next); }
