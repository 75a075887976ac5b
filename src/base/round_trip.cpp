// SPDX-License-Identifier: Apache-2.0
#include "base/round_trip.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::string_view userAgent = "radbridge/" RADBRIDGE_VERSION;

}  // namespace

std::string requestHead(const RequestTarget& target, bool isPost, std::size_t formSize) {
  // The Host value is the only one that varies in length (a redirect's
  // authority, which holds no blanks to trim); a value past what an HTTP
  // field may hold fails the run the way Beast's fields did.
  if (target.hostHeader.size() + 2 > std::numeric_limits<std::uint16_t>::max()) {
    throw std::length_error("field value too large");
  }
  std::string head;
  head.reserve(192 + target.originForm.size() + target.hostHeader.size());
  head.append(isPost ? "POST " : "GET ").append(target.originForm).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(target.hostHeader).append("\r\n");
  head.append("User-Agent: ").append(userAgent).append("\r\n");
  if (isPost) {
    head.append("Content-Length: ").append(std::to_string(formSize)).append("\r\n");
    head.append("Content-Type: application/x-www-form-urlencoded\r\n");
  }
  head.append("Accept-Encoding: gzip\r\n\r\n");
  return head;
}

bool isRedirectStatus(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
