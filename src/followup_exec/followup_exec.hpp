// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/continuation.hpp"
#include "base/round_trip.hpp"
#include "base/target.hpp"

// The follow-up programs, installed side by side: the plain one (redirects,
// other hosts, the proxy rule) loads no TLS library; the TLS one has all of
// it, https included.
inline constexpr const char* plainFollowup = "radbridge-followup";
inline constexpr const char* tlsFollowup = "radbridge-followup-tls";

// The follow-up radbridge hands `next` to: the TLS one for a Location naming
// https, the plain one for anything else.
const char* followupFor(const Continuation& next);

// This program's directory, with a trailing "/" (empty if unknown).
std::string programDirectory();

// A follow-up that may be run, held open so that what was checked is what
// runs.
struct TrustedFollowup {
  int fd = -1;  // O_PATH, close-on-exec
  std::string path;
};

// Looks for `program` beside `directory` (that of the program handing over),
// then where the installation puts it. The first one found must be the
// installation's: a regular, executable file owned by root or this user and
// writable by no one else, in directories likewise up to one owned by root.
// Any other ends the run, as does finding none.
TrustedFollowup findTrustedFollowup(const char* program, const std::string& directory);

// The state for the follow-up in a descriptor it inherits, above the
// standard three whether or not they are open, with descriptors left over
// for its loader. Ends the run when that cannot be.
int handoffStateDescriptor(const Continuation& next);

// Hands the event on to `program` by exec, with `next` as its handoff. Never
// returns: a program that cannot be found, trusted or started fails the run.
[[noreturn]] void execFollowup(const char* program, const Continuation& next);

// radbridge's way on at a rare path: the follow-up for `next`, by exec.
// Never returns.
std::string continueByExec(const Continuation& next, const RarePaths& paths);

// The plain follow-up's way to an https hop: the TLS follow-up, by exec, at
// the same hop of the chain, so that the TLS library is loaded only by
// events that need it. Never returns.
RoundTripResult roundTripTLSByExec(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                   const Continuation& hop);
