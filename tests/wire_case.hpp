#pragma once

// One row of a wire test table, and the test that runs a row.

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
  std::string err;
};

inline std::string wireCaseName(const testing::TestParamInfo<WireCase>& info) { return info.param.name; }

class WireTest : public testing::TestWithParam<WireCase> {};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
