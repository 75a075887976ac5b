#include "wire_case.hpp"

#ifndef RADBRIDGE_TRACE
#error "RADBRIDGE_TRACE must name radbridge-trace"
#endif

namespace {

// What both programs must do alike: the requests, stdout and the status.
void expectWireOutcome(const harness::Exchange& run, const WireCase& c) {
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.result.status, c.status);
  EXPECT_EQ(run.result.out, c.out) << harness::visible(run.result.out);
  ASSERT_EQ(run.requests.size(), c.requests.size()) << "connections made";
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    EXPECT_EQ(run.requests[i], c.requests[i]) << "request " << i + 1 << ":\n"
                                              << harness::visible(run.requests[i]) << "\nexpected:\n"
                                              << harness::visible(c.requests[i]);
  }
}

}  // namespace

harness::Run traced(harness::Run run) {
  run.program = RADBRIDGE_TRACE;
  return run;
}

void expectTraceOutcome(const harness::Result& result, int status, const std::string& reason) {
  const std::string prefix = "radbridge-trace: ";
  const std::string& err = result.err;
  ASSERT_TRUE(err.ends_with("\n")) << "stderr does not end with a whole line:\n" << harness::visible(err);
  std::vector<std::string> lines;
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
  EXPECT_EQ(outcomes, 1) << "outcome lines in:\n" << harness::visible(err);
  if (status == 0) {
    EXPECT_TRUE(reason.empty()) << "a status-0 case with a reason: " << reason;
    EXPECT_EQ(last, prefix + "exit status 0");
    return;
  }
  ASSERT_FALSE(reason.empty()) << "a status-1 case must name its reason; the trace gave: " << last;
  const std::string failed = prefix + "exit status 1: ";
  ASSERT_TRUE(last.starts_with(failed)) << "last line: " << harness::visible(last);
  EXPECT_NE(last.find(reason, failed.size()), std::string::npos)
      << "expected a reason holding \"" << reason << "\", got: " << harness::visible(last.substr(failed.size()));
}

TEST_P(WireTest, Exchange) {
  const WireCase& c = GetParam();
  const harness::Exchange run = harness::exchange(c.backend, {c.args, c.env});
  expectWireOutcome(run, c);
  EXPECT_EQ(run.result.err, c.err);
}

TEST_P(WireTest, Traced) {
  const WireCase& c = GetParam();
  const harness::Exchange run = harness::exchange(c.backend, traced({c.args, c.env}));
  expectWireOutcome(run, c);
  expectTraceOutcome(run.result, c.status, c.reason);
}
