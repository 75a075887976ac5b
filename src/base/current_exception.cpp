// SPDX-License-Identifier: Apache-2.0
#include <exception>
#include <new>

#include "base/report.hpp"

// Rethrows the exception being handled to pick failRun's message, so call it only inside a catch
// block.
void failWithCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    failRun("out of memory");
  } catch (const std::exception& error) {
    failRun(error.what());
  } catch (...) {
    failRun("unexpected failure");
  }
}
