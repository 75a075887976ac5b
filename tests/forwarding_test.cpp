// SPDX-License-Identifier: Apache-2.0
// The forwarding path as data: each case gives the command line and
// environment, the back end's raw answer, and the exact request, exit status
// and output expected.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "wire_case.hpp"

using namespace harness;

namespace {

// The two line feeds at the end become the end of the last header line and the empty line, so this
// answer is complete with a body of zero bytes. A client that goes by Content-Length need not wait
// for the close to know that.
const std::string okEmpty = crlf("HTTP/1.1 200 OK\nContent-Length: 0\n\n");
// Compared whole with stderr when arguments are missing, but just as the beginning of stdout for
// --help, where more text may follow.
const std::string usage = "usage: radbridge MODE STATUS SIP USER-NAME\n";

// The keys stand in byte order, so the capital U of User-Name comes first, and client_ua is
// present though empty. `user` goes in as it is, so a name with bytes that need escaping has to be
// passed already encoded, "a b" as "a+b".
std::string acctBody(const std::string& user = "alice") {
  return "User-Name=" + user + "&client_ua=&mode=acct&sip=10.0.0.1&status=Start";
}

// Yields 255 bytes. Zero is left out because a command-line argument is a C string and would end
// there. The counter is an int, since an unsigned char would wrap from 255 to 0 and the loop would
// not end.
std::string everyByte() {
  std::string bytes;
  for (int c = 1; c <= 0xFF; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Fixes the arguments and lets the answer, the exit status and the reason vary. One request is
// listed as expected even for broken answers: the post goes out before the answer can fail, and is
// not to be repeated.
WireCase acct(const char* name, std::vector<Answer> answers, int status, std::string reason = {}) {
  return {.name = name,
          .args = {"acct", "Start", "10.0.0.1", "alice"},
          .backend = {Listen::ipv4, 7080, std::move(answers)},
          .requests = {expectedPost(acctBody())},
          .status = status,
          .reason = std::move(reason)};
}

// Expected once part of the header has arrived, be it the 11 bytes "HTTP/1.1 20" or everything but
// the empty line. A close before the first byte has a message of its own.
const std::string closedInHeader = "connection closed inside the header";
// Shared by the cuts after a whole chunk, inside a chunk's data and inside the trailer: the body
// counts as unfinished until the empty line after the last chunk has come.
const std::string closedInChunked = "connection closed inside the chunked body";
// The part after the colon is the system's text for ECONNRESET, so it depends on the wording of
// the C library. The same message is expected in the headers and in the body.
const std::string reset = "reading the answer failed: Connection reset by peer";

// Arguments stand in the order MODE STATUS SIP USER-NAME, unlike the form's keys. The first two
// cases spell the request out instead of calling expectedPost, so they check the bytes
// independently of that helper. The first length, 66, is 17 for the user name field, 11 for
// client_ua, 12 for mode and 13 each for sip and status, separators included. Chunk sizes are
// hexadecimal: 6 covers "Tmp-St" and A, ten, covers "ring-0 = x". The constants used here must be
// defined above, as objects of one source file are initialised in order of definition.
const std::vector<WireCase> forwardingCases = {
    // The two example bodies, byte for byte, lengths included.
    {.name = "example_body_with_blank_and_slash",
     .args = {"radreq", "Start", "10.0.0.1", "a b/c"},
     .backend = {Listen::ipv4, 7080, {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 16\n\n") + "Tmp-String-0 = x"}}},
     .requests = {crlf("POST /velmarion/api/admin HTTP/1.1\n"
                       "Host: localhost:7080\n"
                       "User-Agent: radbridge/" RADBRIDGE_VERSION "\n"
                       "Content-Length: 66\n"
                       "Content-Type: application/x-www-form-urlencoded\n"
                       "Accept-Encoding: gzip\n\n") +
                  "User-Name=a+b%2Fc&client_ua=&mode=radreq&sip=10.0.0.1&status=Start"},
     .status = 0,
     .out = "Tmp-String-0 = x\n"},
    {.name = "example_body_all_empty",
     .args = {"", "", "", ""},
     .backend = {Listen::ipv4, 7080, {{.bytes = okEmpty}}},
     .requests = {crlf("POST /velmarion/api/admin HTTP/1.1\n"
                       "Host: localhost:7080\n"
                       "User-Agent: radbridge/" RADBRIDGE_VERSION "\n"
                       "Content-Length: 40\n"
                       "Content-Type: application/x-www-form-urlencoded\n"
                       "Accept-Encoding: gzip\n\n") +
                  "User-Name=&client_ua=&mode=&sip=&status="},
     .status = 0},
    {.name = "every_byte_in_user_name",
     .args = {"acct", "Start", "10.0.0.1", everyByte()},
     .backend = {Listen::ipv4, 7080, {{.bytes = okEmpty}}},
     .requests = {formPost({"acct", "Start", "10.0.0.1", everyByte()})},
     .status = 0},
    {.name = "reserved_characters_escaped",
     .args = {"a+b", "x&y=z", "10.0.0.1:80/@*", "\xc3\xa9 \x80\xff"},
     .backend = {Listen::ipv4, 7080, {{.bytes = okEmpty}}},
     .requests = {expectedPost(
         "User-Name=%C3%A9+%80%FF&client_ua=&mode=a%2Bb&sip=10.0.0.1%3A80%2F%40%2A&status=x%26y%3Dz")},
     .status = 0},
    {.name = "empty_user_name_still_sent",
     .args = {"acct", "Stop", "10.0.0.1", ""},
     .backend = {Listen::ipv4, 7080, {{.bytes = okEmpty}}},
     .requests = {expectedPost("User-Name=&client_ua=&mode=acct&sip=10.0.0.1&status=Stop")},
     .status = 0},
    {.name = "arguments_past_the_fourth_ignored",
     .args = {"acct", "Start", "10.0.0.1", "alice", "extra", "radreq", ""},
     .backend = {Listen::ipv4, 7080, {{.bytes = okEmpty}}},
     .requests = {expectedPost(acctBody())},
     .status = 0},
    // Only the exact six bytes "radreq" select authentication mode: these
    // runs print nothing and succeed although the reply lacks the prefix.
    {.name = "mode_differing_in_case_is_forwarding",
     .args = {"RadReq", "Start", "10.0.0.1", "alice"},
     .env = {"CHAP_PASSWORD=0xc0b93781cc19106aa0f95774c991d8c067", "CHAP_CHALLENGE=0x"},
     .backend = {Listen::ipv4, 7080, {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 4\n\nnope")}}},
     .requests = {expectedPost("User-Name=alice&client_ua=&mode=RadReq&sip=10.0.0.1&status=Start")},
     .status = 0},
    {.name = "mode_with_trailing_blank_is_forwarding",
     .args = {"radreq ", "Start", "10.0.0.1", "alice"},
     .backend = {Listen::ipv4, 7080, {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 4\n\nnope")}}},
     .requests = {expectedPost("User-Name=alice&client_ua=&mode=radreq+&sip=10.0.0.1&status=Start")},
     .status = 0},

    // Chunked framing with extensions and a trailer; the decoded body is
    // what reaches stdout.
    {.name = "chunked_with_extensions_and_trailer",
     .args = {"radreq", "Start", "10.0.0.1", "alice"},
     .backend = {Listen::ipv4,
                 7080,
                 {{.bytes = crlf("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n"
                                 "6;name=value\nTmp-St\n"
                                 "A ; x = \"y\"\nring-0 = x\n"
                                 "0\nExpires: never\nX-Trailer: 1\n\n")}}},
     .requests = {expectedPost("User-Name=alice&client_ua=&mode=radreq&sip=10.0.0.1&status=Start")},
     .status = 0,
     .out = "Tmp-String-0 = x\n"},

    // The answer's family: reached over whichever loopback family listens.
    {.name = "back_end_on_ipv6_only",
     .args = {"acct", "Start", "10.0.0.1", "alice"},
     .backend = {Listen::ipv6, 7080, {{.bytes = okEmpty}}},
     .requests = {expectedPost(acctBody())},
     .status = 0},
    {.name = "back_end_on_ipv4_only",
     .args = {"acct", "Start", "10.0.0.1", "alice"},
     .backend = {Listen::ipv4, 7080, {{.bytes = okEmpty}}},
     .requests = {expectedPost(acctBody())},
     .status = 0},

    // Failures: status 1, nothing printed, the request made once.
    {.name = "nothing_listening",
     .args = {"acct", "Start", "10.0.0.1", "alice"},
     .backend = {Listen::none, 7080, {}},
     .status = 1,
     .reason = "no connection: 127.0.0.1:7080 (Connection refused), [::1]:7080 (Connection refused)"},
    acct("closed_before_status_line", {{.bytes = ""}}, 1, "connection closed before the status line"),
    acct("closed_inside_status_line", {{.bytes = "HTTP/1.1 20"}}, 1, closedInHeader),
    acct("closed_inside_headers", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Len")}}, 1, closedInHeader),
    acct("closed_before_empty_line", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 0\n")}}, 1, closedInHeader),
    acct("reset_inside_headers", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Len"), .then = Then::reset}}, 1, reset),
    acct("status_code_not_three_digits", {{.bytes = crlf("HTTP/1.1 2000 OK\nContent-Length: 0\n\n")}}, 1,
         "malformed header: bad status"),
    acct("not_http", {{.bytes = crlf("SMTP/1.0 200 OK\nContent-Length: 0\n\n")}}, 1, "malformed header: bad version"),
    acct("header_without_colon", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length 0\n\n")}}, 1,
         "malformed header: bad field"),
    acct("header_name_with_blank", {{.bytes = crlf("HTTP/1.1 200 OK\nContent Length: 0\n\n")}}, 1,
         "malformed header: bad field"),
    acct("content_length_not_a_number", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 1x\n\nok")}}, 1,
         "malformed header: bad Content-Length"),
    acct("body_shorter_than_content_length", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 10\n\nshort")}}, 1,
         "body ended after 5 of 10 bytes declared by Content-Length"),
    acct("reset_inside_body", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 10\n\nshort"), .then = Then::reset}}, 1,
         reset),
    acct("chunk_size_not_hex", {{.bytes = crlf("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nzz\nok\n0\n\n")}}, 1,
         "malformed chunked body: bad chunk"),
    acct("chunk_longer_than_declared",
         {{.bytes = crlf("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nokay\n0\n\n")}}, 1,
         "malformed chunked body: bad chunk"),
    acct("chunked_cut_before_last_chunk", {{.bytes = crlf("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n")}},
         1, closedInChunked),
    acct("chunked_cut_inside_chunk", {{.bytes = crlf("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n8\nok")}}, 1,
         closedInChunked),
    acct("chunked_cut_inside_trailer",
         {{.bytes = crlf("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\nX-Trailer: 1\n")}}, 1,
         closedInChunked),
};

// Makes 18 cases: three statuses times three framings, once with a reply and once with an empty
// body. The cases with a reply run as radreq, the empty ones as acct.
std::vector<WireCase> answerFramingCases() {
  // Every status with every framing, read whole: the status never matters.
  const std::string reply = "Tmp-String-0 = \"secret\"";
  std::vector<WireCase> cases;
  for (const char* status : {"200 OK", "404 Not Found", "500 Internal Server Error"}) {
    // "404 Not Found" gives "404", which keeps blanks out of the case name.
    const std::string code = std::string(status).substr(0, 3);
    // The line feed is still bare here: head goes through crlf below, together with the headers
    // that follow it.
    const std::string head = "HTTP/1.1 " + std::string(status) + "\n";
    // All three carry the same 23 bytes. The chunk sizes are hexadecimal, 5 for "Tmp-S" and 12,
    // that is 18, for the rest, so a changed reply needs new sizes here. With read_to_close no
    // length is declared, and the body ends where the connection does.
    const std::vector<std::pair<std::string, std::string>> framings = {
        {"content_length", crlf(head + "Content-Length: " + std::to_string(reply.size()) + "\n\n") + reply},
        {"chunked", crlf(head + "Transfer-Encoding: chunked\n\n5\nTmp-S\n12\ntring-0 = \"secret\"\n0\n\n")},
        {"read_to_close", crlf(head + "\n") + reply},
    };
    // Here read_to_close stops right after the empty line. That makes it a finished header with a
    // body of zero bytes, unlike the case closed_before_empty_line, which must fail.
    const std::vector<std::pair<std::string, std::string>> emptyFramings = {
        {"content_length", crlf(head + "Content-Length: 0\n\n")},
        {"chunked", crlf(head + "Transfer-Encoding: chunked\n\n0\n\n")},
        {"read_to_close", crlf(head + "\n")},
    };
    // The expected output is the same for the three framings: the decoded body and one line feed,
    // which is not part of the answer.
    for (const auto& [framing, answer] : framings) {
      cases.push_back({.name = "reply_" + code + "_" + framing,
                       .args = {"radreq", "Start", "10.0.0.1", "alice"},
                       .backend = {Listen::ipv4, 7080, {{.bytes = answer}}},
                       .requests = {expectedPost("User-Name=alice&client_ua=&mode=radreq&sip=10.0.0.1&status=Start")},
                       .status = 0,
                       .out = reply + "\n"});
    }
    for (const auto& [framing, answer] : emptyFramings) {
      // The joined name is a temporary that lives until the end of this statement, so the pointer
      // from c_str() stays valid throughout the call.
      cases.push_back(acct(("empty_" + code + "_" + framing).c_str(), {{.bytes = answer}}, 0));
    }
  }
  return cases;
}

}  // namespace

// Both tables feed the same fixture, so GoogleTest needs a different prefix for each instantiation
// to keep the test names apart.
INSTANTIATE_TEST_SUITE_P(Forwarding, WireTest, testing::ValuesIn(forwardingCases), wireCaseName);
INSTANTIATE_TEST_SUITE_P(AnswerFraming, WireTest, testing::ValuesIn(answerFramingCases()), wireCaseName);

// Outside the table: runs that never reach the network.
TEST(CommandLine, FewerThanFourArgumentsSendNothing) {
  // The lists hold zero, one, two, three and again two arguments. The last shows that --help
  // followed by something else is not a call for help, but an event with too few arguments.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"acct"}, {"acct", "Start"}, {"acct", "Start", "10.0.0.1"}, {"--help", "x"}}) {
    // A back end does listen during these runs. Without one, a program that tried to connect would
    // leave no trace in run.requests.
    const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = okEmpty}}}, {.args = args});
    EXPECT_EQ(run.result.status, 2) << args.size() << " arguments";
    EXPECT_EQ(run.result.err, usage);
    EXPECT_EQ(run.result.out, "");
    EXPECT_TRUE(run.requests.empty()) << "the back end was contacted";
  }
}

// The same usage line is expected on stdout with status 0 when asked for, and on stderr with
// status 2 when arguments are missing.
TEST(CommandLine, HelpAndVersionAlone) {
  const Result help = runProgram({.args = {"--help"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
  EXPECT_EQ(help.err, "");
  const Result version = runProgram({.args = {"--version"}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "radbridge " RADBRIDGE_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

// Four arguments make an event whatever they say: "--help" is sent as the mode and "--version" as
// the status, with the hyphens unescaped.
TEST(CommandLine, FourArgumentsNamedLikeOptionsAreAnEvent) {
  const BackendRun run =
      runWithBackend({Listen::ipv4, 7080, {{.bytes = okEmpty}}}, {.args = {"--help", "--version", "", ""}});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.out, "");
  // Has to be an ASSERT, because the next line reads the first element and must not run on an
  // empty list.
  ASSERT_EQ(run.requests.size(), 1U);
  EXPECT_EQ(run.requests[0], expectedPost("User-Name=&client_ua=&mode=--help&sip=&status=--version"));
}
