// SPDX-License-Identifier: Apache-2.0
// The handoff as radbridge and the plain follow-up write it; the reader
// (handoff_read.cpp) is an object of its own, which radbridge never links.

#include "handoff/handoff.hpp"

namespace {

void appendField(std::string& out, const std::string& value) {
  out.append(std::to_string(value.size())).append(":").append(value).append("\n");
}

}  // namespace

std::vector<std::string> handoffArguments(const Continuation& next, int fd) {
  const auto* redirect = std::get_if<RedirectStage>(&next.stage);
  return {handoffVersion,
          redirect ? "redirect" : "proxy",
          next.mode == Mode::authentication ? "authentication" : "other",
          std::to_string(redirect ? redirect->requestsMade : 0),
          !redirect || redirect->lastWasPost ? "POST" : "GET",
          std::to_string(redirect ? redirect->status : 0),
          std::to_string(fd)};
}

std::string handoffPayload(const Continuation& next) {
  const auto* redirect = std::get_if<RedirectStage>(&next.stage);
  std::string payload;
  appendField(payload, redirect ? redirect->baseURL : std::string());
  appendField(payload, redirect ? redirect->location : std::string());
  appendField(payload, next.form);
  return payload;
}
