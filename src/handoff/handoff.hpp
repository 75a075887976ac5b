// SPDX-License-Identifier: Apache-2.0
#pragma once

// The boundary between radbridge and its follow-up program. The arguments,
// after the program path:
//
//   radbridge-handoff/1 STAGE MODE REQUESTS METHOD STATUS FD
//
// STAGE is "proxy" or "redirect", MODE "authentication" (mode "radreq": the
// body is the reply, written as the reply line) or "other", REQUESTS the
// requests made so far (0 to 10), METHOD that of the last one ("POST" or
// "GET"), STATUS the redirect's status (0 for "proxy"), FD an inherited
// descriptor holding the three values that may outgrow one argument: the base
// URL, the Location and the form, each as its decimal length, ":", the bytes
// and "\n". Anything else is not understood.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/continuation.hpp"
#include "base/round_trip.hpp"

inline constexpr const char* handoffVersion = "radbridge-handoff/1";

// The most a state can hold, as radbridge and the plain follow-up write it:
// the base URL grows by at most a Location per request made, a Location
// stays within the header budget, and the form within what four arguments
// of at most 128 KiB each (Linux's limit on one) make, escaped. A larger
// descriptor is not a handoff, and is refused before anything is read.
inline constexpr std::size_t maxArgumentBytes = 131072;
inline constexpr std::size_t maxHandoffStateBytes =
    std::size_t{maxRequests + 1} * answerHeaderLimit + 4 * 3 * maxArgumentBytes + 4096;

// The arguments after the program path, for a state held in descriptor `fd`.
std::vector<std::string> handoffArguments(const Continuation& next, int fd);
// The bytes to put in that descriptor.
std::string handoffPayload(const Continuation& next);

// The state read back from the arguments after the program path (and the
// descriptor they name, which is then closed); nothing when any part of it is
// not understood. In handoff_read.cpp, apart from the writer
// (handoff_write.cpp): radbridge writes a handoff and never reads one.
std::optional<Continuation> readHandoff(int argc, char** argv);
