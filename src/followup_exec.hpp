// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "continuation.hpp"

// The follow-up programs, installed side by side: the plain one (redirects,
// other hosts, the proxy rule) loads no TLS library; the TLS one has all of
// it, https included.
inline constexpr const char* plainFollowup = "radbridge-followup";
inline constexpr const char* tlsFollowup = "radbridge-followup-tls";

// Hands the event on to `program` by exec, with `next` as its handoff. Never
// returns: a program that cannot be started fails the run.
[[noreturn]] void execFollowup(const char* program, const Continuation& next);
