// SPDX-License-Identifier: Apache-2.0
// radbridge-followup-tls: carries on, in the same process, an event handed
// over by exec (by radbridge for a Location naming https, or by the plain
// follow-up at an https hop): the chain as radbridge-followup makes it, and
// https here.

#include "chain/chain.hpp"
#include "https/https.hpp"

int main(int argc, char** argv) {
  runFollowup(argc, argv, {.continueEvent = continueHere, .roundTripTLS = roundTripTLSHere});
}
