// SPDX-License-Identifier: Apache-2.0
// Beast, compiled once for the program (BOOST_BEAST_SEPARATE_COMPILATION):
// the parts the answer reader uses, and a field-name lookup of our own.
//
// Beast's lookup, on its first call, builds a hash table of the 353 field
// names it knows: about 30,000 instructions and 16 KB of .bss written (four
// page faults), paid by every run on its answer's first header field. The
// answer reader and Beast's parser act on seven names only; every other
// name leads to what field::unknown leads to. So the lookup here knows
// those seven and answers unknown for the rest, which changes nothing that
// either of them does.

#define BOOST_BEAST_SOURCE

#include <boost/assert.hpp>
#include <boost/beast/core/detail/config.hpp>

#if defined(BOOST_BEAST_HEADER_ONLY)
#error Beast is compiled here: build with BOOST_BEAST_SEPARATE_COMPILATION
#endif

#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>

namespace boost::beast::http {

namespace {

struct KnownField {
  string_view name;
  field value;
};

// Read by Beast's parser (framing, connection) and by the answer reader.
constexpr KnownField knownFields[] = {
    {"Connection", field::connection},
    {"Content-Encoding", field::content_encoding},
    {"Content-Length", field::content_length},
    {"Location", field::location},
    {"Proxy-Connection", field::proxy_connection},
    {"Transfer-Encoding", field::transfer_encoding},
    {"Upgrade", field::upgrade},
};

// Beast's own comparison: bytes equal but for bit 0x20. A name is a token
// by then (the parser has checked it), where that is letter case alone.
bool isSameFieldName(string_view name, string_view known) {
  if (name.size() != known.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (((static_cast<unsigned char>(name[i]) ^ static_cast<unsigned char>(known[i])) & 0xDF) != 0) return false;
  }
  return true;
}

}  // namespace

field string_to_field(string_view name) {
  for (const KnownField& known : knownFields) {
    if (isSameFieldName(name, known.name)) return known.value;
  }
  return field::unknown;
}

}  // namespace boost::beast::http
