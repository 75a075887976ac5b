// SPDX-License-Identifier: Apache-2.0
// radbridge-trace beside the tables (which run every wire case through it):
// the reply's content, normally the user's password, stays off stderr unless
// --show-reply asks for it; and its own command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "wire_case.hpp"

using namespace harness;

namespace {

// Runs radbridge-trace against a scripted back end and checks what it prints, returns and sends.
// ReplyContent takes each row of replyCases through two runs, without and with --show-reply, and
// looks for `secret` on stderr; exit status, stdout and the request must be the same both times.
// The TraceCommandLine tests cover the arguments: help and version, too few arguments, and a
// second --show-reply.
const std::string usage = "usage: radbridge-trace [--show-reply] MODE STATUS SIP USER-NAME\n";

// Found wherever it lands, and in the first 32 bytes of every body below.
const std::string secret = "s3cr3t-Qz7";
const std::string grantedReply = "Tmp-String-0 = \"" + secret + "\"";

// Only the head goes through crlf(); the body is appended untouched, so that Content-Length
// matches its bytes.
std::string answer(const std::string& body, const std::string& status = "200 OK") {
  return crlf("HTTP/1.1 " + status + "\nContent-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

struct ReplyCase {
  std::string name;
  std::vector<std::string> args;
  std::string answer;
  int status;
  std::string out;
  std::string reason;
  bool isShownWhenAsked;  // with --show-reply
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
class ReplyContent : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyContent, OnStderrOnlyWithShowReply) {
  const ReplyCase& c = GetParam();
  for (const bool isAsked : {false, true}) {
    std::vector<std::string> args = c.args;
    if (isAsked) args.insert(args.begin(), "--show-reply");
    const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = c.answer}}}, traced({.args = args}));
    const std::string how = isAsked ? "with --show-reply" : "without --show-reply";
    EXPECT_EQ(run.result.status, c.status) << how;
    EXPECT_EQ(run.result.out, c.out) << how;
    ASSERT_EQ(run.requests.size(), 1U) << how;
    // Built from c.args, which lacks the flag: --show-reply must not change what is sent.
    expectRequest(run.requests[0], formPost(c.args), how);
    expectTraceOutcome(run.result, c.status, c.reason);
    const bool isShown = run.result.err.find(secret) != std::string::npos;
    // Without the flag the expected value is false whatever the row; with it, the row decides.
    EXPECT_EQ(isShown, isAsked && c.isShownWhenAsked) << how << ":\n" << visible(run.result.err);
  }
}

const std::string unprefixed = "does not begin with \"Tmp-String-\"";

// The body decides, not the HTTP status: a good reply line under 500 is granted with status 0,
// while a 404 page is refused for lacking the prefix. The strings used here must stay defined
// above, as objects in one file are initialized in order.
const std::vector<ReplyCase> replyCases = {
    {"granted", radreqArgs, answer(grantedReply), 0, grantedReply + "\n", "", true},
    {"granted_on_an_error_status", radreqArgs, answer(grantedReply, "500 Internal Server Error"), 0,
     grantedReply + "\n", "", true},
    {"refused_without_the_prefix", radreqArgs, answer(secret + " is no reply line"), 1, "", unprefixed, true},
    {"refused_not_found", radreqArgs, answer("no user " + secret, "404 Not Found"), 1, "", unprefixed, true},
    // Read and dropped: there is nothing to show.
    {"accounting_body_discarded", acctArgs, answer(grantedReply), 0, "", "", false},
};

// GoogleTest needs names here that are unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trace, ReplyContent, testing::ValuesIn(replyCases),
                         [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(TraceCommandLine, HelpAndVersionAlone) {
  const Result help = runProgram(traced({.args = {"--help"}}));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
  // The search starts behind the usage line, which names the flag itself, so only a further
  // mention counts.
  EXPECT_NE(help.out.find("--show-reply", usage.size()), std::string::npos) << "--show-reply unexplained";
  EXPECT_EQ(help.err, "");
  const Result version = runProgram(traced({.args = {"--version"}}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "radbridge-trace " RADBRIDGE_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

// --show-reply counts only as the first argument, and four must follow it.
TEST(TraceCommandLine, FewerThanFourArgumentsSendNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"acct"},
           {"acct", "Start", "10.0.0.1"},
           {"--help", "x"},
           {"--show-reply"},
           {"--show-reply", "--help"},
           {"--show-reply", "acct", "Start", "10.0.0.1"},
       }) {
    // A back end listens although no request is expected: it would record one sent by mistake.
    const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = answer("")}}}, traced({.args = args}));
    const std::string what =
        std::to_string(args.size()) + " arguments" + (args.empty() ? "" : ", the first \"" + args[0] + "\"");
    EXPECT_EQ(run.result.status, 2) << what;
    EXPECT_EQ(run.result.err, usage) << what;
    EXPECT_EQ(run.result.out, "") << what;
    EXPECT_TRUE(run.requests.empty()) << what << ": the back end was contacted";
  }
}

TEST(TraceCommandLine, ShowReplyLaterIsAnArgument) {
  const std::vector<std::string> args{"--show-reply", "--show-reply", "Start", "10.0.0.1", "alice"};
  const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = answer("")}}}, traced({.args = args}));
  EXPECT_EQ(run.result.status, 0);
  expectTraceOutcome(run.result, 0, "");
  ASSERT_EQ(run.requests.size(), 1U);
  // The first --show-reply is taken as the flag and the second as MODE, hence mode=--show-reply.
  EXPECT_EQ(run.requests[0], expectedPost("User-Name=alice&client_ua=&mode=--show-reply&sip=10.0.0.1&status=Start"));
}

}  // namespace
