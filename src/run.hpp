#pragma once

// One event, from the four arguments (`arguments` points at the first) to
// the end of the process: the form, the empty-CHAP screen in mode "radreq",
// the post, and the reply line. Never returns.
[[noreturn]] void runEvent(char** arguments);

// For a catch (...) around a run: the exception in flight ends the run with
// status 1 and names itself as the reason (a reply larger than memory,
// mostly, is "out of memory").
[[noreturn]] void failWithCurrentException();
