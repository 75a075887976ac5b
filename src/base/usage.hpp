// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// The texts a program prints for the asking. Best effort: the exit status
// carries the outcome, and a failed write changes nothing.

// With --help or --version as the only argument, prints `help` or `version`
// on stdout and ends with status 0; returns otherwise.
void answerHelpOrVersion(int argc, char** argv, std::string_view help, std::string_view version);

// Arguments not understood: `usageLine` on stderr, status 2.
[[noreturn]] void refuseUsage(std::string_view usageLine);
