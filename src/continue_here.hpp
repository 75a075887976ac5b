// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the in-process continuation (continue_here.cpp) shares with its TLS
// round trip, which each program gets one way: over TLS in this process
// (tls_round_trip.cpp: radbridge-followup-tls and radbridge-trace), or by
// handing the event on to radbridge-followup-tls (tls_exec.cpp: the plain
// follow-up, which loads no TLS library).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "continuation.hpp"
#include "round_trip.hpp"
#include "target.hpp"

// Runs queued asynchronous work until `done` or the deadline; a step still
// pending then fails the run (the process ends, so nothing needs cancelling).
void awaitStep(boost::asio::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline,
               std::string_view what);

// The addresses of `target`: its literal ones, else the system resolver's.
std::vector<boost::asio::ip::tcp::endpoint> endpointsFor(boost::asio::io_context& ioc, const RequestTarget& target,
                                                         std::chrono::steady_clock::time_point deadline);

// The request to an https `target`, the hop of the redirect chain that `hop`
// describes (its form and body use included).
RoundTripResult roundTripTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                             const Continuation& hop);
