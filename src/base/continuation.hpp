// SPDX-License-Identifier: Apache-2.0
#pragma once

// The state of an event at a rare path: a redirect to follow, or a proxy
// setting to judge under CGI. radbridge itself carries neither a URI parser,
// a resolver nor TLS; it hands the event over, in the same process, to a
// follow-up program (continueByExec), and the state crosses the exec in a
// checked form (handoff/handoff.hpp).

#include <boost/asio/io_context.hpp>
#include <string>
#include <variant>

#include "base/mode.hpp"
#include "base/round_trip.hpp"
#include "base/target.hpp"

// Nothing sent yet: judge the proxy rule, then make the whole chain.
struct ProxyRuleStage {};

// `requestsMade` requests made; the last went to `baseURL` and was answered
// by the redirect `status` with `location`.
struct RedirectStage {
  int requestsMade = 1;
  bool lastWasPost = true;
  unsigned status = 0;
  std::string baseURL;
  std::string location;
};

struct Continuation {
  Mode mode = Mode::authentication;
  std::string form;  // the encoded form, as sent by a POST
  std::variant<ProxyRuleStage, RedirectStage> stage;
};

// How a program goes on at the rare paths (a proxy setting to judge, a
// redirect to follow, an https hop): chosen in its main and handed down, so
// that the entry file states the whole program.
struct RarePaths {
  // Carries the event on from where `next` stands and returns the final
  // answer's body.
  std::string (*continueEvent)(const Continuation& next, const RarePaths& paths);
  // The request to an https `target`, the hop of the redirect chain that
  // `hop` describes (its form and mode included). None in radbridge, which
  // follows no chain itself.
  RoundTripResult (*roundTripTLS)(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                  const Continuation& hop);
};
