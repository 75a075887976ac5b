// SPDX-License-Identifier: Apache-2.0
#pragma once

// The plain-HTTP path's socket: blocking, read and written by Beast directly.
// A run is one exchange, so it needs no reactor; asio's sockets would set up
// epoll, an eventfd and a timerfd and take several system calls per step.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Whether a connection must reach the back end itself (the first request of
// an event) or may reach whatever the back end redirected to.
enum class PeerCheck { none, backendOwner };

class PlainSocket {
 public:
  // Connects to each endpoint in turn until one accepts. Each address gets
  // an even share of what is left of the limit (at least a couple of
  // seconds), so one that drops SYNs cannot use it all up. With
  // PeerCheck::backendOwner, a connection that someone else holds counts as
  // no back end there: nothing is sent on it and the next address is tried.
  // On failure, `failures` says what became of each attempt.
  bool connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
               std::chrono::steady_clock::time_point deadline, PeerCheck check, std::string& failures);

  int family() const { return family_; }

  // Hands the connected descriptor over (to a TLS stream); the socket is then empty.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  PlainSocket() = default;
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;
  ~PlainSocket();

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return transfer(buffers, ec, Direction::read);
  }

  // Never raises SIGPIPE: a back end that went away is a failed exchange.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return transfer(buffers, ec, Direction::write);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    return sizeOrThrow(read_some(buffers, ec), ec);
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    return sizeOrThrow(write_some(buffers, ec), ec);
  }

 private:
  static constexpr int maxVectors = 16;

  enum class Direction { read, write };

  // One recvmsg or sendmsg over the sequence's first buffers. An empty
  // sequence moves nothing and succeeds, as with asio.
  template <class BufferSequence>
  std::size_t transfer(const BufferSequence& buffers, boost::system::error_code& ec, Direction direction) {
    iovec vectors[maxVectors];
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < maxVectors; ++it) {
      const auto buffer = boost::asio::buffer(*it);
      if (buffer.size() == 0) continue;
      vectors[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
      vectors[count].iov_len = buffer.size();
      ++count;
    }
    ec = {};
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    const ssize_t result =
        direction == Direction::read ? recvmsg(fd_, &message, 0) : sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (result < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (result == 0 && direction == Direction::read) ec = boost::asio::error::eof;
    return static_cast<std::size_t>(result);
  }

  static std::size_t sizeOrThrow(std::size_t size, const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return size;
  }

  int fd_ = -1;
  int family_ = AF_UNSPEC;
};

// Connects `socket` or ends the run, naming every address tried.
void connectPlainSocket(PlainSocket& socket, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                        std::chrono::steady_clock::time_point deadline, PeerCheck check);
