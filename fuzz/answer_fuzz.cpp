// SPDX-License-Identifier: Apache-2.0
// The whole answer reader, fed from memory as a back end would send it:
// status line, 1xx answers, headers, Content-Length, chunked, read-to-close
// and gzip, with the bytes arriving in pieces whose sizes the input also
// chooses, so every parser and inflater boundary gets crossed somewhere.
//
// Input: byte 0 = number of piece-size bytes that follow (mod 16; 0 = all at
// once), then those bytes, then the stream itself. The stream ends with EOF.
// Each input is read twice, the body kept and the body discarded: both must
// come to the same outcome, and failRun (which throws here) must name a
// reason.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/answer.hpp"
#include "check.hpp"
#include "run_failure.hpp"

namespace {

class PieceStream {
 public:
  PieceStream(std::string_view data, std::string_view sizes) : rest_(data), sizes_(sizes) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t piece = rest_.size();
    if (!sizes_.empty()) {
      const auto b = static_cast<unsigned char>(sizes_[next_++ % sizes_.size()]);
      // Small pieces mostly; a set high bit gives a larger one.
      piece = (b & 0x80) ? static_cast<std::size_t>(b & 0x7F) * 97 + 1 : static_cast<std::size_t>(b) + 1;
    }
    piece = std::min(piece, rest_.size());
    const std::size_t copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), piece));
    rest_.remove_prefix(copied);
    return copied;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
  std::string_view sizes_;
  std::size_t next_ = 0;
};

struct Outcome {
  bool failed = false;
  std::string reason;  // when failed
  unsigned status = 0;
  std::string location;
  bool isGzip = false;
  bool isChunked = false;
  boost::optional<std::uint64_t> declared;
  std::string body;
};

Outcome readAnswer(std::string_view stream, std::string_view sizes, BodyUse use) {
  Outcome outcome;
  PieceStream piece(stream, sizes);
  boost::beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;
  try {
    readAnswerHeader(piece, buffer, parser, use);
    check(parser && parser->is_header_done());
    outcome.status = parser->status();
    check(!isInterimStatus(outcome.status));
    outcome.location = parser->location();
    outcome.isGzip = parser->isGzip();
    outcome.isChunked = parser->chunked();
    outcome.declared = parser->content_length();
    readAnswerBody(piece, buffer, *parser);
    check(parser->is_done());
    outcome.body = std::move(parser->body());
  } catch (const RunFailure& failure) {
    outcome.failed = true;
    outcome.reason = failure.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t sizeBytes = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view sizes = input.substr(1, sizeBytes);
  const std::string_view stream = input.substr(1 + sizeBytes);

  const Outcome kept = readAnswer(stream, sizes, BodyUse::keep);
  const Outcome dropped = readAnswer(stream, sizes, BodyUse::discard);

  // Discarding changes what is held, never what is accepted.
  check(kept.failed == dropped.failed);
  check(kept.reason == dropped.reason);
  check(dropped.body.empty());
  if (kept.failed) {
    check(!kept.reason.empty());
    return 0;
  }
  check(kept.status == dropped.status);
  check(kept.location == dropped.location);
  if (!kept.isGzip) {
    // Without gzip the body is at most what came in, and exactly the
    // declared length when there is one.
    check(kept.body.size() <= stream.size());
    // (1xx, 204 and 304 answers have no body, whatever they declare.)
    const bool mayHaveBody = kept.status >= 200 && kept.status != 204 && kept.status != 304;
    if (kept.declared && !kept.isChunked && mayHaveBody) check(kept.body.size() == *kept.declared);
  }
  return 0;
}
