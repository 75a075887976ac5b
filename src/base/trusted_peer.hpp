// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whether a connection to the back end's address reached the back end: the
// socket at the other end must be root's or the named back-end user's
// (backend_user.hpp). Anyone else is no back end, and gets no byte.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

struct PeerVerdict {
  bool isTrusted = false;
  std::string why;  // when not trusted, as the failure names the address
};

PeerVerdict judgeBackendPeer(int fd, const boost::asio::ip::tcp::endpoint& endpoint,
                             std::chrono::steady_clock::time_point until);
