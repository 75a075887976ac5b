// SPDX-License-Identifier: Apache-2.0
#include "base/plain_socket.hpp"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/clock.hpp"
#include "base/report.hpp"
#include "base/text.hpp"
#include "base/trusted_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The least a further address is given, when the limit is shared out.
constexpr auto minimumShare = std::chrono::seconds(2);

timeval toTimeval(Clock::duration duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1;
  return value;
}

// Stopped and continued (a debugger, Ctrl-Z), a connect under SO_SNDTIMEO
// returns EINTR while the handshake goes on in the kernel: it is waited for
// until `until`, as if nothing had happened. 0 once connected; otherwise -1
// with errno, EINPROGRESS when the time ran out.
int awaitConnect(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steadyNow()).count();
    if (left <= 0) {
      errno = EINPROGRESS;
      return -1;
    }
    pollfd wait{fd, POLLOUT, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
  }
}

}  // namespace

PlainSocket::~PlainSocket() {
  if (fd_ >= 0) close(fd_);
}

// A blocking connect() gives up after SO_SNDTIMEO (with EINPROGRESS); the
// limit is cleared once connected, since the exchange itself has none.
bool PlainSocket::connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, Clock::time_point deadline,
                          PeerCheck check, std::string& failures) {
  // An address is written out only once its attempt has failed: a run that
  // connects at once never formats one (inet_ntop goes through sprintf).
  const auto noteFailure = [&failures](const boost::asio::ip::tcp::endpoint& endpoint, const std::string& what) {
    if (!failures.empty()) failures += ", ";
    failures += endpointText(endpoint) + " (" + what + ")";
  };
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& endpoint = endpoints[i];
    const auto start = steadyNow();
    const auto remaining = deadline - start;
    if (remaining <= Clock::duration::zero()) break;
    const std::size_t addressesLeft = endpoints.size() - i;
    auto share = remaining / static_cast<int>(addressesLeft);
    if (share < minimumShare) share = std::min<Clock::duration>(minimumShare, remaining);

    const int fd = socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      // Taken before the trace's output can change it.
      const int error = errno;
      trace::connectAttempt(endpoint, trace::ConnectResult::failed, error, start);
      noteFailure(endpoint, std::string("no socket: ") + std::strerror(error));
      continue;
    }
    const timeval limit = toTimeval(share);
    int status = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (status == 0) status = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (status != 0 && errno == EINTR) status = awaitConnect(fd, start + share);
    if (status == 0) {
      const timeval none{};
      if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) == 0) {
        trace::connectAttempt(endpoint, trace::ConnectResult::connected, 0, start);
        if (check == PeerCheck::backendOwner) {
          const PeerVerdict verdict = judgeBackendPeer(fd, endpoint, start + share);
          if (!verdict.isTrusted) {
            close(fd);
            noteFailure(endpoint, verdict.why);
            continue;
          }
        }
        fd_ = fd;
        family_ = endpoint.protocol().family();
        return true;
      }
    }
    const int error = errno;
    close(fd);
    const bool timedOut = error == EINPROGRESS || error == EAGAIN;
    trace::connectAttempt(endpoint, timedOut ? trace::ConnectResult::timedOut : trace::ConnectResult::failed, error,
                          start);
    if (timedOut) {
      noteFailure(endpoint, "timed out after " + secondsText(steadyNow() - start, 1));
    } else {
      noteFailure(endpoint, std::strerror(error));
    }
  }
  return false;
}

void connectPlainSocket(PlainSocket& socket, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                        Clock::time_point deadline, PeerCheck check) {
  std::string failures;
  if (!socket.connect(endpoints, deadline, check, failures)) failRun("no connection: " + failures);
}
