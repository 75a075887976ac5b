// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <cstdlib>

// A failed property is a finding like a crash: say which, then abort.
#define check(condition) \
  ((condition) ? (void)0 : (std::fprintf(stderr, "property failed: %s (line %d)\n", #condition, __LINE__), std::abort()))

