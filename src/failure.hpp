// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// Ends the run at once with status 1. Every failure site names its reason
// here, where it is detected; the program linked decides what becomes of it:
// radbridge drops it (the exit status is its whole report), radbridge-trace
// prints it, and the fuzz targets turn it into an exception they catch.
// No exit handlers, stream flushing or destructors run after either.
[[noreturn]] void failRun(std::string_view reason);

// Ends the run at once with status 0: the event went through.
[[noreturn]] void finishRun();

// For a catch (...) around a run: the exception in flight ends the run with
// status 1 and names itself as the reason (a reply larger than memory,
// mostly, is "out of memory").
[[noreturn]] void failWithCurrentException();
