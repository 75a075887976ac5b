// SPDX-License-Identifier: Apache-2.0
#pragma once

// The boundary between radbridge and its follow-up program. The arguments,
// after the program path:
//
//   radbridge-handoff/1 STAGE USE REQUESTS METHOD STATUS FD
//
// STAGE is "proxy" or "redirect", USE "keep" or "discard", REQUESTS the
// requests made so far (0 to 10), METHOD that of the last one ("POST" or
// "GET"), STATUS the redirect's status (0 for "proxy"), FD an inherited
// descriptor holding the three values that may outgrow one argument: the base
// URL, the Location and the form, each as its decimal length, ":", the bytes
// and "\n". Anything else is not understood.

#include <optional>
#include <string>
#include <vector>

#include "continuation.hpp"

inline constexpr const char* handoffVersion = "radbridge-handoff/1";

// The arguments after the program path, for a state held in descriptor `fd`.
std::vector<std::string> handoffArguments(const Continuation& next, int fd);
// The bytes to put in that descriptor.
std::string handoffPayload(const Continuation& next);

// The state read back from the arguments after the program path (and the
// descriptor they name, which is then closed); nothing when any part of it is
// not understood.
std::optional<Continuation> readHandoff(int argc, char** argv);
