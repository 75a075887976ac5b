// SPDX-License-Identifier: Apache-2.0
#pragma once

// radbridge-trace's model of radbridge's handoffs, for its two seams at
// them (continue_traced.cpp, tls_traced.cpp): where radbridge, or its plain
// follow-up at an https hop, would exec a follow-up, the same checks on the
// same files and with the same descriptors. A check that fails ends the run
// as radbridge would.

#include <string>

#include "base/continuation.hpp"

// `by` would exec `program` for `next`, looking for it from `directory`.
void checkHandoff(const char* by, const char* program, const Continuation& next, const std::string& directory);

// The follow-up the event would be in by now (empty before the first
// handoff), and its directory.
const char* currentFollowup();
const std::string& currentFollowupDirectory();
