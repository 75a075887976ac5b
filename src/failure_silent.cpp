// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include "failure.hpp"

// The exit status is the whole report.
void failRun(std::string_view) { _exit(1); }
void finishRun() { _exit(0); }
