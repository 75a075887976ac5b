/*
 * Inflates gzip data piece by piece onto the end of a string, with the zlib stream and the
 * inside-a-member flag kept in the decoder between calls.
 */
#include "answer.hpp"

#include <boost/beast/core/string.hpp>

bool isGzipCoding(std::string_view contentEncoding) { return boost::beast::iequals(contentEncoding, "gzip"); }

GzipDecoder::~GzipDecoder() {
  // inflateEnd may only follow a successful inflateInit2, which `started` records.
  if (started) inflateEnd(&stream);
}

bool decodeGzip(GzipDecoder& decoder, const unsigned char* data, std::size_t size, std::string& body) {
  z_stream& zs = decoder.stream;
  while (size > 0) {
    if (!decoder.insideMember) {
      // 16 + MAX_WBITS: gzip wrapper only, no raw or zlib streams.
      const int status = decoder.started ? inflateReset(&zs) : inflateInit2(&zs, 16 + MAX_WBITS);
      if (status != Z_OK) return false;
      decoder.started = true;
      decoder.insideMember = true;
    }
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = chunk;
    int status = Z_OK;
    do {
      const std::size_t room = std::max<std::size_t>(16384, 4 * std::size_t{zs.avail_in});
      const std::size_t used = body.size();
      body.resize(used + room);
      zs.next_out = reinterpret_cast<unsigned char*>(body.data() + used);
      zs.avail_out = static_cast<uInt>(room);
      status = inflate(&zs, Z_NO_FLUSH);
      // Trims the string back to the bytes inflate really wrote.
      body.resize(used + room - zs.avail_out);
      // Z_BUF_ERROR is no corruption: when output exactly filled the room, the extra round may
      // find nothing left to do.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
    } while (status == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    // Bytes left after a member's end must open another gzip header on the next round.
    if (status == Z_STREAM_END) decoder.insideMember = false;
    const std::size_t consumed = chunk - zs.avail_in;
    // Without progress the outer loop would spin forever.
    if (consumed == 0 && status != Z_STREAM_END) return false;
    data += consumed;
    size -= consumed;
  }
  return true;
}
