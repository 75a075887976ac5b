#include "redirect.hpp"

#include "process.hpp"

#include <dlfcn.h>
#include <uriparser/Uri.h>

#include <boost/beast/core/string.hpp>

#include <charconv>

// uriparser is needed only when a redirect or a proxy setting shows up. The
// program is linked statically for a fast start and uriparser ships no static
// archive, so its shared object is opened on first use instead of at start.
namespace {

struct UriParser {
  decltype(&uriParseSingleUriExA) parse = nullptr;
  decltype(&uriAddBaseUriA) addBase = nullptr;
  decltype(&uriFreeUriMembersA) freeMembers = nullptr;
};

template <class Function>
bool loadSymbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// A machine without uriparser cannot judge a redirect or a proxy setting, so
// the run fails rather than guess.
const UriParser& uriParser() {
  static const UriParser loaded = [] {
    UriParser api;
    void* library = dlopen("liburiparser.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) endRun(1);
    const bool complete = loadSymbol(library, "uriParseSingleUriExA", api.parse) &&
                          loadSymbol(library, "uriAddBaseUriA", api.addBase) &&
                          loadSymbol(library, "uriFreeUriMembersA", api.freeMembers);
    if (!complete) endRun(1);
    return api;
  }();
  return loaded;
}

// Owns the members uriparser allocates for one parsed URI.
struct ParsedUri {
  const UriParser& api;
  UriUriA uri{};
  bool isSet = false;
  explicit ParsedUri(const UriParser& parser) : api(parser) {}
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (isSet) api.freeMembers(&uri);
  }
};

bool parseUri(ParsedUri& parsed, std::string_view text) {
  const char* errorPos = nullptr;
  parsed.isSet = parsed.api.parse(&parsed.uri, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
  return parsed.isSet;
}

std::string_view rangeText(const UriTextRangeA& range) {
  if (!range.first || !range.afterLast) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

std::optional<RequestTarget> targetFromUri(const UriUriA& uri) {
  RequestTarget target;
  const std::string_view scheme = rangeText(uri.scheme);
  if (boost::beast::iequals(scheme, "http")) {
    target.isHTTPS = false;
  } else if (boost::beast::iequals(scheme, "https")) {
    target.isHTTPS = true;
  } else {
    return std::nullopt;
  }

  target.host = rangeText(uri.hostText);
  if (target.host.empty()) return std::nullopt;
  const bool isBracketed = uri.hostData.ip6 != nullptr || rangeText(uri.hostData.ipFuture).size() > 0;
  if (isBracketed) {
    target.hostHeader.append("[").append(target.host).append("]");
  } else {
    target.hostHeader = target.host;
  }

  const std::string_view portText = rangeText(uri.portText);
  if (portText.empty()) {
    target.port = target.isHTTPS ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<unsigned short>(value);
    target.hostHeader.append(":").append(portText);
  }

  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    target.origin.append("/").append(rangeText(segment->text));
  }
  if (target.origin.empty()) target.origin.push_back('/');
  if (uri.query.first) target.origin.append("?").append(rangeText(uri.query));

  // The base for the next Location, written from the parts as they came:
  // uriparser would write an IPv6 address out in full, and the Host header
  // of a later hop must stay as written.
  target.url = target.isHTTPS ? "https://" : "http://";
  target.url.append(target.hostHeader).append(target.origin);
  return target;
}

}  // namespace

std::optional<RequestTarget> resolveLocation(const RequestTarget& current, std::string_view location) {
  const UriParser& api = uriParser();
  ParsedUri base(api);
  ParsedUri reference(api);
  if (!parseUri(base, current.url) || !parseUri(reference, location)) return std::nullopt;
  ParsedUri resolved(api);
  resolved.isSet = api.addBase(&resolved.uri, &reference.uri, &base.uri) == URI_SUCCESS;
  if (!resolved.isSet) return std::nullopt;
  return targetFromUri(resolved.uri);
}

bool isUsableProxyValue(std::string_view value) {
  const UriParser& api = uriParser();
  {
    ParsedUri parsed(api);
    if (parseUri(parsed, value)) {
      const std::string_view scheme = rangeText(parsed.uri.scheme);
      if (boost::beast::iequals(scheme, "http") || boost::beast::iequals(scheme, "https") ||
          boost::beast::iequals(scheme, "socks5")) {
        return true;
      }
    }
  }
  ParsedUri withScheme(api);
  std::string prefixed = "http://";
  prefixed.append(value);
  return parseUri(withScheme, prefixed);
}
