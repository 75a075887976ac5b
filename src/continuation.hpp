// SPDX-License-Identifier: Apache-2.0
#pragma once

// The rare paths of an event: a redirect to follow, or a proxy setting to
// judge under CGI. radbridge itself carries neither a URI parser, a resolver
// nor TLS; it hands the event over, in the same process, to the follow-up
// program, which has them all. The state crosses the exec in a checked form
// (see handoff.hpp).

#include <string>

#include "answer.hpp"

struct Continuation {
  enum class Stage {
    proxyRule,  // nothing sent yet: judge the proxy rule, then make the whole chain
    redirect,   // `requestsMade` requests made; the last was answered by `status` with `location`
  };
  Stage stage = Stage::proxyRule;
  BodyUse use = BodyUse::keep;
  int requestsMade = 0;
  bool lastWasPost = true;
  unsigned status = 0;
  std::string baseURL;  // the URL the last request went to
  std::string location;
  std::string form;  // the encoded form, as sent by a POST
};

// Carries the event on from where `next` stands and returns the final
// answer's body. One implementation is linked into each program: radbridge's
// execs the follow-up program (and never returns); the follow-up's and the
// trace program's go on in-process.
std::string continueEvent(const Continuation& next);
