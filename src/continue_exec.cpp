// SPDX-License-Identifier: Apache-2.0
// radbridge's way on from a rare path: the follow-up program, by exec.

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "continuation.hpp"
#include "followup_exec.hpp"

std::string continueEvent(const Continuation& next) {
  // A Location naming https itself goes straight to the TLS follow-up. Any
  // other (relative ones stay on http) goes to the plain one, which spares
  // an http redirect the TLS library's loading and hands on to the TLS one
  // should the chain reach https later. Only the cost depends on this choice:
  // the TLS follow-up takes any chain.
  const std::string_view scheme = std::string_view(next.location).substr(0, 6);
  const bool isHttps = next.stage == Continuation::Stage::redirect && boost::beast::iequals(scheme, "https:");
  execFollowup(isHttps ? tlsFollowup : plainFollowup, next);
}
