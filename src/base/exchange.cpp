// SPDX-License-Identifier: Apache-2.0
#include "base/exchange.hpp"

#include <boost/beast/core/string.hpp>

#include "base/clock.hpp"
#include "base/environment.hpp"
#include "base/report.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A CGI environment lets a client set HTTP_PROXY through a "Proxy:" request
// header; whether such a setting is usable (and the run refused) is for the
// follow-up program to judge, before anything is sent.
bool isProxyRuleToJudge() {
  const ProxySetting proxy = proxySetting();
  const bool hasRequestMethod = !environmentValue("REQUEST_METHOD").empty();
  trace::proxyRule(proxy.name, hasRequestMethod);
  return !proxy.value.empty() && hasRequestMethod;
}

}  // namespace

std::optional<std::vector<tcp::endpoint>> literalEndpoints(const RequestTarget& target) {
  // Both loopback addresses, IPv4 first since that is where back ends usually are.
  if (boost::beast::iequals(target.host, "localhost")) {
    return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), target.port},
                                      {asio::ip::address_v6::loopback(), target.port}};
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (ec) return std::nullopt;
  return std::vector<tcp::endpoint>{{address, target.port}};
}

RoundTripResult roundTripPlain(const RequestTarget& target, const std::vector<tcp::endpoint>& endpoints,
                               std::chrono::steady_clock::time_point deadline, PeerCheck check, bool isPost,
                               const std::string& form, BodyUse use) {
  PlainSocket socket;
  connectPlainSocket(socket, endpoints, deadline, check);
  return roundTrip(socket, target, isPost, form, use);
}

std::optional<std::string> requestBackend(Continuation& next) {
  const RequestTarget backend = backendTarget();
  RoundTripResult result = roundTripPlain(backend, *literalEndpoints(backend), steadyNow() + connectLimit,
                                          PeerCheck::backendOwner, true, next.form, bodyUseFor(next.mode));
  if (auto* final = std::get_if<FinalAnswer>(&result)) return std::move(final->body);
  auto& redirect = std::get<RedirectAnswer>(result);
  next.stage = RedirectStage{1, true, redirect.status, backend.baseURL, std::move(redirect.location)};
  return std::nullopt;
}

std::string postAPI(const RequestForm& requestForm, Mode mode, const RarePaths& paths) {
  Continuation next;
  next.mode = mode;
  next.form = encodeForm(requestForm);
  trace::form(next.form);
  if (isProxyRuleToJudge()) return paths.continueEvent(next, paths);
  if (auto body = requestBackend(next)) return std::move(*body);
  return paths.continueEvent(next, paths);
}
