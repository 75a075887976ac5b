// SPDX-License-Identifier: Apache-2.0
// Authentication mode ("radreq"): the empty-CHAP screen before the post and
// the reply line after it. CHAP values are computed here from MD5 of their
// parts, the way a NAS computes them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <string>
#include <vector>

#include "harness.hpp"
#include "wire_case.hpp"

using namespace harness;

namespace {

const std::string authBody = "User-Name=alice&client_ua=&mode=radreq&sip=10.0.0.1&status=Start";
const std::vector<std::string> authArgs = {"radreq", "Start", "10.0.0.1", "alice"};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// RFC 1994: response = MD5(identifier || password || challenge).
std::string chapResponseHex(char id, const std::string& password, const std::string& challenge) {
  return hexText(md5Digest(std::string(1, id) + password + challenge));
}

const char chapId = '\x2a';
const std::string challenge("\x9e\x00\x41\xff\x10\x7f\x80\x01\xc3\x5a\x00\x00\xde\xad\xbe\xef", 16);
const std::string emptyResponse = chapResponseHex(chapId, "", challenge);

std::string reply(const std::string& body, const std::string& status = "200 OK") {
  return crlf("HTTP/1.1 " + status + "\nContent-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

const std::string granted = "Tmp-String-0 = \"secret\"";

// The screen refused: no connection at all, nothing printed.
WireCase refused(const char* name, std::vector<std::string> env) {
  return {.name = name,
          .args = authArgs,
          .env = std::move(env),
          .backend = {Listen::ipv4, 7080, {{.bytes = reply(granted)}}},
          .status = 1,
          .reason = "CHAP response is the one an empty password gives"};
}

// The screen let it through: the back end's reply decides.
WireCase forwarded(const char* name, std::vector<std::string> env) {
  return {.name = name,
          .args = authArgs,
          .env = std::move(env),
          .backend = {Listen::ipv4, 7080, {{.bytes = reply(granted)}}},
          .requests = {expectedPost(authBody)},
          .status = 0,
          .out = granted + "\n"};
}

WireCase replied(const char* name, const std::string& answer, int status, const std::string& out,
                 const std::string& reason = {}) {
  return {.name = name,
          .args = authArgs,
          .backend = {Listen::ipv4, 7080, {{.bytes = answer}}},
          .requests = {expectedPost(authBody)},
          .status = status,
          .out = out,
          .reason = reason};
}

const std::string unprefixed = "reply refused: it does not begin with \"Tmp-String-\"";

// FreeRADIUS 3.2's exec module copies a reply it cannot parse into a
// 1,024-byte buffer on its stack, as long as the reply is (less its trailing
// line feeds): a longer one smashes its stack.
constexpr std::size_t replyBound = 1024;

// A reply of `size` bytes: one quoted value, as long as it takes.
std::string replyOf(std::size_t size) {
  std::string line = "Tmp-String-0 = \"";
  line.append(size - line.size() - 1, 'x');
  return line + '"';
}

std::string tooLong(std::size_t size) {
  return "reply refused: " + std::to_string(size) + " bytes, longer than the " + std::to_string(replyBound);
}

const std::vector<WireCase> screenCases = {
    refused("empty_password_with_prefixes",
            {"CHAP_PASSWORD=0x2a" + emptyResponse, "CHAP_CHALLENGE=0x" + hexText(challenge)}),
    refused("empty_password_without_prefixes",
            {"CHAP_PASSWORD=2a" + emptyResponse, "CHAP_CHALLENGE=" + hexText(challenge)}),
    refused("empty_password_challenge_in_upper_case_digits",
            {"CHAP_PASSWORD=0x2a" + emptyResponse, "CHAP_CHALLENGE=0x" + upper(hexText(challenge))}),
    // An odd last digit of the challenge is dropped before hashing.
    refused("odd_length_challenge",
            {"CHAP_PASSWORD=0x2a" + emptyResponse, "CHAP_CHALLENGE=0x" + hexText(challenge) + "7"}),
    // Only a lower-case "0x" is a prefix: "0X" decodes as one zero octet.
    refused("upper_case_prefix_on_challenge_is_a_zero_octet",
            {"CHAP_PASSWORD=0x2a" + chapResponseHex(chapId, "", std::string(1, '\0') + challenge),
             "CHAP_CHALLENGE=0X" + hexText(challenge)}),
    refused("upper_case_prefix_on_password_is_the_identifier",
            {"CHAP_PASSWORD=0X2a" + chapResponseHex('\0', "", challenge), "CHAP_CHALLENGE=0x" + hexText(challenge)}),
    // Pairs that are not two hex digits count as zero octets.
    refused("malformed_challenge_pairs_are_zero_octets",
            {"CHAP_PASSWORD=0x2a" + chapResponseHex(chapId, "", std::string(3, '\0')), "CHAP_CHALLENGE=0xnoth0g"}),
    // Identifier first, response last: what lies between is ignored.
    refused("long_password_value_middle_ignored",
            {"CHAP_PASSWORD=0x2a" + std::string("ffffffff") + emptyResponse, "CHAP_CHALLENGE=0x" + hexText(challenge)}),
    // The prefix goes once: a second "0x" is a zero octet.
    refused("prefix_removed_only_once",
            {"CHAP_PASSWORD=0x2a" + chapResponseHex(chapId, "", std::string(1, '\0') + challenge),
             "CHAP_CHALLENGE=0x0x" + hexText(challenge)}),
};

std::vector<WireCase> allScreenCases() {
  std::vector<WireCase> cases = screenCases;
  const std::vector<WireCase> passing = {
      forwarded("no_chap_variables", {}),
      forwarded("response_digits_in_upper_case",
                {"CHAP_PASSWORD=0x2a" + upper(emptyResponse), "CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("non_empty_password", {"CHAP_PASSWORD=0x2a" + chapResponseHex(chapId, "secret", challenge),
                                       "CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("wrong_identifier", {"CHAP_PASSWORD=0x2b" + emptyResponse, "CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("password_only", {"CHAP_PASSWORD=0x2a" + emptyResponse}),
      forwarded("challenge_only", {"CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("password_empty", {"CHAP_PASSWORD=", "CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("challenge_empty", {"CHAP_PASSWORD=0x2a" + emptyResponse, "CHAP_CHALLENGE="}),
      // An empty challenge after its prefix: the response of the bare identifier.
      forwarded("challenge_only_prefix_with_other_response",
                {"CHAP_PASSWORD=0x2a" + emptyResponse, "CHAP_CHALLENGE=0x"}),
      // Variable names are exact.
      forwarded("variable_names_in_other_case",
                {"chap_password=0x2a" + emptyResponse, "chap_challenge=0x" + hexText(challenge)}),
      // Too short to hold a response: the back end decides.
      forwarded("password_of_two_digits", {"CHAP_PASSWORD=0x2a", "CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("password_of_31_digits",
                {"CHAP_PASSWORD=0x" + emptyResponse.substr(1), "CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("password_only_prefix", {"CHAP_PASSWORD=0x", "CHAP_CHALLENGE=0x" + hexText(challenge)}),
      forwarded("password_not_hex",
                {"CHAP_PASSWORD=0x" + std::string(34, 'z'), "CHAP_CHALLENGE=0x" + hexText(challenge)}),
  };
  cases.insert(cases.end(), passing.begin(), passing.end());
  return cases;
}

const std::vector<WireCase> replyCases = {
    replied("exactly_the_prefix", reply("Tmp-String-"), 0, "Tmp-String-\n"),
    replied("prefix_in_other_case", reply("tmp-string-0 = x"), 1, "", unprefixed),
    replied("prefix_in_capitals", reply("TMP-STRING-0 = x"), 1, "", unprefixed),
    replied("leading_blank", reply(" Tmp-String-0 = x"), 1, "", unprefixed),
    replied("leading_line_feed", reply("\nTmp-String-0 = x"), 1, "", unprefixed),
    replied("empty_reply", reply(""), 1, "", "reply refused: empty"),
    replied("ten_byte_reply", reply("Tmp-String"), 1, "", unprefixed),
    replied("prefix_later_in_reply", reply("ok\nTmp-String-0 = x"), 1, "", unprefixed),
    replied("reply_ending_in_line_feed", reply("Tmp-String-0 = x\n"), 0, "Tmp-String-0 = x\n\n"),
    replied("several_lines_whole", reply("Tmp-String-0 = a\nTmp-String-1 = b\r\nReply-Message = \"c\""), 0,
            "Tmp-String-0 = a\nTmp-String-1 = b\r\nReply-Message = \"c\"\n"),
    replied("nul_and_high_bytes_unaltered", reply(std::string("Tmp-String-0 = \"a\0b\xff\"", 21)), 0,
            std::string("Tmp-String-0 = \"a\0b\xff\"\n", 22)),
    replied("error_status_with_prefix_accepted", reply(granted, "500 Internal Server Error"), 0, granted + "\n"),
    replied("not_found_without_prefix_refused", reply("no such user", "404 Not Found"), 1, "", unprefixed),
    // The longest reply FreeRADIUS's exec module takes safely, and one byte either side of it.
    replied("reply_one_byte_under_the_bound", reply(replyOf(replyBound - 1)), 0, replyOf(replyBound - 1) + "\n"),
    replied("reply_at_the_bound", reply(replyOf(replyBound)), 0, replyOf(replyBound) + "\n"),
    replied("reply_one_byte_over_the_bound", reply(replyOf(replyBound + 1)), 1, "", tooLong(replyBound + 1)),
    // The reply's own line feed counts: only the one radbridge adds does not.
    replied("reply_at_the_bound_with_its_own_line_feed", reply(replyOf(replyBound) + "\n"), 1, "",
            tooLong(replyBound + 1)),
    replied("reply_of_one_mebibyte", reply(replyOf(1 << 20)), 1, "", tooLong(1 << 20)),
    // The prefix is checked first: a long reply without it is refused for that.
    replied("long_reply_without_the_prefix", reply("x" + replyOf(replyBound)), 1, "", unprefixed),
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(EmptyChapScreen, WireTest, testing::ValuesIn(allScreenCases()), wireCaseName);
INSTANTIATE_TEST_SUITE_P(ReplyLine, WireTest, testing::ValuesIn(replyCases), wireCaseName);

TEST(ReplyLine, ClosedStdoutEndsTheRunBySigpipe) {
  harness::Command command{.args = authArgs};
  command.stdoutMode = Stdout::closedPipe;
  const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = reply(granted)}}}, command);
  EXPECT_EQ(run.result.signal, SIGPIPE);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.requests.size(), 1U);
}

// Ignored or blocked, SIGPIPE survives exec; either way a reader that has
// gone must end the run by the signal, not leave a status 0 behind.
TEST(ReplyLine, SigpipeIgnoredOrBlockedByTheParentStillEndsTheRun) {
  for (const bool blocked : {false, true}) {
    harness::Command command{.args = authArgs};
    command.stdoutMode = Stdout::closedPipe;
    command.inheritIgnoredSigpipe = !blocked;
    command.inheritBlockedSigpipe = blocked;
    const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = reply(granted)}}}, command);
    EXPECT_EQ(run.result.signal, SIGPIPE) << (blocked ? "blocked" : "ignored") << ", status " << run.result.status
                                          << ", requests " << run.requests.size();
    EXPECT_EQ(run.result.err, "");
  }
}

TEST(ReplyLine, RefusalWritesNothingEvenWithStdoutClosed) {
  harness::Command command{.args = authArgs};
  command.stdoutMode = Stdout::closedPipe;
  const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = reply("nope")}}}, command);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.result.status, 1);
}
