// The rare paths carried on in this process: the proxy rule judged, and the
// redirect chain followed, to other hosts (resolved by the system's
// resolver) and over TLS. Linked into the follow-up and trace programs,
// never into radbridge.

#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "continuation.hpp"
#include "environment.hpp"
#include "exchange.hpp"
#include "failure.hpp"
#include "plain_socket.hpp"
#include "redirect.hpp"
#include "trace.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto handshakeLimit = std::chrono::seconds(10);
static_assert(asio::ssl::error::stream_truncated == tlsStreamTruncated);

// With a CGI request's method set, an HTTP proxy setting may have come from
// the client (a "Proxy:" header): the run is refused outright.
void refuseProxyUnderCGI() {
  const ProxySetting proxy = proxySetting();
  if (proxy.value.empty() || environmentValue("REQUEST_METHOD").empty()) return;
  const bool isUsable = isUsableProxyValue(proxy.value);
  trace::proxyJudged(proxy.name, isUsable);
  if (isUsable) {
    failRun(std::string("refused: ") + proxy.name + " holds a usable proxy address under CGI (REQUEST_METHOD set)");
  }
}

// Runs queued asynchronous work until `done` or the deadline; a step still
// pending then fails the run (the process ends, so nothing needs cancelling).
void awaitStep(asio::io_context& ioc, const bool& done, Clock::time_point deadline, std::string_view what) {
  ioc.restart();
  while (!done && Clock::now() < deadline) {
    if (ioc.run_one_until(deadline) == 0) break;
  }
  if (!done) failRun(std::string(what) + " timed out");
}

std::vector<tcp::endpoint> endpointsFor(asio::io_context& ioc, const RequestTarget& target,
                                        Clock::time_point deadline) {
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
  awaitStep(ioc, resolved, deadline, "name resolution of " + target.host);
  if (resolveError || endpoints.empty()) failRun(target.host + " does not resolve: " + resolveError.message());
  return endpoints;
}

// The form never goes to a peer whose certificate and host name have not
// been verified against the system's trust store.
RoundTripResult roundTripTLS(asio::io_context& ioc, const RequestTarget& target,
                             const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline, bool isPost,
                             const std::string& form, BodyUse use) {
  // OpenSSL's own reason (e.g. "library has no ciphers") does not say that
  // its configuration is the usual cause.
  std::optional<asio::ssl::context> tlsContext;
  try {
    tlsContext.emplace(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& error) {
    failRun(std::string("no TLS context (OpenSSL's configuration, OPENSSL_CONF, may not load): ") + error.what());
  }
  asio::ssl::context& context = *tlsContext;
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) failRun("TLS trust store unusable: " + ec.message());
  context.set_verify_mode(asio::ssl::verify_peer);

  asio::ssl::stream<tcp::socket> stream(ioc, context);
  SSL* ssl = stream.native_handle();
  boost::system::error_code addressError;
  asio::ip::make_address(target.host, addressError);
  if (!addressError) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) failRun("TLS setup failed");
  } else if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
    failRun("TLS setup failed");
  }

  PlainSocket plain;
  connectPlainSocket(plain, endpoints, deadline);
  const tcp protocol = plain.family() == AF_INET6 ? tcp::v6() : tcp::v4();
  stream.next_layer().assign(protocol, plain.release(), ec);
  if (ec) failRun("socket unusable: " + ec.message());

  bool handshaken = false;
  boost::system::error_code handshakeError;
  stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& error) {
    handshakeError = error;
    handshaken = true;
  });
  awaitStep(ioc, handshaken, Clock::now() + handshakeLimit, "TLS handshake with " + target.hostHeader);
  if (handshakeError) {
    const long verifyResult = SSL_get_verify_result(ssl);
    if (verifyResult != X509_V_OK) {
      failRun("certificate not trusted for " + target.host + ": " + X509_verify_cert_error_string(verifyResult));
    }
    failRun("TLS handshake with " + target.hostHeader + " failed: " + handshakeError.message());
  }
  trace::tls(ssl);
  return roundTrip(stream, target, isPost, form, use);
}

RoundTripResult roundTripTo(asio::io_context& ioc, const RequestTarget& target, bool isPost, const std::string& form,
                            BodyUse use) {
  const auto deadline = Clock::now() + connectLimit;
  const std::vector<tcp::endpoint> endpoints = endpointsFor(ioc, target, deadline);
  if (target.isHTTPS) return roundTripTLS(ioc, target, endpoints, deadline, isPost, form, use);
  return roundTripPlain(target, endpoints, deadline, isPost, form, use);
}

// Follows redirects from the one `redirect` answered to the request sent to
// `current`, the `requestsMade`th of the chain.
std::string followRedirects(asio::io_context& ioc, RequestTarget current, RedirectAnswer redirect, int requestsMade,
                            bool wasPost, const std::string& form, BodyUse use) {
  for (;;) {
    if (requestsMade == maxRequests) {
      failRun("a redirect after " + std::to_string(maxRequests) + " requests: the 11th request is not made");
    }
    std::string why;
    auto next = resolveLocation(current, redirect.location, why);
    if (!next) failRun("Location of the " + std::to_string(redirect.status) + " answer unusable: " + why);
    // 307 and 308 repeat the request as it was; the others turn it into a GET.
    const bool isPost = wasPost && redirect.status >= 307;
    trace::redirect(redirect.status, redirect.location, next->baseURL, isPost, requestsMade, maxRequests);
    RoundTripResult result = roundTripTo(ioc, *next, isPost, form, use);
    ++requestsMade;
    if (auto* final = std::get_if<FinalAnswer>(&result)) return std::move(final->body);
    redirect = std::move(std::get<RedirectAnswer>(result));
    current = std::move(*next);
    wasPost = isPost;
  }
}

}  // namespace

std::string continueEvent(const Continuation& next) {
  asio::io_context ioc;
  if (next.stage == Continuation::Stage::proxyRule) {
    refuseProxyUnderCGI();
    const RequestTarget backend = backendTarget();
    RoundTripResult result = roundTripTo(ioc, backend, true, next.form, next.use);
    if (auto* final = std::get_if<FinalAnswer>(&result)) return std::move(final->body);
    return followRedirects(ioc, backend, std::move(std::get<RedirectAnswer>(result)), 1, true, next.form, next.use);
  }
  RequestTarget current;
  current.baseURL = next.baseURL;
  return followRedirects(ioc, current, {next.status, next.location}, next.requestsMade, next.lastWasPost, next.form,
                         next.use);
}
