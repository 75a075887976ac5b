// SPDX-License-Identifier: Apache-2.0
#pragma once

// The state of an event at a rare path: a redirect to follow, or a proxy
// setting to judge under CGI. radbridge itself carries neither a URI parser,
// a resolver nor TLS; it hands the event over, in the same process, to a
// follow-up program (continueByExec), and the state crosses the exec in a
// checked form (handoff.hpp).

#include <string>
#include <variant>

#include "base/answer.hpp"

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
  BodyUse use = BodyUse::keep;
  std::string form;  // the encoded form, as sent by a POST
  std::variant<ProxyRuleStage, RedirectStage> stage;
};
