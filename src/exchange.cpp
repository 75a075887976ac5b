#include "exchange.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
// The static binary keeps TLS in its module (see tls_module.hpp).
#ifndef RADBRIDGE_TLS_MODULE_DIR
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "answer.hpp"
#include "plain_socket.hpp"
#include "process.hpp"
#include "redirect.hpp"
#include "tls_module.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto connectLimit = std::chrono::seconds(30);
constexpr auto handshakeLimit = std::chrono::seconds(10);
constexpr int maxRequests = 10;
constexpr std::string_view userAgent = "radbridge/" RADBRIDGE_VERSION;

[[noreturn]] void failExchange() { endRun(1); }

#ifndef RADBRIDGE_TLS_MODULE_BUILD
RequestTarget backendTarget() {
  RequestTarget target;
  target.url = "http://localhost:7080/velmarion/api/admin";
  target.host = "localhost";
  target.port = 7080;
  target.hostHeader = "localhost:7080";
  target.origin = "/velmarion/api/admin";
  return target;
}

std::string_view environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// A CGI environment lets a client set HTTP_PROXY through a "Proxy:" request
// header, so an HTTP proxy setting seen there is refused outright.
void refuseProxyUnderCGI() {
  std::string_view proxy = environmentValue("HTTP_PROXY");
  if (proxy.empty()) proxy = environmentValue("http_proxy");
  if (proxy.empty() || environmentValue("REQUEST_METHOD").empty()) return;
  if (isUsableProxyValue(proxy)) failExchange();
}

#endif

// Runs queued asynchronous work until `done` or the deadline; a step still
// pending at the deadline fails the run (the process ends, so nothing needs
// cancelling).
void awaitStep(asio::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline) {
  ioc.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (ioc.run_one_until(deadline) == 0) break;
  }
  if (!done) failExchange();
}

#ifndef RADBRIDGE_TLS_MODULE_BUILD
// The loopback name never goes to DNS or the hosts file: both loopback
// addresses are tried, IPv4 first since that is where back ends usually are.
std::optional<std::vector<tcp::endpoint>> literalEndpoints(const RequestTarget& target) {
  if (boost::beast::iequals(target.host, "localhost")) {
    return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), target.port},
                                      {asio::ip::address_v6::loopback(), target.port}};
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (ec) return std::nullopt;
  return std::vector<tcp::endpoint>{{address, target.port}};
}

// The loopback name needs no resolver; other names are resolved within the
// connect limit. (The TLS module cannot start the resolver's thread, so it is
// handed the endpoints.)
std::vector<tcp::endpoint> endpointsFor(asio::io_context& ioc, const RequestTarget& target,
                                        std::chrono::steady_clock::time_point deadline) {
  if (auto literal = literalEndpoints(target)) return std::move(*literal);
  std::vector<tcp::endpoint> endpoints;
  tcp::resolver resolver(ioc);
  bool resolved = false;
  boost::system::error_code resolveError;
  resolver.async_resolve(target.host, std::to_string(target.port), asio::ip::resolver_base::numeric_service,
                         [&](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                           resolveError = ec;
                           for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                           resolved = true;
                         });
  awaitStep(ioc, resolved, deadline);
  if (resolveError || endpoints.empty()) failExchange();
  return endpoints;
}
#endif

#ifndef RADBRIDGE_TLS_MODULE_DIR
void connectSocket(asio::io_context& ioc, tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                   std::chrono::steady_clock::time_point deadline) {
  bool connected = false;
  boost::system::error_code connectError;
  asio::async_connect(socket, endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
    connectError = ec;
    connected = true;
  });
  awaitStep(ioc, connected, deadline);
  if (connectError) failExchange();
}
#endif

