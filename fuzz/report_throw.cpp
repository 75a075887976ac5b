// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' report: the trace silent, and a run's end thrown, so
// that a target sees a failed run as an outcome and goes on.

#define RADBRIDGE_SILENT_TRACE
#include <string>

#include "base/report.hpp"
#include "run_failure.hpp"

void failRun(std::string_view reason) { throw RunFailure(std::string(reason)); }
// Only the run flow finishes a run, and no target drives it.
void finishRun() { throw RunFailure("finished"); }
