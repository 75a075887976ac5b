// SPDX-License-Identifier: Apache-2.0
#pragma once

// Seam: the chain's way to an https hop. One implementation per program:
// over TLS in this process (tls_here.cpp: radbridge-followup-tls), handed on
// to radbridge-followup-tls by exec (tls_exec.cpp: the plain follow-up,
// which loads no TLS library), or over TLS here once radbridge's handoff is
// checked (tls_traced.cpp: radbridge-trace). radbridge has none: it never
// follows a chain itself.

#include <boost/asio/io_context.hpp>

#include "base/continuation.hpp"
#include "base/round_trip.hpp"
#include "base/target.hpp"

// The request to an https `target`, the hop of the redirect chain that `hop`
// describes (its form and body use included).
RoundTripResult roundTripTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                             const Continuation& hop);
