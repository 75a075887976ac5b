#pragma once

// The rare paths carried on in this process (chain.cpp): the proxy rule
// judged and the redirect chain followed, and what the chain shares with its
// https round trip, which each program gets one way: over TLS in this
// process (tls_here.cpp: radbridge-followup-tls), by handing the event on to
// radbridge-followup-tls (tls_exec.cpp: the plain follow-up, which loads no
// TLS library), or over TLS here once radbridge's handoff is checked
// (handoff_traced.cpp: radbridge-trace).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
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

// Carries the event on in this process from where `next` stands and
// returns the final answer's body.
std::string continueChain(const Continuation& next);

// The request to an https `target`, the hop of the redirect chain that `hop`
// describes (its form and body use included).
RoundTripResult roundTripTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                             const Continuation& hop);

// That request over TLS in this process (tls_round_trip.cpp), for the
// programs that load the TLS library.
RoundTripResult roundTripOverTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                 const Continuation& hop);
