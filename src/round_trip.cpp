// SPDX-License-Identifier: Apache-2.0
#include "round_trip.hpp"

namespace {

constexpr std::string_view userAgent = "radbridge/" RADBRIDGE_VERSION;

}  // namespace

// Builds an HTTP/1.1 request (the 11). For a GET, form is ignored and no body headers are set.
http::request<http::string_body> makeRequest(const RequestTarget& target, bool isPost, const std::string& form) {
  http::request<http::string_body> request(isPost ? http::verb::post : http::verb::get, target.originForm, 11);
  request.set(http::field::host, target.hostHeader);
  request.set(http::field::user_agent, userAgent);
  if (isPost) {
    // Taken from the same string as the body, so an empty form still sends a length of 0.
    request.set(http::field::content_length, std::to_string(form.size()));
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = form;
  }
  request.set(http::field::accept_encoding, "gzip");
  return request;
}

// Other 3xx codes, such as 304, do not count.
bool isRedirectStatus(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
