/*
 * Opens a TCP connection by trying a list of endpoints in order under one shared deadline. Each
 * attempt gets only the time still left, set as the socket's send timeout. The first success
 * leaves its descriptor in fd_, which the destructor closes.
 */
#include "plain_socket.hpp"

#include <sys/time.h>
#include <unistd.h>

namespace {

// 1.5 seconds gives 1500000 microseconds, so tv_sec 1 and tv_usec 500000.
timeval toTimeval(std::chrono::steady_clock::duration duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return value;
}

}  // namespace

PlainSocket::~PlainSocket() {
  if (fd_ >= 0) close(fd_);
}

// A blocking connect() gives up after SO_SNDTIMEO (with EINPROGRESS); the
// limit is cleared once connected, since the exchange itself has none.
bool PlainSocket::connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                          std::chrono::steady_clock::time_point deadline) {
  for (const auto& endpoint : endpoints) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) return false;
    const int fd = socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) continue;
    timeval limit = toTimeval(remaining);
    // A zero timeval would mean no timeout at all, so a remainder below one microsecond is raised
    // to one.
    if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
    int status = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (status == 0) {
      status = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    }
    if (status == 0) {
      const timeval none{};
      if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) == 0) {
        fd_ = fd;
        return true;
      }
    }
    // Worked out before close(), which may change errno. A timeout has used up the shared
    // deadline, so no later endpoint is tried.
    const bool timedOut = status != 0 && (errno == EINPROGRESS || errno == EAGAIN);
    close(fd);
    if (timedOut) return false;
  }
  return false;
}
