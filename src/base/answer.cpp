// SPDX-License-Identifier: Apache-2.0
#include "base/answer.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace {

// Input handed to zlib at once, and output room offered per inflate call
// while keeping: both within uInt, whatever the piece sizes.
constexpr std::size_t maxStep = std::size_t{1} << 30;
constexpr std::size_t minRoom = 16384;
// Output room for bytes that are dropped: reused for every call.
constexpr std::size_t scratchSize = 65536;
// What is kept of texts that only the trace shows.
constexpr std::size_t traceTextLimit = 256;

// asio's ssl::error::stream_truncated, told by its category's name: the
// asio TLS headers would bring OpenSSL into radbridge, which has no TLS.
bool isTLSTruncation(const boost::system::error_code& ec) {
  return std::string_view(ec.category().name()) == "asio.ssl.stream" && ec.value() == tlsStreamTruncated;
}

bool isGzipCoding(std::string_view contentEncoding) { return boost::beast::iequals(contentEncoding, "gzip"); }

}  // namespace

GzipDecoder::~GzipDecoder() {
  if (started_) inflateEnd(&stream_);
}

// Deflate data expands about fourfold on average; more room comes as needed.
int GzipDecoder::inflateInto(std::string& out) {
  const std::size_t room = std::clamp<std::size_t>(4 * std::size_t{stream_.avail_in}, minRoom, maxStep);
  const std::size_t used = out.size();
  out.resize(used + room);
  stream_.next_out = reinterpret_cast<unsigned char*>(out.data() + used);
  stream_.avail_out = static_cast<uInt>(room);
  const int status = inflate(&stream_, Z_NO_FLUSH);
  out.resize(used + room - stream_.avail_out);
  produced_ += room - stream_.avail_out;
  return status;
}

int GzipDecoder::inflateDropped() {
  if (!scratch_) scratch_ = std::make_unique<unsigned char[]>(scratchSize);
  stream_.next_out = scratch_.get();
  stream_.avail_out = static_cast<uInt>(scratchSize);
  const int status = inflate(&stream_, Z_NO_FLUSH);
  produced_ += scratchSize - stream_.avail_out;
  return status;
}

bool GzipDecoder::decode(const unsigned char* data, std::size_t size, std::string* out) {
  while (size > 0) {
    if (!insideMember_) {
      // 16 + MAX_WBITS: gzip wrapper only, no raw or zlib streams.
      const int status = started_ ? inflateReset(&stream_) : inflateInit2(&stream_, 16 + MAX_WBITS);
      if (status != Z_OK) return false;
      started_ = true;
      insideMember_ = true;
    }
    const auto chunk = static_cast<uInt>(std::min(size, maxStep));
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = chunk;
    int status = Z_OK;
    do {
      status = out ? inflateInto(*out) : inflateDropped();
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
    } while (status == Z_OK && (stream_.avail_in > 0 || stream_.avail_out == 0));
    if (status == Z_STREAM_END) insideMember_ = false;
    const std::size_t consumed = chunk - stream_.avail_in;
    if (consumed == 0 && status != Z_STREAM_END) return false;
    data += consumed;
    size -= consumed;
  }
  return true;
}

AnswerParser::AnswerParser(BodyUse use, std::uint32_t headerBudget) : use_(use) {
  header_limit(headerBudget);
  // Beast's defaults would refuse bodies over 8 MiB; no limit is wanted, but
  // boost::none trips a comparison bug in Beast 1.74 (a Content-Length
  // compares greater than none), so the largest value stands for none.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void AnswerParser::on_response_impl(int code, string_view reason, int, error_code& ec) {
  ec = {};
  status_ = static_cast<unsigned>(code);
  reason_.assign(reason.substr(0, traceTextLimit));
}

void AnswerParser::on_field_impl(http::field name, string_view, string_view value, error_code& ec) {
  ec = {};
  // Trailer fields of a chunked body come here too; nothing there is used.
  if (is_header_done()) return;
  if (name == http::field::location && !sawLocation_) {
    sawLocation_ = true;
    location_.assign(value);
  } else if (name == http::field::content_encoding && !sawCoding_) {
    sawCoding_ = true;
    isGzip_ = isGzipCoding(value);
    contentEncoding_.assign(value.substr(0, traceTextLimit));
  }
}

void AnswerParser::on_header_impl(error_code& ec) { ec = {}; }

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) {
  ec = {};
  if (use_ != BodyUse::keep || isGzip_ || !contentLength) return;
  // A declared length is only a hint: up to 1 GiB is reserved at once and a
  // larger body grows as its bytes come, so a Content-Length that lies never
  // asks for memory the answer does not back with data. One byte more leaves
  // room for the reply line's final line feed.
  constexpr std::uint64_t reserveLimit = std::uint64_t{1} << 30;
  if (*contentLength < reserveLimit) {
    try {
      body_.reserve(*contentLength + 1);
    } catch (const std::bad_alloc&) {
    }
  }
}

void AnswerParser::take(string_view data) {
  received_ += data.size();
  std::string* const out = use_ == BodyUse::keep ? &body_ : nullptr;
  if (isGzip_) {
    if (!gzip_.decode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out)) {
      failRun("gzip data corrupt");
    }
  } else if (out) {
    out->append(data);
  }
}

std::size_t AnswerParser::on_body_impl(string_view data, error_code& ec) {
  ec = {};
  take(data);
  return data.size();
}

void AnswerParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  ec = {};
  take(data);
  return data.size();
}

void AnswerParser::on_finish_impl(error_code& ec) {
  ec = {};
  if (isGzip_ && !gzip_.isComplete()) failRun("gzip data ended inside a member");
}

void traceAnswerHead(const AnswerParser& parser, std::size_t headerSize, std::uint32_t headerBudget) {
  const std::size_t budgetLeft = headerSize > headerBudget ? 0 : headerBudget - headerSize;
  trace::answerHead(parser.status(), parser.reason(), headerSize, budgetLeft, parser.chunked(), parser.content_length(),
                    parser.is_done(), parser.contentEncoding(), parser.isGzip(), parser.location());
}

void failHeaderBudget() { failRun("header block over the " + std::to_string(answerHeaderLimit) + "-byte budget"); }

void failAnswerRead(const AnswerParser& parser, const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) failHeaderBudget();
  if (ec == http::error::end_of_stream) failRun("connection closed before the status line");
  const bool isParseError = ec.category() == make_error_code(http::error::bad_version).category();
  if (!parser.is_header_done()) {
    if (ec == http::error::partial_message) failRun("connection closed inside the header");
    if (isParseError) failRun("malformed header: " + ec.message());
  } else if (ec == http::error::partial_message) {
    const auto declared = parser.content_length();
    if (declared && !parser.chunked()) {
      const std::uint64_t got = *declared - parser.content_length_remaining().value_or(0);
      failRun("body ended after " + std::to_string(got) + " of " + std::to_string(*declared) +
              " bytes declared by Content-Length");
    }
    failRun("connection closed inside the chunked body");
  } else if (isParseError) {
    failRun("malformed chunked body: " + ec.message());
  }
  // Without close_notify a TLS peer's close cannot be told from a cut: a
  // body read until the close may be short.
  if (isTLSTruncation(ec)) {
    failRun("TLS connection closed without close_notify: the answer may be cut short");
  }
  failRun("reading the answer failed: " + ec.message());
}
