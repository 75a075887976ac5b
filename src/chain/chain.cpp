// SPDX-License-Identifier: Apache-2.0
// The rare paths carried on in this process: the proxy rule judged, and the
// redirect chain followed, to other hosts (resolved by the system's
// resolver). Linked into the follow-ups and the trace program, never into
// radbridge; an https hop goes the way the program's RarePaths names.

#include "chain/chain.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/exchange.hpp"
#include "base/plain_socket.hpp"
#include "base/report.hpp"
#include "chain/redirect.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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

// A hop the back end redirected to is its choice: only the first request
// must reach the back end itself (requestBackend).
RoundTripResult roundTripPlainTo(asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                 const std::string& form, BodyUse use) {
  const auto deadline = Clock::now() + connectLimit;
  return roundTripPlain(target, endpointsFor(ioc, target, deadline), deadline, PeerCheck::none, isPost, form, use);
}

// Follows redirects from the one `redirect` answered to the request sent to
// `current`, the `requestsMade`th of the chain.
std::string followRedirects(asio::io_context& ioc, RequestTarget current, RedirectAnswer redirect, int requestsMade,
                            bool wasPost, const std::string& form, Mode mode, const RarePaths& paths) {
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
    // This hop, as a follow-up without TLS hands it on.
    const auto thisHop = [&] {
      return Continuation{mode, form,
                          RedirectStage{requestsMade, wasPost, redirect.status, current.baseURL, redirect.location}};
    };
    RoundTripResult result = next->isHTTPS ? paths.roundTripTLS(ioc, *next, isPost, thisHop())
                                           : roundTripPlainTo(ioc, *next, isPost, form, bodyUseFor(mode));
    ++requestsMade;
    if (auto* final = std::get_if<FinalAnswer>(&result)) return std::move(final->body);
    redirect = std::move(std::get<RedirectAnswer>(result));
    current = std::move(*next);
    wasPost = isPost;
  }
}

}  // namespace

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

std::string continueHere(const Continuation& next, const RarePaths& paths) {
  if (std::holds_alternative<ProxyRuleStage>(next.stage)) {
    refuseProxyUnderCGI();
    Continuation afterFirst = next;
    if (auto body = requestBackend(afterFirst)) return std::move(*body);
    return continueHere(afterFirst, paths);
  }
  const auto& redirect = std::get<RedirectStage>(next.stage);
  RequestTarget current;
  current.baseURL = redirect.baseURL;
  asio::io_context ioc;
  return followRedirects(ioc, current, {redirect.status, redirect.location}, redirect.requestsMade,
                         redirect.lastWasPost, next.form, next.mode, paths);
}
