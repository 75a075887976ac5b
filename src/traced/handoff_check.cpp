// SPDX-License-Identifier: Apache-2.0
#include "traced/handoff_check.hpp"

#include <unistd.h>

#include "base/report.hpp"
#include "followup_exec/followup_exec.hpp"

namespace {

const char* followupNow = "";
std::string directoryNow;

}  // namespace

void checkHandoff(const char* by, const char* program, const Continuation& next, const std::string& directory) {
  trace::handoff(by, program);
  const int state = handoffStateDescriptor(next);
  const TrustedFollowup followup = findTrustedFollowup(program, directory);
  close(followup.fd);
  close(state);
  followupNow = program;
  directoryNow = followup.path.substr(0, followup.path.rfind('/') + 1);
}

const char* currentFollowup() { return followupNow; }
const std::string& currentFollowupDirectory() { return directoryNow; }
