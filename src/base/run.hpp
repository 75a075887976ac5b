// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "base/continuation.hpp"

// One event, from the four arguments (`arguments` points at the first) to
// the end of the process: the form, the empty-CHAP screen in mode "radreq",
// the post, and the reply line; a rare path goes on by `paths`. Never
// returns.
[[noreturn]] void runEvent(char** arguments, const RarePaths& paths);
