// SPDX-License-Identifier: Apache-2.0
#pragma once

// One row of a wire test table, and the tests that run a row: once through
// radbridge, once through radbridge-trace, which must do the same on the wire,
// on stdout and in its exit status, and name the row's reason on stderr. A
// chain case is a wire case with listeners beyond the back end: other ports,
// TLS servers, a proxy.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tls_server.hpp"

// Rows are designated initializers; members a row may leave out have a
// default member initializer, without which g++ warns about the omission.
struct WireCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env{};
  harness::BackendOptions backend;
  std::vector<harness::ExpectedRequest> requests{};  // what each connection must carry
  int status = 0;
  std::string out{};
  // Status 1: what radbridge-trace's "exit status 1: ..." line must hold.
  std::string reason{};
  std::string err{};  // radbridge's stderr
  // Standard descriptors (0, 1, 2) not open when the run starts, as a
  // careless parent leaves them: stdout's then holds nothing, stderr's no
  // account to check, only the wire and the status.
  std::vector<int> closed{};
};

inline std::string wireCaseName(const testing::TestParamInfo<WireCase>& info) { return info.param.name; }

class WireTest : public testing::TestWithParam<WireCase> {};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

struct Listener {
  harness::BackendOptions options;
  std::vector<harness::ExpectedRequest> requests;  // what each connection must carry
};

struct TlsListener {
  tls::ServerOptions options;
  std::vector<tls::Connection> connections;
};

// Where radbridge finds the test CA: SSL_CERT_FILE, SSL_CERT_DIR, or nowhere
// (the system's store only).
enum class Trust { caFile, caDir, systemOnly };

struct ChainCase {
  WireCase wire;  // the run, the back end on 7080 and the outcome
  std::vector<Listener> others{};
  std::vector<TlsListener> tls{};
  Trust trust = Trust::caFile;
  // Fills in answers of megabytes, so that only the test process that runs
  // the case builds them.
  std::function<void(ChainCase&)> build{};
};

inline void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.wire.name; }
inline std::string chainCaseName(const testing::TestParamInfo<ChainCase>& info) { return info.param.wire.name; }

class ChainTest : public testing::TestWithParam<ChainCase> {};

// Runs the case through `program` with every listener it names, and checks
// what each listener received, stdout and the status. The result is left for
// the caller's check of stderr.
harness::Result runChainCase(const ChainCase& c, const std::string& program);

// The same run through radbridge-trace.
harness::Command traced(harness::Command command);

// radbridge-trace's account: lines of its own only, ending with the outcome,
// "exit status 0" for status 0, or for status 1 "exit status 1: " and a
// reason holding `reason` (which a status-1 case must give).
void expectTraceOutcome(const harness::Result& result, int status, const std::string& reason);
