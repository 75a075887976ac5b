// SPDX-License-Identifier: Apache-2.0
// The silent report, for radbridge and its follow-ups: the exit status is
// the whole report, and every trace step is an empty function.

#define RADBRIDGE_SILENT_TRACE
#include <unistd.h>

#include "base/report.hpp"

void failRun(std::string_view) { _exit(1); }
void finishRun() { _exit(0); }
