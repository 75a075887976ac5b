// SPDX-License-Identifier: Apache-2.0
// The plain follow-up's way to an https target: the TLS follow-up, by exec,
// at the same hop of the chain, so that the TLS library is loaded only by
// events that need it.

#include "continue_here.hpp"
#include "followup_exec.hpp"

RoundTripResult roundTripTLS(boost::asio::io_context&, const RequestTarget&, bool, const Continuation& hop) {
  execFollowup(tlsFollowup, hop);
}
