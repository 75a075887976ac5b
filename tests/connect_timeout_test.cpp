// SPDX-License-Identifier: Apache-2.0
// The connect limits, which take their full time: a connection that is never
// accepted fails the run after 30 seconds, for the first request and for a
// redirect alike, and a TLS handshake that never ends fails after 10. A CTest
// entry of their own keeps the rest of the suite quick.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "wire_case.hpp"

using namespace harness;
using namespace std::chrono_literals;

namespace {

// A listener on loopback (127.0.0.1, or ::1) whose accept queue is full and
// never drained: the kernel drops every further SYN, so a connect neither
// succeeds nor fails.
struct FullListener {
  int listener = -1;
  std::vector<int> fillers;

  explicit FullListener(unsigned short port, int family = AF_INET) {
    listener = listenLoopback(family, port, 0);
    const LoopbackAddress address = loopbackAddress(family, port);
    // Connect until one attempt hangs: the queue is then full.
    for (int i = 0; i < 16; ++i) {
      const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers.push_back(fd);
      connect(fd, address.get(), address.size);
      pollfd wait{fd, POLLOUT, 0};
      if (poll(&wait, 1, 500) == 0) return;
    }
    ADD_FAILURE() << "the accept queue never filled";
  }

  ~FullListener() {
    for (const int fd : fillers) close(fd);
    close(listener);
  }
};

void expectFailureAfter(const Result& result, std::chrono::seconds limit) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_GE(result.elapsed, limit - 1s);
  EXPECT_LE(result.elapsed, limit + 5s);
}

}  // namespace

TEST(ConnectLimit, NeverAcceptedFailsAfterThirtySeconds) {
  // Both loopback addresses drop SYNs: the limit is shared between them.
  const FullListener backend(7080);
  const FullListener backend6(7080, AF_INET6);
  const Result result = runProgram({.args = radreqArgs, .stdoutMode = Stdout::pipe, .limit = 90s});
  expectFailureAfter(result, 30s);
}

TEST(ConnectLimit, NeverAcceptedRedirectFailsAfterThirtySeconds) {
  const FullListener elsewhere(7081);
  const BackendRun run = runWithBackend(
      {Listen::ipv4, 7080, {{.bytes = crlf("HTTP/1.1 307 Temporary Redirect\nLocation: http://127.0.0.1:7081/\n\n")}}},
      {.args = radreqArgs, .stdoutMode = Stdout::pipe, .limit = 90s});
  expectFailureAfter(run.result, 30s);
  ASSERT_EQ(run.requests.size(), 1U);
  EXPECT_EQ(run.requests[0], expectedPost(radreqBody));
}

// The limit is shared between the loopback addresses: with 127.0.0.1
// dropping SYNs, ::1 still gets its turn within the 30 seconds.
TEST(ConnectLimit, DroppedSynOnIPv4LeavesTimeForIPv6) {
  const FullListener dropping(7080);
  const std::string reply = "Tmp-String-0 = \"x\"";
  const BackendRun run = runWithBackend({Listen::ipv6, 7080, {{.bytes = ok(reply)}}},
                                        {.args = radreqArgs, .stdoutMode = Stdout::pipe, .limit = 90s});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.out, reply + "\n");
  EXPECT_LE(run.result.elapsed, 30s);
  ASSERT_EQ(run.requests.size(), 1U) << "::1 was never tried";
  EXPECT_EQ(run.requests[0], expectedPost(radreqBody));
}

// The TCP connection is made but the server never answers the ClientHello.
TEST(ConnectLimit, StalledTlsHandshakeFailsAfterTenSeconds) {
  ScriptedBackend silent({Listen::both, 7443, {{"", Then::hold, false}}});
  const BackendRun run = runWithBackend(
      {Listen::ipv4,
       7080,
       {{.bytes = crlf("HTTP/1.1 302 Found\nLocation: https://localhost:7443/\nContent-Length: 0\n\n")}}},
      {.args = radreqArgs, .stdoutMode = Stdout::pipe, .limit = 90s});
  const auto silentLog = silent.stop();
  expectFailureAfter(run.result, 10s);
  ASSERT_EQ(run.requests.size(), 1U);
  EXPECT_EQ(silentLog.size(), 1U) << "the TLS target was never reached";
}

// Stopped and continued while connecting (a debugger, Ctrl-Z): the attempt
// goes on within its share of the limit. 127.0.0.1 drops SYNs until the
// run has been stopped and continued, then accepts; ::1 has no listener, so
// a run that gave the address up would fail.
TEST(ConnectLimit, StopAndContinueDuringConnectGoesOn) {
  const std::string reply = "Tmp-String-0 = \"x\"";
  std::optional<FullListener> dropping(std::in_place, 7080);
  const StartedProgram started = startProgram({.args = radreqArgs, .stdoutMode = Stdout::pipe, .limit = 90s});
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(kill(started.pid, SIGSTOP), 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(kill(started.pid, SIGCONT), 0);
  dropping.reset();
  ScriptedBackend backend({Listen::ipv4, 7080, {{.bytes = ok(reply)}}});
  const Result result = waitForProgram(started);
  const auto requests = backend.stop();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, reply + "\n");
  EXPECT_LE(result.elapsed, 15s) << "within 127.0.0.1's share";
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0], expectedPost(radreqBody));
}
