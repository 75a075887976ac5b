// SPDX-License-Identifier: Apache-2.0
#include <string>

#include "failure.hpp"
#include "run_failure.hpp"

void failRun(std::string_view reason) { throw RunFailure(std::string(reason)); }
// Only the run flow finishes a run, and no target drives it.
void finishRun() { throw RunFailure("finished"); }
