#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where one request goes, taken apart the way the connection and the request
// line need it.
struct RequestTarget {
  std::string url;            // absolute, the base for resolving a Location
  bool isHTTPS = false;
  std::string host;           // for connecting: no brackets around IPv6
  unsigned short port = 0;
  std::string hostHeader;     // host and port as written in the URL
  std::string origin;         // path and query, for the request line
};

// Resolves a Location value against the current URL (RFC 3986 section 5);
// nothing when the result is not a usable http or https target.
std::optional<RequestTarget> resolveLocation(const RequestTarget& current, std::string_view location);

// A proxy setting that parses as a URL, as it stands with scheme http, https
// or socks5, or once "http://" is put before it.
bool isUsableProxyValue(std::string_view value);
