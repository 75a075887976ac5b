// SPDX-License-Identifier: Apache-2.0
// Hands an event on by exec to a follow-up program, which carries it on in
// this process (same pid, stdout, stderr and exit status as the RADIUS
// server sees them). Only what the installation put there is executed: the
// file is checked on the descriptor that is then executed, so nothing can be
// swapped in between.

#include "followup_exec/followup_exec.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/report.hpp"
#include "base/write_all.hpp"
#include "handoff/handoff.hpp"

extern char** environ;

namespace {

// The path a descriptor stands for, for the reasons given.
std::string pathOf(int fd) {
  char path[PATH_MAX];
  const ssize_t size = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof path) return "(descriptor " + std::to_string(fd) + ")";
  return std::string(path, static_cast<std::size_t>(size));
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why someone other than root and this user could change what `status`
// describes; empty when no one can.
std::string openToOthers(const struct stat& status) {
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return "owned by uid " + std::to_string(status.st_uid) + ", neither root nor this user";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others (mode " + modeText(status.st_mode) + ")";
  return {};
}

// `directory` and each directory above it, up to the first owned by root
// (whose entries only root can change): why one is open to others, or empty.
std::string directoryChainOpenToOthers(int directory) {
  int current = directory;
  std::string why;
  for (;;) {
    struct stat status {};
    if (fstat(current, &status) != 0) {
      why = "the directory " + pathOf(current) + " cannot be examined: " + std::strerror(errno);
      break;
    }
    if (const std::string problem = openToOthers(status); !problem.empty()) {
      why = "the directory " + pathOf(current) + " is " + problem;
      break;
    }
    if (status.st_uid == 0) break;
    const int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
      why = "the directory above " + pathOf(current) + " cannot be opened: " + std::strerror(errno);
      break;
    }
    struct stat parentStatus {};
    const bool isTop = fstat(parent, &parentStatus) == 0 && parentStatus.st_dev == status.st_dev &&
                       parentStatus.st_ino == status.st_ino;
    if (current != directory) close(current);
    current = parent;
    if (isTop) break;
  }
  if (current != directory) close(current);
  return why;
}

bool isMissing(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

const char* followupFor(const Continuation& next) {
  // A Location naming https itself goes straight to the TLS follow-up. Any
  // other (relative ones stay on http) goes to the plain one, which spares
  // an http redirect the TLS library's loading and hands on to the TLS one
  // should the chain reach https later. Only the cost depends on this choice:
  // the TLS follow-up takes any chain.
  const auto* redirect = std::get_if<RedirectStage>(&next.stage);
  const bool isHttps = redirect && boost::beast::iequals(std::string_view(redirect->location).substr(0, 6), "https:");
  return isHttps ? tlsFollowup : plainFollowup;
}

std::string programDirectory() {
  char path[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", path, sizeof path);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof path) return {};
  std::string directory(path, static_cast<std::size_t>(size));
  directory.erase(directory.rfind('/') + 1);
  return directory;
}

TrustedFollowup findTrustedFollowup(const char* program, const std::string& directory) {
  // Beside the program handing over (a build tree, or one follow-up starting
  // the other), then where the install puts it relative to bin/, then at the
  // configured place.
  std::vector<std::string> places;
  if (!directory.empty()) {
    places.push_back(directory);
    places.push_back(directory + RADBRIDGE_FOLLOWUP_RELATIVE_DIR "/");
  }
  places.push_back(RADBRIDGE_FOLLOWUP_DIR "/");

  for (const std::string& place : places) {
    const std::string path = place + program;
    // Failures end the process, so only the paths that go on close anything.
    const int parent = open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int file = parent < 0 ? -1 : openat(parent, program, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0 && isMissing(errno)) {
      if (parent >= 0) close(parent);
      trace::followupCandidate(path, trace::FollowupVerdict::missing, "");
      continue;
    }
    std::string why;
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0) {
      why = std::string("cannot be opened: ") + std::strerror(errno);
    } else if (S_ISLNK(status.st_mode)) {
      why = "a symbolic link, not the installed file";
    } else if (!S_ISREG(status.st_mode)) {
      why = "not a regular file";
    } else if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      why = "not executable";
    } else if (const std::string problem = openToOthers(status); !problem.empty()) {
      why = problem;
    } else {
      why = directoryChainOpenToOthers(parent);
    }
    if (!why.empty()) {
      trace::followupCandidate(path, trace::FollowupVerdict::refused, why);
      failRun("follow-up program " + path + " refused: " + why);
    }
    close(parent);
    trace::followupCandidate(path, trace::FollowupVerdict::trusted, "");
    return {file, path};
  }
  failRun(std::string("follow-up program ") + program + " not found");
}

int handoffStateDescriptor(const Continuation& next) {
  // A memory file: the state may be larger than a pipe holds, and the
  // follow-up reads it whole after the exec. With stdin, stdout or stderr
  // closed, it takes their place: it moves above them, and they stay closed.
  int state = memfd_create("radbridge-handoff", 0);
  if (state >= 0 && state <= STDERR_FILENO) {
    const int low = state;
    state = fcntl(low, F_DUPFD, STDERR_FILENO + 1);
    close(low);
  }
  if (state < 0) failRun(std::string("no descriptor for the follow-up program's state: ") + std::strerror(errno));
  if (!writeAll(state, handoffPayload(next))) failRun("the follow-up program's state could not be written");
  // The dynamic loader opens the follow-up's libraries one at a time;
  // without a free descriptor it would fail with its own message and status
  // 127, not with this run's silent status 1.
  int spare[2] = {-1, -1};
  for (int& copy : spare) copy = fcntl(state, F_DUPFD_CLOEXEC, 0);
  if (spare[0] < 0 || spare[1] < 0) {
    failRun(std::string("too few descriptors left to start the follow-up program: ") + std::strerror(errno));
  }
  for (const int copy : spare) close(copy);
  return state;
}

void execFollowup(const char* program, const Continuation& next) {
  const int state = handoffStateDescriptor(next);
  const TrustedFollowup followup = findTrustedFollowup(program, programDirectory());
  std::vector<std::string> arguments = handoffArguments(next, state);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(followup.path.c_str()));
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execveat(followup.fd, "", argv.data(), environ, AT_EMPTY_PATH);
  failRun("follow-up program " + followup.path + " could not be executed: " + std::strerror(errno));
}

std::string continueByExec(const Continuation& next, const RarePaths&) { execFollowup(followupFor(next), next); }

RoundTripResult roundTripTLSByExec(boost::asio::io_context&, const RequestTarget&, bool, const Continuation& hop) {
  execFollowup(tlsFollowup, hop);
}
