// SPDX-License-Identifier: Apache-2.0
// Faults beside the forwarding table: requests as large as the kernel lets a
// RADIUS server pass, reset by the back end while they are still being
// written; environment values of every byte and of the greatest length; and
// standard output closed, not open or a full pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED

#include "harness.hpp"
#include "wire_case.hpp"

using namespace harness;

namespace {

// One argument or "NAME=value" string may be at most 128 KiB with its
// terminating NUL (MAX_ARG_STRLEN); longer ones make exec fail with E2BIG.
constexpr std::size_t maxArgString = 128 * 1024;
constexpr std::size_t maxArgument = maxArgString - 1;

const std::string okEmpty = crlf("HTTP/1.1 200 OK\nContent-Length: 0\n\n");

// Every byte value but NUL (which cannot be in an argument), cycling.
std::string everyByte(std::size_t length, unsigned offset = 0) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(1 + (i + offset) % 255);
  return bytes;
}

// The longest value the kernel passes for NAME.
std::size_t longestValue(const std::string& name) { return maxArgString - 1 - name.size() - 1; }

const std::vector<std::string> largeArgs = {everyByte(maxArgument, 0), everyByte(maxArgument, 64),
                                            everyByte(maxArgument, 128), everyByte(maxArgument, 192)};
const std::vector<std::string> largeRadreq = {"radreq", everyByte(maxArgument, 7), everyByte(maxArgument, 77),
                                              everyByte(maxArgument, 177)};
const std::string radreqPost = expectedPost(radreqBody);

std::string replyOf(std::size_t length) {
  std::string reply = "Tmp-String-0 = \"";
  reply += everyByte(length - reply.size() - 1, 3);
  reply += '"';
  return reply;
}

const std::string reply = "Tmp-String-0 = \"wonderland\"";
const std::string reset = "reading the answer failed: Connection reset by peer";
const std::string emptyChap = "CHAP response is the one an empty password gives";
// The longest reply radbridge passes on (FreeRADIUS's exec module takes no longer one safely).
const std::string longestReply = replyOf(1024);

// An empty-password CHAP pair whose challenge is as long as the environment allows.
std::vector<std::string> emptyPasswordLongChallenge() {
  const std::size_t octets = (longestValue("CHAP_CHALLENGE") - 2) / 2;
  const std::string challenge = everyByte(octets, 11);
  return {"CHAP_PASSWORD=0x2a" + hexText(md5Digest("\x2a" + challenge)), "CHAP_CHALLENGE=0x" + hexText(challenge)};
}

// An empty-password response behind a password value padded to the longest
// length: the characters between identifier and response do not count.
std::vector<std::string> emptyPasswordLongPassword() {
  const std::string challenge = "0123456789abcdef";
  const std::string response = hexText(md5Digest("\x01" + std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8)));
  const std::size_t padding = longestValue("CHAP_PASSWORD") - 2 - 2 - response.size();
  return {"CHAP_PASSWORD=0x01" + everyByte(padding, 5) + response, "CHAP_CHALLENGE=" + challenge};
}

std::vector<std::string> longest(const std::string& name, std::string (*value)(std::size_t)) {
  return {name + "=" + value(longestValue(name))};
}

