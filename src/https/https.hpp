// SPDX-License-Identifier: Apache-2.0
#pragma once

// The https round trip in this process (https.cpp), for the programs that
// load OpenSSL's TLS library: radbridge-followup-tls and radbridge-trace.

#include <boost/asio/io_context.hpp>

#include "base/continuation.hpp"
#include "base/round_trip.hpp"
#include "base/target.hpp"

// radbridge-followup-tls's way to an https hop: over TLS, in this process,
// the request of the hop that `hop` describes (its form and mode).
RoundTripResult roundTripTLSHere(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                 const Continuation& hop);
