#include "wire_case.hpp"

TEST_P(WireTest, Exchange) {
  const WireCase& c = GetParam();
  const harness::Exchange run = harness::exchange(c.backend, {c.args, c.env});
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.result.status, c.status);
  EXPECT_EQ(run.result.out, c.out) << harness::visible(run.result.out);
  EXPECT_EQ(run.result.err, c.err);
  ASSERT_EQ(run.requests.size(), c.requests.size()) << "connections made";
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    EXPECT_EQ(run.requests[i], c.requests[i]) << "request " << i + 1 << ":\n"
                                              << harness::visible(run.requests[i]) << "\nexpected:\n"
                                              << harness::visible(c.requests[i]);
  }
}
