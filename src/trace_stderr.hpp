// SPDX-License-Identifier: Apache-2.0
#pragma once

// What radbridge-trace has beyond the trace seam: its line writer, shared
// with its failRun (failure_stderr.cpp), and its --show-reply.

#include <string>

// One line of the account on stderr, "radbridge-trace: " before it.
void writeTraceLine(std::string line);

// radbridge-trace --show-reply: the reply's bytes may be shown.
void showReplyContent();
