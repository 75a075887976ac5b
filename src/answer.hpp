#pragma once

// Reading one answer of the back end: informational answers skipped, a header
// size budget shared by all of them, and the body decoded as it arrives.
// Templates over the stream, so a memory stream can drive the same code.

#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace http = boost::beast::http;

// What becomes of the final answer's body: kept for the reply, or checked
// to its end and dropped as it arrives.
enum class BodyUse { keep, discard };

// Status line and headers of all the answers to one request, together.
inline constexpr std::uint32_t answerHeaderLimit = 10485760;

bool isGzipCoding(std::string_view contentEncoding);

// Appends gzip data to `body`, decoded. Members may follow one another; the
// state lives across calls so data can come in pieces of any size.
struct GzipDecoder {
  z_stream stream{};
  bool started = false;
  bool insideMember = false;
  GzipDecoder() = default;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder();
};
// False on corrupt data.
bool decodeGzip(GzipDecoder& decoder, const unsigned char* data, std::size_t size, std::string& body);
// False when the data stopped inside a member.
inline bool isGzipComplete(const GzipDecoder& decoder) { return !decoder.insideMember; }

// The body lands in one string, read once and never copied; room for the
// reply line's final line feed is kept so writing it out needs no copy either.
struct ReplyBody {
  using value_type = std::string;

  class reader {
   public:
    // Beast builds the reader together with the parser, before any header
    // has arrived, so the coding is looked up only once the body starts.
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& header, value_type& body) : fields_(header), body_(body) {}

    void init(const boost::optional<std::uint64_t>& contentLength, boost::system::error_code& ec) {
      ec = {};
      isGzip_ = isGzipCoding(fields_[http::field::content_encoding]);
      if (contentLength && !isGzip_) reserveFor(*contentLength);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        const auto* data = static_cast<const unsigned char*>(buffer.data());
        if (!isGzip_) {
          body_.append(reinterpret_cast<const char*>(data), buffer.size());
        } else if (!decodeGzip(gzip_, data, buffer.size(), body_)) {
          ec = make_error_code(boost::system::errc::illegal_byte_sequence);
          return taken;
        }
        taken += buffer.size();
      }
      return taken;
    }

    void finish(boost::system::error_code& ec) {
      ec = {};
      if (isGzip_ && !isGzipComplete(gzip_)) ec = make_error_code(boost::system::errc::illegal_byte_sequence);
    }

   private:
    // A declared length is only a hint: up to 1 GiB is reserved at once and a
    // larger body grows as its bytes come, so a Content-Length that lies
    // never asks for memory the answer does not back with data.
    static constexpr std::uint64_t reserveLimit = std::uint64_t{1} << 30;

    void reserveFor(std::uint64_t contentLength) {
      if (contentLength < reserveLimit) {
        try {
          body_.reserve(contentLength + 1);
        } catch (const std::bad_alloc&) {
        }
      }
    }

    const http::fields& fields_;
    value_type& body_;
    bool isGzip_ = false;
    GzipDecoder gzip_;
  };
};

using AnswerParser = http::response_parser<ReplyBody>;

inline bool isInformational(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Reads up to the header of the final answer, skipping 1xx (but 101). False
// when the connection breaks first, a header is malformed or the headers
// outgrow the limit. `parser` then holds the final answer's header.
template <class Stream>
bool readAnswerHeader(Stream& stream, boost::beast::flat_buffer& buffer, std::optional<AnswerParser>& parser) {
  std::uint32_t headerBudget = answerHeaderLimit;
  for (;;) {
    parser.emplace();
    parser->header_limit(headerBudget);
    // No body limit; boost::none would trip a comparison bug in Beast 1.74.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    const std::size_t headerSize = http::read_header(stream, buffer, *parser, ec);
    if (ec) return false;
    // Beast holds the status line and the fields to the limit each on their
    // own, so the whole header can pass it by up to a status line.
    if (headerSize > headerBudget) return false;
    if (!isInformational(parser->get().result_int())) return true;
    headerBudget -= static_cast<std::uint32_t>(headerSize);
    if (headerBudget == 0) return false;
  }
}

// Reads the rest of the answer whose header `parser` holds: by Content-Length,
// chunked framing or until the peer closes. False unless the body is whole.
template <class Stream>
bool readAnswerBody(Stream& stream, boost::beast::flat_buffer& buffer, AnswerParser& parser) {
  boost::system::error_code ec;
  http::read(stream, buffer, parser, ec);
  return !ec && parser.is_done();
}
