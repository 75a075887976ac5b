// SPDX-License-Identifier: Apache-2.0
#pragma once

// radbridge-trace's ways on at the rare paths: where radbridge, or its
// plain follow-up at an https hop, would exec a follow-up, the same checks
// on the same files and with the same descriptors; then the event goes on
// in this process from the handoff as that follow-up would read it, as it
// would carry it on. A check that fails ends the run as radbridge would.

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/continuation.hpp"
#include "base/round_trip.hpp"
#include "base/target.hpp"

// radbridge's handoff checked as radbridge would make it and read back,
// then the chain here (continueHere).
std::string continueTraced(const Continuation& next, const RarePaths& paths);

// The handoff the plain follow-up would make at this hop (it loads no TLS
// library) checked as it would make it and read back, then over TLS here
// (roundTripTLSHere).
RoundTripResult roundTripTLSTraced(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                   const Continuation& hop);
