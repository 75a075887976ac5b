// SPDX-License-Identifier: Apache-2.0
// roundTripTLS for the plain follow-up: the TLS follow-up, by exec, at the
// same hop of the chain, so that the TLS library is loaded only by events
// that need it.

#include "followup_exec/followup_exec.hpp"
#include "tls.hpp"

RoundTripResult roundTripTLS(boost::asio::io_context&, const RequestTarget&, bool, const Continuation& hop) {
  execFollowup(tlsFollowup, hop);
}
