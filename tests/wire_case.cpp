// SPDX-License-Identifier: Apache-2.0
#include "wire_case.hpp"

#include <algorithm>
#include <memory>

#ifndef RADBRIDGE_TRACE
#error "RADBRIDGE_TRACE must name radbridge-trace"
#endif

// Runs table rows through a program and compares what happened with what the row expects.
// runChainCase() starts the extra listeners, runs the program with the back end, then stops the
// listeners and checks requests, stdout and exit status; it returns the result because stderr
// differs by program. The Exchange tests compare stderr with the row's text, the Traced tests pass
// it to expectTraceOutcome(). Wire rows take the same path, wrapped by alone(). The row is copied
// first because its build function may change it.
harness::Result runChainCase(const ChainCase& param, const std::string& program) {
  ChainCase c = param;
  if (c.build) c.build(c);
  harness::Command command{.args = c.wire.args, .env = c.wire.env};
  command.program = program;
  for (const int fd : c.wire.closed) {
    if (fd == 0) command.stdinOpen = false;
    if (fd == 1) command.stdoutMode = harness::Stdout::notOpen;
    if (fd == 2) command.stderrMode = harness::Stderr::notOpen;
  }
  if (c.trust == Trust::caFile) command.env.push_back("SSL_CERT_FILE=" + tls::caFile());
  if (c.trust == Trust::caDir) command.env.push_back("SSL_CERT_DIR=" + tls::caDir());

  std::vector<std::unique_ptr<harness::ScriptedBackend>> others;
  for (const auto& listener : c.others) others.push_back(std::make_unique<harness::ScriptedBackend>(listener.options));
  std::vector<std::unique_ptr<tls::ScriptedServer>> servers;
  // Held by pointer because a ScriptedServer cannot be copied and its accept handler captures
  // `this`, so its address must not change as the vector grows.
  for (const auto& listener : c.tls) servers.push_back(std::make_unique<tls::ScriptedServer>(listener.options));
  const harness::BackendRun run = harness::runWithBackend(c.wire.backend, command);
  // Stopped only after the run, and in the order started, so that index i below matches listener i
  // of the case.
  std::vector<std::vector<std::string>> otherRequests;
  for (auto& backend : others) otherRequests.push_back(backend->stop());
  std::vector<std::vector<tls::Connection>> tlsConnections;
  for (auto& server : servers) tlsConnections.push_back(server->stop());

  const harness::Result& result = run.result;
  // Expectations rather than assertions: a mismatch is reported and the later checks still run.
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, c.wire.status);
  EXPECT_EQ(result.out, c.wire.out) << harness::visible(result.out);
  harness::expectRequests(run.requests, c.wire.requests);
  for (std::size_t i = 0; i < c.others.size(); ++i) {
    harness::expectRequests(otherRequests[i], c.others[i].requests, "port " + std::to_string(c.others[i].options.port));
  }
  for (std::size_t i = 0; i < c.tls.size(); ++i) {
    const auto& seen = tlsConnections[i];
    const auto& expected = c.tls[i].connections;
    EXPECT_EQ(seen.size(), expected.size()) << "connections made to the TLS server";
    // Compares only the pairs both lists have: with one connection seen and two expected, the size
    // check fails and just the first is compared, with no index past the end.
    for (std::size_t j = 0; j < std::min(seen.size(), expected.size()); ++j) {
      EXPECT_EQ(seen[j], expected[j]) << "TLS connection " << j + 1 << ": " << tls::describe(seen[j])
                                      << "\nexpected: " << tls::describe(expected[j]);
    }
  }
  return result;
}

harness::Command traced(harness::Command command) {
  command.program = RADBRIDGE_TRACE;
  return command;
}

void expectTraceOutcome(const harness::Result& result, int status, const std::string& reason) {
  const std::string prefix = "radbridge-trace: ";
  const std::string& err = result.err;
  // Also fails on empty stderr. Past this point each find below meets a newline and lines.back()
  // has an element.
  ASSERT_TRUE(err.ends_with("\n")) << "stderr does not end with a whole line:\n" << harness::visible(err);
  std::vector<std::string> lines;
  // With err "ab\nc\n", `at` goes 0, 3, 5 and the lines are "ab" and "c".
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  int outcomes = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with(prefix)) << "a line not of the trace's own: " << harness::visible(line);
    if (line.starts_with(prefix + "exit status")) ++outcomes;
  }
  const std::string& last = lines.back();
  // One outcome line in all, and the checks of `last` below require it to be the final one.
  EXPECT_EQ(outcomes, 1) << "outcome lines in:\n" << harness::visible(err);
  if (status == 0) {
    EXPECT_TRUE(reason.empty()) << "a status-0 case with a reason: " << reason;
    EXPECT_EQ(last, prefix + "exit status 0");
    return;
  }
  ASSERT_FALSE(reason.empty()) << "a status-1 case must name its reason; the trace gave: " << last;
  const std::string failed = prefix + "exit status 1: ";
  ASSERT_TRUE(last.starts_with(failed)) << "last line: " << harness::visible(last);
  // Searches behind the fixed text, so that a reason cannot match the prefix itself.
  EXPECT_NE(last.find(reason, failed.size()), std::string::npos)
      << "expected a reason holding \"" << reason << "\", got: " << harness::visible(last.substr(failed.size()));
}

// Every test program links these; each instantiates the tables it holds.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WireTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChainTest);

namespace {

// A wire case is a chain case with no other listeners, and no CA to trust.
ChainCase alone(const WireCase& c) { return {.wire = c, .trust = Trust::systemOnly}; }

// With stderr closed there is no account to read: the wire shows whether a
// line went anywhere else.
bool isStderrClosed(const WireCase& c) { return std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end(); }

}  // namespace

TEST_P(WireTest, Exchange) {
  const WireCase& c = GetParam();
  EXPECT_EQ(runChainCase(alone(c), RADBRIDGE_BINARY).err, c.err);
}

// The row's err is not compared here: it is radbridge's text, while the trace writes its own
// account.
TEST_P(WireTest, Traced) {
  const WireCase& c = GetParam();
  const harness::Result result = runChainCase(alone(c), RADBRIDGE_TRACE);
  if (!isStderrClosed(c)) expectTraceOutcome(result, c.status, c.reason);
}

TEST_P(ChainTest, Exchange) { EXPECT_EQ(runChainCase(GetParam(), RADBRIDGE_BINARY).err, GetParam().wire.err); }

TEST_P(ChainTest, Traced) {
  const ChainCase& c = GetParam();
  const harness::Result result = runChainCase(c, RADBRIDGE_TRACE);
  if (!isStderrClosed(c.wire)) expectTraceOutcome(result, c.wire.status, c.wire.reason);
}
