#include <unistd.h>

#include "failure.hpp"

// No exit handlers, no stream flushing, no destructors: status 1 is the report.
void failRun(std::string_view) { _exit(1); }
