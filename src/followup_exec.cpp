// SPDX-License-Identifier: Apache-2.0
// Hands an event on by exec to a follow-up program, which carries it on in
// this process (same pid, stdout, stderr and exit status as the RADIUS
// server sees them).

#include "followup_exec.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "failure.hpp"
#include "handoff.hpp"
#include "write_all.hpp"

extern char** environ;

namespace {

// Next to this program (a build tree, or one follow-up starting the other),
// then where the install puts it relative to radbridge (any prefix), then at
// the configured prefix.
std::vector<std::string> followupPlaces(const char* program) {
  std::vector<std::string> places;
  char path[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", path, sizeof path);
  if (size > 0 && static_cast<std::size_t>(size) < sizeof path) {
    std::string directory(path, static_cast<std::size_t>(size));
    directory.erase(directory.rfind('/') + 1);
    places.push_back(directory + program);
    places.push_back(directory + RADBRIDGE_FOLLOWUP_RELATIVE_DIR "/" + program);
  }
  places.push_back(RADBRIDGE_FOLLOWUP_DIR "/" + std::string(program));
  return places;
}

// The dynamic loader opens the follow-up's libraries one at a time; without
// a free descriptor it would fail with its own message and status 127, not
// with this run's silent status 1.
bool hasDescriptorsToSpare(int fd) {
  int spare[2] = {-1, -1};
  for (int& copy : spare) copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const bool enough = spare[0] >= 0 && spare[1] >= 0;
  for (const int copy : spare) {
    if (copy >= 0) close(copy);
  }
  return enough;
}

}  // namespace

void execFollowup(const char* program, const Continuation& next) {
  // A memory file: the state may be larger than a pipe holds, and the
  // follow-up reads it whole after the exec.
  const int fd = memfd_create("radbridge-handoff", 0);
  if (fd < 0) failRun("no descriptor for the follow-up program's state");
  if (!writeAll(fd, handoffPayload(next))) failRun("the follow-up program's state could not be written");
  if (!hasDescriptorsToSpare(fd)) failRun("too few descriptors left to start the follow-up program");

  std::vector<std::string> arguments = handoffArguments(next, fd);
  for (const std::string& place : followupPlaces(program)) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(place.c_str()));
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execve(place.c_str(), argv.data(), environ);
  }
  failRun("the follow-up program could not be executed");
}
