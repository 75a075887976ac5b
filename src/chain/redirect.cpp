// SPDX-License-Identifier: Apache-2.0
#include "chain/redirect.hpp"

#include <uriparser/Uri.h>

#include <boost/beast/core/string.hpp>
#include <charconv>

namespace {

// Owns the members uriparser allocates for one parsed URI.
struct ParsedUri {
  UriUriA uri{};
  // True once a uriparser call has succeeded, which is when the destructor has members to free.
  bool isSet = false;
  ParsedUri() = default;
  // A copy would free the same members twice.
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (isSet) uriFreeUriMembersA(&uri);
  }
};

// The parsed ranges point into `text` itself, so `text` must outlive every use of `parsed`.
bool parseUri(ParsedUri& parsed, std::string_view text) {
  const char* errorPos = nullptr;
  parsed.isSet = uriParseSingleUriExA(&parsed.uri, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
  return parsed.isSet;
}

// An absent component and an empty one both come back as an empty view.
std::string_view rangeText(const UriTextRangeA& range) {
  if (!range.first || !range.afterLast) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

std::optional<RequestTarget> targetFromUri(const UriUriA& uri, std::string& why) {
  RequestTarget target;
  const std::string_view scheme = rangeText(uri.scheme);
  if (boost::beast::iequals(scheme, "http")) {
    target.isHTTPS = false;
  } else if (boost::beast::iequals(scheme, "https")) {
    target.isHTTPS = true;
  } else {
    why = "scheme is neither http nor https";
    return std::nullopt;
  }

  target.host = rangeText(uri.hostText);
  if (target.host.empty()) {
    why = "no host";
    return std::nullopt;
  }
  // An IPvFuture literal names no address that could be connected to, and
  // it must not reach the resolver as a name.
  if (uri.hostData.ipFuture.first) {
    why = "host is an IPvFuture literal";
    return std::nullopt;
  }
  // hostText comes without brackets, but a Host header and a URL need them: ::1 is written as
  // [::1].
  if (uri.hostData.ip6 != nullptr) {
    target.hostHeader.append("[").append(target.host).append("]");
  } else {
    target.hostHeader = target.host;
  }

  const std::string_view portText = rangeText(uri.portText);
  // A colon with no digits after it counts as no port, and hostHeader then carries none.
  if (portText.empty()) {
    target.port = target.isHTTPS ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // Overflow shows in `error`; 0 and 65536 still parse as numbers, so the range is checked
    // separately.
    if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      why = "port out of range";
      return std::nullopt;
    }
    target.port = static_cast<unsigned short>(value);
    // The port's text is kept as written: 0080 connects to port 80 but stays :0080 in the header.
    target.hostHeader.append(":").append(portText);
  }

  // A trailing slash is an empty last segment, so /a/ comes out as /a/ again.
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    target.originForm.append("/").append(rangeText(segment->text));
  }
  if (target.originForm.empty()) target.originForm.push_back('/');
  // Tests for presence, not length, so a bare ? survives. The fragment is never copied, as it is
  // not part of a request.
  if (uri.query.first) target.originForm.append("?").append(rangeText(uri.query));

  // The base for the next Location, written from the parts as they came:
  // uriparser would write an IPv6 address out in full, and the Host header
  // of a later hop must stay as written.
  target.baseURL = target.isHTTPS ? "https://" : "http://";
  target.baseURL.append(target.hostHeader).append(target.originForm);
  return target;
}

}  // namespace

std::optional<RequestTarget> resolveLocation(const RequestTarget& current, std::string_view location,
                                             std::string& why) {
  ParsedUri base;
  ParsedUri reference;
  if (!parseUri(base, current.baseURL)) {
    why = "base URL does not parse";
    return std::nullopt;
  }
  if (!parseUri(reference, location)) {
    why = "not a URI reference";
    return std::nullopt;
  }
  ParsedUri resolved;
  resolved.isSet = uriAddBaseUriA(&resolved.uri, &reference.uri, &base.uri) == URI_SUCCESS;
  if (!resolved.isSet) {
    why = "cannot be resolved against " + current.baseURL;
    return std::nullopt;
  }
  // The ranges in `resolved` still point into baseURL and `location`; targetFromUri copies the
  // parts out while both are alive.
  return targetFromUri(resolved.uri, why);
}

bool isUsableProxyValue(std::string_view value) {
  {
    ParsedUri parsed;
    if (parseUri(parsed, value)) {
      const std::string_view scheme = rangeText(parsed.uri.scheme);
      if (boost::beast::iequals(scheme, "http") || boost::beast::iequals(scheme, "https") ||
          boost::beast::iequals(scheme, "socks5")) {
        return true;
      }
    }
  }
  ParsedUri withScheme;
  std::string prefixed = "http://";
  prefixed.append(value);
  return parseUri(withScheme, prefixed);
}