http::request<http::string_body> makeRequest(const RequestTarget& target, bool isPost, const std::string& form) {
  http::request<http::string_body> request(isPost ? http::verb::post : http::verb::get, target.origin, 11);
  // Inserted in the order they go out; nothing else is ever sent.
  request.set(http::field::host, target.hostHeader);
  request.set(http::field::user_agent, userAgent);
  if (isPost) {
    request.set(http::field::content_length, std::to_string(form.size()));
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = form;
  }
  request.set(http::field::accept_encoding, "gzip");
  return request;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Outcome {
  std::optional<std::string> body;  // set for the final answer
  unsigned status = 0;              // otherwise a redirect, with its Location
  std::string location;
};

// One request and the answer to it, over a connected stream.
template <class Stream>
Outcome exchangeOn(Stream& stream, const RequestTarget& target, bool isPost, const std::string& form, BodyUse use) {
  auto request = makeRequest(target, isPost, form);
  boost::system::error_code ec;
  http::write(stream, request, ec);
  if (ec) failExchange();

  boost::beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;
  readAnswerHeader(stream, buffer, parser, use);

  const unsigned status = parser->status();
  if (isRedirect(status)) {
    if (!parser->location().empty()) return {std::nullopt, status, parser->location()};
    // Without a Location, 301-303 cannot be followed; 307 and 308 are final.
    if (status < 307) failExchange();
  }

  readAnswerBody(stream, buffer, *parser);
  return {std::move(parser->body()), status, {}};
}

#ifndef RADBRIDGE_TLS_MODULE_BUILD
// Name resolution and the TCP connection share one 30-second limit.
Outcome exchangePlain(asio::io_context& ioc, const RequestTarget& target, bool isPost, const std::string& form,
                      BodyUse use) {
  const auto deadline = std::chrono::steady_clock::now() + connectLimit;
  PlainSocket socket;
  if (!socket.connect(endpointsFor(ioc, target, deadline), deadline)) failExchange();
  return exchangeOn(socket, target, isPost, form, use);
}
#endif

#ifndef RADBRIDGE_TLS_MODULE_DIR
// Only a redirect leads here: the form never goes to a peer whose certificate
// and host name have not been verified against the system's trust store.
Outcome exchangeTLS(asio::io_context& ioc, const RequestTarget& target, const std::vector<tcp::endpoint>& endpoints,
                    std::chrono::steady_clock::time_point deadline, bool isPost, const std::string& form, BodyUse use) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) failExchange();
  context.set_verify_mode(asio::ssl::verify_peer);

  asio::ssl::stream<tcp::socket> stream(ioc, context);
  SSL* ssl = stream.native_handle();
  boost::system::error_code addressError;
  asio::ip::make_address(target.host, addressError);
  const bool isAddress = !addressError;
  if (isAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) failExchange();
  } else {
    if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) failExchange();
    if (SSL_set1_host(ssl, target.host.c_str()) != 1) failExchange();
  }

  connectSocket(ioc, stream.next_layer(), endpoints, deadline);
  bool handshaken = false;
  boost::system::error_code handshakeError;
  stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& error) {
    handshakeError = error;
    handshaken = true;
  });
  awaitStep(ioc, handshaken, std::chrono::steady_clock::now() + handshakeLimit);
  if (handshakeError) failExchange();
  return exchangeOn(stream, target, isPost, form, use);
}

#ifndef RADBRIDGE_TLS_MODULE_BUILD
// Name resolution and the TCP connection share one 30-second limit.
Outcome exchangeSecure(asio::io_context& ioc, const RequestTarget& target, bool isPost, const std::string& form,
                       BodyUse use) {
  const auto deadline = std::chrono::steady_clock::now() + connectLimit;
  return exchangeTLS(ioc, target, endpointsFor(ioc, target, deadline), deadline, isPost, form, use);
}
#endif
#else
// The module is looked for next to the binary (a build tree), then where the
// install put it relative to the binary (any prefix, a package's too), then
// at the configured prefix; without it an https redirect cannot be followed.
TLSExchangeFunction* tlsExchange() {
  static TLSExchangeFunction* const function = [] {
    void* module = nullptr;
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path);
    if (size > 0 && static_cast<std::size_t>(size) < sizeof path) {
      std::string directory(path, static_cast<std::size_t>(size));
      directory.erase(directory.rfind('/') + 1);
      for (const char* place : {"radbridge-tls.so", RADBRIDGE_TLS_MODULE_RELATIVE_DIR "/radbridge-tls.so"}) {
        if (!module) module = dlopen((directory + place).c_str(), RTLD_NOW | RTLD_LOCAL);
      }
    }
    if (!module) module = dlopen(RADBRIDGE_TLS_MODULE_DIR "/radbridge-tls.so", RTLD_NOW | RTLD_LOCAL);
    if (!module) endRun(1);
    auto* exchange = reinterpret_cast<TLSExchangeFunction*>(dlsym(module, tlsExchangeSymbol));
    if (!exchange) endRun(1);
    return exchange;
  }();
  return function;
}

