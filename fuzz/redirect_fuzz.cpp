// SPDX-License-Identifier: Apache-2.0
// Location resolution against the built-in back-end URL and a few other
// bases, and the proxy-setting test, on arbitrary bytes.
//
// Input: byte 0 picks the base; the rest is the Location value (and the
// proxy setting).

#include <arpa/inet.h>

#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "chain/redirect.hpp"
#include "check.hpp"

namespace {

RequestTarget target(std::string url, bool isHTTPS, std::string host, unsigned short port, std::string hostHeader,
                     std::string originForm) {
  return {std::move(url), isHTTPS, std::move(host), port, std::move(hostHeader), std::move(originForm)};
}

const RequestTarget bases[] = {
    target("http://localhost:7080/velmarion/api/admin", false, "localhost", 7080, "localhost:7080",
           "/velmarion/api/admin"),
    target("https://backend.example/a/b/c?x=1", true, "backend.example", 443, "backend.example", "/a/b/c?x=1"),
    target("http://[::1]:8080/", false, "::1", 8080, "[::1]:8080", "/"),
    target("http://127.0.0.1/p/q/", false, "127.0.0.1", 80, "127.0.0.1", "/p/q/"),
};

// uriparser writes an IPv6 address out in full ("[::1]" comes back as
// "[0000:...:0001]"), so hosts are compared as addresses where they are ones.
bool sameHost(const std::string& a, const std::string& b) {
  in6_addr first{};
  in6_addr second{};
  if (inet_pton(AF_INET6, a.c_str(), &first) == 1 && inet_pton(AF_INET6, b.c_str(), &second) == 1) {
    return std::memcmp(&first, &second, sizeof first) == 0;
  }
  return a == b;
}

// uriparser keeps a "." segment that shields a path beginning "//" (as in
// ".//x" against "http://h/"), so the first resolution may give "/.//x" and a
// second one "//x": the same resource, one step further normalised.
bool sameOrigin(std::string_view first, std::string_view again) {
  while (first != again && first.starts_with("/./")) first.remove_prefix(2);
  return first == again;
}

bool sameTarget(const RequestTarget& first, const RequestTarget& again) {
  return first.isHTTPS == again.isHTTPS && sameHost(first.host, again.host) && first.port == again.port &&
         sameOrigin(first.originForm, again.originForm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const RequestTarget& base = bases[data[0] % std::size(bases)];
  const std::string_view location(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string why;
  if (const auto next = resolveLocation(base, location, why)) {
    check(!next->host.empty());
    check(next->port != 0);
    check(next->originForm.starts_with("/"));
    const std::string_view scheme = next->isHTTPS ? "https://" : "http://";
    check(next->baseURL.size() >= scheme.size() &&
          boost::beast::iequals(std::string_view(next->baseURL).substr(0, scheme.size()), scheme));
    // What goes on the request line and in Host never carries line breaks.
    for (const std::string* text : {&next->originForm, &next->hostHeader, &next->host}) {
      check(text->find_first_of("\r\n") == std::string::npos);
    }
    // The resolved URL is absolute: resolving it again, against any base,
    // gives the same target.
    const auto again = resolveLocation(bases[(data[0] + 1) % std::size(bases)], next->baseURL, why);
    check(again && sameTarget(*next, *again));
  }
  isUsableProxyValue(location);
  return 0;
}
