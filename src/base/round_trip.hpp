// SPDX-License-Identifier: Apache-2.0
#pragma once

// One request and the answer to it, over a connected stream: the plain
// socket, or a TLS stream on the rare path. Templates over the stream, so
// both run the same code.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <variant>

#include "base/answer.hpp"
#include "base/report.hpp"
#include "base/target.hpp"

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

// At most this many requests in one chain: the first and up to 9 more.
inline constexpr int maxRequests = 10;

// The request's status line and header block, as they go out. The header
// set and its order are fixed, so the head is written as bytes instead of
// being built in Beast's field container. Only a POST carries the form
// (Content-Length and Content-Type are about it).
std::string requestHead(const RequestTarget& target, bool isPost, std::size_t formSize);

bool isRedirectStatus(unsigned status);

template <class Stream>
RoundTripResult roundTrip(Stream& stream, const RequestTarget& target, bool isPost, const std::string& form,
                          BodyUse use) {
  const std::string head = requestHead(target, isPost, form.size());
  const std::size_t bodySize = isPost ? form.size() : 0;
  trace::request(head, bodySize);
  // Head and form in one write, as one send.
  const std::array<boost::asio::const_buffer, 2> request{boost::asio::buffer(head),
                                                         boost::asio::buffer(form.data(), bodySize)};
  boost::system::error_code ec;
  boost::asio::write(stream, request, ec);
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
