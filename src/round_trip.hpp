// SPDX-License-Identifier: Apache-2.0
#pragma once

// One request and the answer to it, over a connected stream: the plain
// socket, or a TLS stream on the rare path. Templates over the stream, so
// both run the same code.

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string>
#include <variant>

#include "answer.hpp"
#include "failure.hpp"
#include "target.hpp"
#include "trace.hpp"

// The answer that ends a request chain, with its body as read (empty when
// the body was discarded).
struct FinalAnswer {
  std::string body;
};

// A redirect that is to be followed: its status decides the next method.
struct RedirectAnswer {
  unsigned status = 0;
  std::string location;
};

using RoundTripResult = std::variant<FinalAnswer, RedirectAnswer>;

// At most this many requests in one chain: the first and up to 9 follow-ups.
inline constexpr int maxRequests = 10;

// The request as it goes out: headers inserted in their order on the wire,
// nothing else ever sent. Only a POST carries the form.
http::request<http::string_body> makeRequest(const RequestTarget& target, bool isPost, const std::string& form);

bool isRedirectStatus(unsigned status);

template <class Stream>
RoundTripResult roundTrip(Stream& stream, const RequestTarget& target, bool isPost, const std::string& form,
                          BodyUse use) {
  auto request = makeRequest(target, isPost, form);
  trace::request(request);
  boost::system::error_code ec;
  http::write(stream, request, ec);
  if (ec) failRun("request could not be sent: " + ec.message());

  boost::beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;
  readAnswerHeader(stream, buffer, parser, use);

  const unsigned status = parser->status();
  if (isRedirectStatus(status)) {
    if (!parser->location().empty()) return RedirectAnswer{status, parser->location()};
    // Without a Location, 301-303 cannot be followed; 307 and 308 are final.
    if (status < 307) failRun("Location missing on a " + std::to_string(status) + " answer");
  }

  readAnswerBody(stream, buffer, *parser);
  return FinalAnswer{std::move(parser->body())};
}
