#pragma once

// One row of a wire test table, and the tests that run a row: once through
// radbridge, once through radbridge-trace, which must do the same on the wire,
// on stdout and in its exit status, and name the row's reason on stderr.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

struct WireCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  harness::BackendOptions backend;
  std::vector<std::string> requests;  // exactly what each connection must carry
  int status = 0;
  std::string out;
  // Status 1: what radbridge-trace's "exit status 1: ..." line must hold.
  std::string reason;
  std::string err;  // radbridge's stderr
};

inline std::string wireCaseName(const testing::TestParamInfo<WireCase>& info) { return info.param.name; }

class WireTest : public testing::TestWithParam<WireCase> {};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The same run through radbridge-trace.
harness::Run traced(harness::Run run);

// radbridge-trace's account: lines of its own only, ending with the outcome,
// "exit status 0" for status 0, or for status 1 "exit status 1: " and a
// reason holding `reason` (which a status-1 case must give).
void expectTraceOutcome(const harness::Result& result, int status, const std::string& reason);