// Name resolution and the TCP connection share one 30-second limit. The
// answer is copied out of the module's memory into this side's strings.
Outcome exchangeSecure(asio::io_context& ioc, const RequestTarget& target, bool isPost, const std::string& form,
                       BodyUse use) {
  const auto deadline = std::chrono::steady_clock::now() + connectLimit;
  const std::vector<tcp::endpoint> endpoints = endpointsFor(ioc, target, deadline);
  const TLSRequest request{target.host.c_str(),
                           target.hostHeader.c_str(),
                           target.origin.c_str(),
                           target.port,
                           endpoints.data(),
                           endpoints.size(),
                           deadline.time_since_epoch().count(),
                           isPost,
                           form.data(),
                           form.size(),
                           use == BodyUse::keep};
  Outcome outcome;
  bool answered = false;
  struct Reply {
    Outcome& outcome;
    bool& answered;
  } reply{outcome, answered};
  // No exception may travel through the module's frames.
  const TLSOutcomeSink sink{&reply,
                            [](void* context, const char* data, std::size_t size) {
                              auto& into = *static_cast<Reply*>(context);
                              try {
                                into.outcome.body.emplace(data, size);
                              } catch (...) {
                                endRun(1);
                              }
                              into.answered = true;
                            },
                            [](void* context, unsigned status, const char* location, std::size_t size) {
                              auto& into = *static_cast<Reply*>(context);
                              try {
                                into.outcome.location.assign(location, size);
                              } catch (...) {
                                endRun(1);
                              }
                              into.outcome.status = status;
                              into.answered = true;
                            }};
  tlsExchange()(&request, &sink);
  if (!answered) failExchange();
  return outcome;
}
#endif

}  // namespace

#ifdef RADBRIDGE_TLS_MODULE_BUILD
extern "C" __attribute__((visibility("default"))) void radbridgeExchangeTLS(const TLSRequest* request,
                                                                            const TLSOutcomeSink* sink) {
  try {
    RequestTarget target;
    target.host = request->host;
    target.hostHeader = request->hostHeader;
    target.origin = request->origin;
    target.port = request->port;
    target.isHTTPS = true;
    const std::string form(request->form, request->formSize);
    const std::vector<tcp::endpoint> endpoints(request->endpoints, request->endpoints + request->endpointCount);
    const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(request->deadline)};
    asio::io_context ioc;
    const Outcome outcome = exchangeTLS(ioc, target, endpoints, deadline, request->isPost, form,
                                        request->keepBody ? BodyUse::keep : BodyUse::discard);
    if (outcome.body) {
      sink->setBody(sink->context, outcome.body->data(), outcome.body->size());
    } else {
      sink->setRedirect(sink->context, outcome.status, outcome.location.data(), outcome.location.size());
    }
  } catch (...) {
    endRun(1);
  }
}
#else
std::string postAPI(const RequestForm& postValue, BodyUse use) {
  refuseProxyUnderCGI();
  const std::string form = encodeForm(postValue);
  asio::io_context ioc;
  RequestTarget target = backendTarget();
  bool isPost = true;
  for (int requestCount = 1;; ++requestCount) {
    Outcome outcome =
        target.isHTTPS ? exchangeSecure(ioc, target, isPost, form, use) : exchangePlain(ioc, target, isPost, form, use);
    if (outcome.body) return std::move(*outcome.body);
    if (requestCount == maxRequests) failExchange();
    auto next = resolveLocation(target, outcome.location);
    if (!next) failExchange();
    target = std::move(*next);
    // 307 and 308 repeat the request as it was; the others turn it into a GET.
    isPost = isPost && outcome.status >= 307;
  }
}
#endif
