// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading one answer of the back end: informational answers skipped, a header
// size budget shared by all of them, and the body decoded as it arrives, then
// kept or dropped. Templates over the stream, so a memory stream can drive the
// same code. Every failure ends the run through failRun, naming its reason.

#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"

namespace http = boost::beast::http;

// Status line and headers of all the answers to one request, together.
inline constexpr std::uint32_t answerHeaderLimit = 10485760;

// What becomes of the final answer's body. Only the radreq reply is used;
// every other body is still read to its end, its framing and gzip data
// checked, but dropped as it arrives so memory does not follow its size.
enum class BodyUse { keep, discard };

// Decodes gzip data. Members may follow one another; the state lives across
// calls so data can come in pieces of any size.
class GzipDecoder {
 public:
  GzipDecoder() = default;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder();

  // Appends the decoded bytes to `out`, or drops them when `out` is null.
  // False on corrupt data.
  bool decode(const unsigned char* data, std::size_t size, std::string* out);
  // False when the data stopped inside a member.
  bool isComplete() const { return !insideMember_; }
  // Decoded bytes so far, kept or dropped.
  std::uint64_t produced() const { return produced_; }

 private:
  int inflateInto(std::string& out);
  int inflateDropped();

  z_stream stream_{};
  bool started_ = false;
  bool insideMember_ = false;
  std::uint64_t produced_ = 0;
  std::unique_ptr<unsigned char[]> scratch_;  // output room for dropped bytes
};

// One answer, status line to end of body. Beast's basic_parser does the
// framing; of the header only what the program uses is kept (the status, the
// first Location, whether the coding is gzip), so no field table limits a
// field's size: only the header budget does.
class AnswerParser final : public http::basic_parser<false> {
 public:
  // `headerBudget`: what the earlier answers to this request left of the
  // header budget.
  AnswerParser(BodyUse use, std::uint32_t headerBudget);

  unsigned status() const { return status_; }
  // The first Location field's value; empty when there is none or it is empty.
  const std::string& location() const { return location_; }
  // The first Content-Encoding field names gzip.
  bool isGzip() const { return isGzip_; }
  // The body, decoded; always empty when it is discarded.
  std::string& body() { return body_; }
  // For the trace: the reason phrase and the first Content-Encoding value
  // (both cut at 256 bytes), and the body's bytes as received and decoded.
  const std::string& reason() const { return reason_; }
  const std::string& contentEncoding() const { return contentEncoding_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t decoded() const { return isGzip_ ? gzip_.produced() : received_; }
  BodyUse use() const { return use_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view data, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  void take(string_view data);

  BodyUse use_;
  unsigned status_ = 0;
  bool sawLocation_ = false;
  bool sawCoding_ = false;
  bool isGzip_ = false;
  std::string location_;
  std::string reason_;
  std::string contentEncoding_;
  std::uint64_t received_ = 0;
  std::string body_;
  GzipDecoder gzip_;
};

// An interim answer, skipped on the way to the final one: 1xx, except 101,
// which ends the exchange (with an empty body).
inline bool isInterimStatus(unsigned status) { return status >= 100 && status < 200 && status != 101; }

void traceAnswerHead(const AnswerParser& parser, std::size_t headerSize, std::uint32_t headerBudget);

// The value of asio's ssl::error::stream_truncated (checked where TLS is used).
inline constexpr int tlsStreamTruncated = 1;

// Ends the run for an error Beast reported while reading into `parser`.
[[noreturn]] void failAnswerRead(const AnswerParser& parser, const boost::system::error_code& ec);
[[noreturn]] void failHeaderBudget();

// Reads up to the header of the final answer, skipping 1xx (but 101); then
// `parser` holds the final answer with its header read. Ends the run when
// the connection breaks first, a header is malformed or the headers outgrow
// the budget.
template <class Stream>
void readAnswerHeader(Stream& stream, boost::beast::flat_buffer& buffer, std::optional<AnswerParser>& parser,
                      BodyUse use) {
  std::uint32_t headerBudget = answerHeaderLimit;
  for (;;) {
    parser.emplace(use, headerBudget);
    boost::system::error_code ec;
    const std::size_t headerSize = http::read_header(stream, buffer, *parser, ec);
    if (ec) failAnswerRead(*parser, ec);
    traceAnswerHead(*parser, headerSize, headerBudget);
    // Beast holds the status line and the fields to the limit each on their
    // own, so the whole header can pass it by up to a status line.
    if (headerSize > headerBudget) failHeaderBudget();
    if (!isInterimStatus(parser->status())) return;
    headerBudget -= static_cast<std::uint32_t>(headerSize);
    if (headerBudget == 0) failHeaderBudget();
  }
}

// Reads the rest of the answer whose header `parser` holds: by Content-Length,
// chunked framing or until the peer closes. Returns only once the body is
// whole and its coding checked.
template <class Stream>
void readAnswerBody(Stream& stream, boost::beast::flat_buffer& buffer, AnswerParser& parser) {
  boost::system::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) failAnswerRead(parser, ec);
  if (!parser.is_done()) failRun("answer ended before its body did");
  trace::body(parser.received(), parser.decoded(), parser.isGzip(), parser.use() == BodyUse::keep);
}
