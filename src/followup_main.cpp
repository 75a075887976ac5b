// SPDX-License-Identifier: Apache-2.0
// radbridge-followup: carries on, in the same process, an event radbridge
// handed over by exec: the proxy rule judged, redirects followed, to other
// hosts. It loads no TLS library: at an https hop it hands the event on to
// radbridge-followup-tls by exec.

#include "chain/chain.hpp"
#include "followup_exec/followup_exec.hpp"

int main(int argc, char** argv) {
  runFollowup(argc, argv, {.continueEvent = continueHere, .roundTripTLS = roundTripTLSByExec});
}
