// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdexcept>

// What failRun throws in the fuzz targets: a failed run is an outcome to
// check, not the end of the process.
struct RunFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
