#pragma once

#include <unistd.h>

// Every outcome ends the process where it is decided: no exit handlers, no
// stream flushing, no destructors. The exit status is the whole report.
[[noreturn]] inline void endRun(int status) { _exit(status); }