std::string everyByteValue(std::size_t length) { return everyByte(length, 9); }
std::string usableProxyValue(std::size_t length) {
  const std::string url = "http://proxy.example:3128/";
  return url + std::string(length - url.size(), 'a');
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<WireCase> largeArgumentCases = {
    // 4 x 128 KiB of every byte value, escaped byte for byte.
    {.name = "arguments_128k_every_byte",
     .args = largeArgs,
     .backend = {Listen::ipv4, 7080, {{.bytes = okEmpty}}},
     .requests = {formPost(largeArgs)},
     .status = 0},
    {.name = "radreq_arguments_128k_every_byte_with_longest_reply",
     .args = largeRadreq,
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(longestReply)}}},
     .requests = {formPost(largeRadreq)},
     .status = 0,
     .out = longestReply + "\n"},
    // The whole large request read, then the answer cut by a reset.
    {.name = "large_request_reset_inside_answer_headers",
     .args = largeArgs,
     .backend = {Listen::ipv4, 7080, {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Len"), .then = Then::reset}}},
     .requests = {formPost(largeArgs)},
     .status = 1,
     .reason = reset},
    {.name = "large_request_reset_inside_answer_body",
     .args = largeRadreq,
     .backend = {Listen::ipv4,
                 7080,
                 {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 100\n\nTmp-String-0"), .then = Then::reset}}},
     .requests = {formPost(largeRadreq)},
     .status = 1,
     .reason = reset},
};

// A Content-Length far beyond any memory, with a short body: the run fails
// as for any short body, without asking for the memory first (under the
// sanitizers such a request is itself reported, on stderr).
const std::vector<WireCase> declaredLengthCases = {
    {.name = "content_length_beyond_memory_short_body",
     .args = radreqArgs,
     .backend = {Listen::ipv4,
                 7080,
                 {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 7211644586603810358\n\nTmp-String-0")}}},
     .requests = {radreqPost},
     .status = 1,
     .reason = "body ended after 12 of 7211644586603810358 bytes declared by Content-Length"},
    {.name = "content_length_of_a_terabyte_short_body",
     .args = radreqArgs,
     .backend = {Listen::ipv4,
                 7080,
                 {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Length: 1099511627776\n\nTmp-String-0"),
                   .then = Then::close}}},
     .requests = {radreqPost},
     .status = 1,
     .reason = "body ended after 12 of 1099511627776 bytes declared by Content-Length"},
};

const std::vector<WireCase> environmentCases = {
    // Not hex at all: no match, so the back end decides.
    {.name = "chap_values_every_byte_longest",
     .args = radreqArgs,
     .env = concat(longest("CHAP_PASSWORD", everyByteValue), longest("CHAP_CHALLENGE", everyByteValue)),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .requests = {radreqPost},
     .status = 0,
     .out = reply + "\n"},
    {.name = "chap_empty_password_longest_challenge",
     .args = radreqArgs,
     .env = emptyPasswordLongChallenge(),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .status = 1,
     .reason = emptyChap},
    {.name = "chap_empty_password_longest_password",
     .args = radreqArgs,
     .env = emptyPasswordLongPassword(),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .status = 1,
     .reason = emptyChap},
    // Bytes that parse as no URL are no usable proxy, even under CGI.
    {.name = "cgi_proxy_every_byte_longest",
     .args = radreqArgs,
     .env = concat(longest("HTTP_PROXY", everyByteValue), {"REQUEST_METHOD=POST"}),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .requests = {radreqPost},
     .status = 0,
     .out = reply + "\n"},
    {.name = "cgi_proxy_usable_longest",
     .args = radreqArgs,
     .env = concat(longest("HTTP_PROXY", usableProxyValue), {"REQUEST_METHOD=POST"}),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .status = 1,
     .reason = "HTTP_PROXY holds a usable proxy address under CGI"},
    {.name = "cgi_lower_case_proxy_usable_longest",
     .args = radreqArgs,
     .env = concat(longest("http_proxy", usableProxyValue), longest("REQUEST_METHOD", everyByteValue)),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .status = 1,
     .reason = "http_proxy holds a usable proxy address under CGI"},
    // A proxy setting without CGI is no concern of a loopback exchange.
    {.name = "proxy_usable_longest_without_cgi",
     .args = radreqArgs,
     .env = concat(longest("HTTP_PROXY", usableProxyValue), longest("http_proxy", usableProxyValue)),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .requests = {radreqPost},
     .status = 0,
     .out = reply + "\n"},
    {.name = "unrelated_variables_every_byte_longest",
     .args = radreqArgs,
     .env = concat(concat(longest("RADIUS_X", everyByteValue), longest("LD_NOTHING", everyByteValue)),
                   {"=nameless", "NOEQUALS", "CHAP_PASSWORD", "CHAP_CHALLENGE="}),
     .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
     .requests = {radreqPost},
     .status = 0,
     .out = reply + "\n"},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(LargeArguments, WireTest, testing::ValuesIn(largeArgumentCases), wireCaseName);
INSTANTIATE_TEST_SUITE_P(DeclaredLength, WireTest, testing::ValuesIn(declaredLengthCases), wireCaseName);
INSTANTIATE_TEST_SUITE_P(Environment, WireTest, testing::ValuesIn(environmentCases), wireCaseName);

namespace {

// A back end that reads `stopAfter` bytes of the request, then resets the
// connection with the rest still coming. Its receive buffer is kept small so
// that a large request is still being written when the reset arrives.
class ResettingBackend {
 public:
  explicit ResettingBackend(std::size_t stopAfter)
      : stopAfter_(stopAfter), listener_(listenLoopback(AF_INET, 7080, 4, 4096)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ResettingBackend() {
    thread_.join();
    close(listener_);
  }
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    while (received_.size() < stopAfter_) {
      pollfd data{fd, POLLIN, 0};
      if (poll(&data, 1, 30000) != 1) break;
      const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, stopAfter_ - received_.size()), 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
  }

  std::size_t stopAfter_;
  int listener_ = -1;
  std::string received_;
  std::thread thread_;
};

}  // namespace

namespace {

// Loopback send buffers grow to 4 MiB, more than the largest request, which
// the kernel would then take whole before any reset. Capped at 64 KiB in this
// test's own network namespace, the request is still being written when the
// back end resets the connection.
class SmallSendBuffers {
 public:
  SmallSendBuffers() {
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> min_ >> default_ >> max_;
    isSet_ = write("4096 16384 65536");
  }
  ~SmallSendBuffers() { write(min_ + " " + default_ + " " + max_); }
  bool isSet() const { return isSet_; }

 private:
  static bool write(const std::string& value) {
    std::ofstream file("/proc/sys/net/ipv4/tcp_wmem");
    file << value;
    file.close();
    return static_cast<bool>(file);
  }
  std::string min_, default_, max_;
  bool isSet_ = false;
};

}  // namespace

// A reset while the request is going out fails the run quietly with status 1:
// no SIGPIPE from writing to the reset socket, and what did arrive is the
// request's own beginning.
TEST(RequestWrite, ResetByTheBackEndFailsTheRun) {
  const SmallSendBuffers smallBuffers;
  ASSERT_TRUE(smallBuffers.isSet());
  // The whole request, as radbridge sends it when nothing cuts it short.
  const BackendRun whole = runWithBackend({Listen::ipv4, 7080, {{.bytes = okEmpty}}}, {.args = largeArgs});
  ASSERT_EQ(whole.result.status, 0);
  expectRequests(whole.requests, {formPost(largeArgs)});
  const std::string request = whole.requests.at(0);
  const std::size_t headEnd = request.find("\r\n\r\n") + 4;
  // More than the send buffer and the back end's receive buffer can hold
  // stays unsent after the last point below.
  ASSERT_GT(request.size(), headEnd + 100000 + 1000000);
  const std::pair<const char*, std::size_t> points[] = {{"before reading", 0},
                                                        {"inside the request line", 10},
                                                        {"inside the headers", headEnd - 20},
                                                        {"inside the body", headEnd + 100000}};
  for (const auto& [where, stopAfter] : points) {
    ResettingBackend backend(stopAfter);
    const Result result = runProgram({.args = largeArgs});
    const std::string received = backend.received();
    EXPECT_EQ(result.status, 1) << where;
    EXPECT_EQ(result.signal, 0) << where;
    EXPECT_FALSE(result.timedOut) << where;
    EXPECT_EQ(result.out, "") << where;
    EXPECT_EQ(result.err, "") << where;
    EXPECT_EQ(received.size(), stopAfter) << where;
    EXPECT_EQ(received, request.substr(0, received.size())) << where;
  }
}

namespace {

// radbridge writing its reply line to `stdoutFd`, which the test reads.
StartedProgram startWithStdout(int stdoutFd) {
  harness::Command command{.args = radreqArgs};
  command.stdoutMode = Stdout::given;
  command.stdoutFd = stdoutFd;
  return startProgram(command);
}

std::string readAll(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// A pipe whose buffer is already full, as when the reader has stopped reading.
// Returns what was put in it.
std::string fillPipe(int pipeFds[2]) {
  EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const int flags = fcntl(pipeFds[1], F_GETFL);
  fcntl(pipeFds[1], F_SETFL, flags | O_NONBLOCK);
  std::string filler;
  const std::string block(4096, 'f');
  for (;;) {
    const ssize_t n = write(pipeFds[1], block.data(), block.size());
    if (n <= 0) break;
    filler.append(block, 0, static_cast<std::size_t>(n));
  }
  fcntl(pipeFds[1], F_SETFL, flags);  // the writer gets a blocking pipe
  return filler;
}

// True once `pid` sits in system call `number` with `firstArgument` (the
// kernel's view of it), false if it ended or did not get there within 30
// seconds.
bool isInSystemCall(pid_t pid, const std::string& number, const std::string& firstArgument) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string seenNumber, seenArgument;
    file >> seenNumber >> seenArgument;
    if (seenNumber == number && (firstArgument.empty() || seenArgument == firstArgument)) return true;
    // Ended: looked at without reaping it, which is for the caller's wait.
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// In write(2) on descriptor 1 (x86-64 system call numbers).
bool isBlockedWritingStdout(pid_t pid) { return isInSystemCall(pid, "1", "0x1"); }
// In poll(2), waiting for the descriptor to take more.
bool isWaitingInPoll(pid_t pid) { return isInSystemCall(pid, "7", ""); }

}  // namespace

namespace {

// radbridge's reply line (`body` and a line feed) to a pipe that is full from
// the start, non-blocking or not: the run waits (`isWaiting` says where),
// and once the reader drains the pipe the line arrives whole, after what was
// in the pipe, and the run ends with status 0.
void expectReplyLineOnceFullPipeDrains(const std::string& body, bool isNonBlocking, bool (*isWaiting)(pid_t)) {
  int pipeFds[2];
  const std::string filler = fillPipe(pipeFds);
  // The flag belongs to the open pipe, so radbridge's stdout shares it.
  if (isNonBlocking) fcntl(pipeFds[1], F_SETFL, fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
  ScriptedBackend backend({Listen::ipv4, 7080, {{.bytes = ok(body)}}});
  const StartedProgram run = startWithStdout(pipeFds[1]);
  close(pipeFds[1]);
  EXPECT_TRUE(isWaiting(run.pid)) << "reply of " << body.size() << " bytes";
  const std::string out = readAll(pipeFds[0]);
  close(pipeFds[0]);
  const Result result = waitForProgram(run);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(out.size(), filler.size() + body.size() + 1);
  EXPECT_TRUE(out == filler + body + "\n") << "the reply line came out cut, changed or in pieces out of order";
  expectRequests(backend.stop(), {radreqPost});
}

}  // namespace

// A reader that stopped reading holds the run in write(2) (the RADIUS
// server's exec timeout governs it, as for a silent back end) until it drains
// the pipe.
TEST(Stdout, FullPipeHoldsTheReplyUntilTheReaderDrains) {
  for (const std::string* body : {&reply, &longestReply})
    expectReplyLineOnceFullPipeDrains(*body, false, isBlockedWritingStdout);
}

// A non-blocking stdout that fills up is waited on with poll(2), not given up on.
TEST(Stdout, NonBlockingFullPipeIsWaitedOn) {
  for (const std::string* body : {&reply, &longestReply}) expectReplyLineOnceFullPipeDrains(*body, true, isWaitingInPoll);
}

// A reader that goes away while radbridge waits on the full pipe ends the
// run by SIGPIPE, as when the pipe was closed from the start.
TEST(Stdout, FullPipeWhoseReaderGoesEndsBySigpipe) {
  int pipeFds[2];
  fillPipe(pipeFds);
  ScriptedBackend backend({Listen::ipv4, 7080, {{.bytes = ok(longestReply)}}});
  const StartedProgram run = startWithStdout(pipeFds[1]);
  close(pipeFds[1]);
  EXPECT_TRUE(isBlockedWritingStdout(run.pid));
  close(pipeFds[0]);
  const Result result = waitForProgram(run);
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.err, "");
}

// A reply line that cannot be written is a failure, never a grant: standard
// output full, or not open at all (the connection, which may have taken
// descriptor 1, is closed before the line is written, so the write fails
// rather than going down the socket).
TEST(Stdout, UnwritableReplyLineEndsWithStatusOne) {
  for (const Stdout mode : {Stdout::devFull, Stdout::notOpen}) {
    harness::Command command{.args = radreqArgs};
    command.stdoutMode = mode;
    const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = ok(reply)}}}, command);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.result.status, 1) << (mode == Stdout::devFull ? "/dev/full" : "not open");
    EXPECT_EQ(run.result.err, "");
    expectRequests(run.requests, {radreqPost});
  }
}
