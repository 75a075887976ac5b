// The follow-ups' way on: the chain, in this process.

#include "chain.hpp"
#include "continuation.hpp"

std::string continueEvent(const Continuation& next) { return continueChain(next); }
