// SPDX-License-Identifier: Apache-2.0
#pragma once

// The rare paths carried on in this process: the proxy rule judged and the
// redirect chain followed, to other hosts (the system's resolver). An https
// hop goes the way the program's RarePaths names.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/continuation.hpp"
#include "base/target.hpp"

// Runs queued asynchronous work until `done` or the deadline; a step still
// pending then fails the run (the process ends, so nothing needs cancelling).
void awaitStep(boost::asio::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline,
               std::string_view what);

// The addresses of `target`: its literal ones, else the system resolver's.
std::vector<boost::asio::ip::tcp::endpoint> endpointsFor(boost::asio::io_context& ioc, const RequestTarget& target,
                                                         std::chrono::steady_clock::time_point deadline);

// The follow-ups' way on: the chain, in this process, from where `next`
// stands; an https hop goes to `paths.roundTripTLS`. Returns the final
// answer's body.
std::string continueHere(const Continuation& next, const RarePaths& paths);

// A follow-up's whole run (followup.cpp), from its arguments (the handoff)
// to the end of the process, going on by `paths`. Never returns.
[[noreturn]] void runFollowup(int argc, char** argv, const RarePaths& paths);
