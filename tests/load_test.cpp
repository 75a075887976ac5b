// SPDX-License-Identifier: Apache-2.0
// Load: 2,000 events, 50 at a time, mixed accounting and "radreq", against
// the sample back end, which logs the raw bytes of every request it reads.
// Every request must arrive once and byte for byte, every run must end with
// its own status and reply line and nothing else, and no run may outlive the
// test. Then the same with a slow back end and with one that closes every
// tenth connection unanswered.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED

#include "harness.hpp"

#ifndef RADBRIDGE_SAMPLE_BACKEND
#error "RADBRIDGE_SAMPLE_BACKEND must name the sample back end"
#endif

using namespace harness;

// The wire-case test comes with the harness; this binary has no table.

namespace {

constexpr int eventCount = 2000;
constexpr int concurrency = 50;

struct Event {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> request;  // none: refused before any traffic
  int status = 0;
  std::string out;
};

// Five kinds in turn: two accounting events, a granted and a refused
// "radreq", and a "radreq" whose empty CHAP password keeps it off the wire.
Event makeEvent(int i) {
  const std::string n = std::to_string(i);
  const std::string sip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  const std::string challengeOctets = md5Digest(n);  // 16 octets, different per event
  const std::string challenge = hexText(challengeOctets);
  Event event;
  std::string escapedUserName;  // as the form carries it
  switch (i % 5) {
    case 0:
    case 1:
      event.args = {"acct", i % 2 ? "Interim-Update" : "Start", sip, "user " + n + " \xc3\xa9/&=+"};
      escapedUserName = "user+" + n + "+%C3%A9%2F%26%3D%2B";
      break;
    case 2:
      // A CHAP response that is not the empty password's goes on.
      event.args = {"radreq", "Start", sip, "alice"};
      event.env = {"CHAP_PASSWORD=0x01" + std::string(32, '0'), "CHAP_CHALLENGE=0x" + challenge};
      event.out = "Tmp-String-0 = \"wonderland\"\n";
      escapedUserName = "alice";
      break;
    case 3:
      event.args = {"radreq", "Start", sip, "mallory-" + n};
      event.status = 1;
      escapedUserName = "mallory-" + n;
      break;
    case 4: {
      event.args = {"radreq", "Start", sip, "bob"};
      event.env = {"CHAP_PASSWORD=0x07" + hexText(md5Digest("\x07" + challengeOctets)),
                   "CHAP_CHALLENGE=0x" + challenge};
      event.status = 1;
      return event;
    }
  }
  event.request = expectedPost("User-Name=" + escapedUserName + "&client_ua=&mode=" + event.args[0] + "&sip=" + sip +
                               "&status=" + event.args[1]);
  return event;
}

bool isListening(const char* table, const char* localAddress) {
  std::ifstream file(table);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == localAddress && state == "0A") return true;
  }
  return false;
}

struct SampleBackend {
  pid_t pid = -1;
  std::string log;
};

// Started with the options given; ready once both loopback listeners are in
// this namespace's socket tables (no probe connection, which would count).
SampleBackend startSampleBackend(const std::vector<std::string>& options) {
  SampleBackend backend;
  char name[] = "/tmp/radbridge-load-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  backend.log = name;
  std::vector<std::string> argv{RADBRIDGE_SAMPLE_BACKEND, "--quiet",  "--user",
                                "alice:wonderland",       "--user",   "bob:builder",
                                "--log-requests",         backend.log};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&backend.pid, pointers[0], nullptr, nullptr, pointers.data(), environ), 0);
  for (int tries = 0; tries < 500; ++tries) {
    if (isListening("/proc/net/tcp", "0100007F:1BA8") &&
        isListening("/proc/net/tcp6", "00000000000000000000000001000000:1BA8")) {
      break;
    }
    usleep(10000);
  }
  return backend;
}

struct LoggedRequest {
  int count = 0;
  bool dropped = false;
};

std::map<std::string, LoggedRequest> readRequestLog(const std::string& path, int& records) {
  std::ifstream file(path, std::ios::binary);
  std::map<std::string, LoggedRequest> logged;
  records = 0;
  std::size_t size = 0;
  int dropped = 0;
  while (file >> size >> dropped) {
    file.get();  // the line feed after the record's head
    std::string raw(size, '\0');
    file.read(raw.data(), static_cast<std::streamsize>(size));
    file.get();
    if (!file) break;
    auto& entry = logged[raw];
    ++entry.count;
    entry.dropped = entry.dropped || dropped == 1;
    ++records;
  }
  return logged;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    // Any process of the machine may end between readdir and the read, which
    // then fails (ESRCH) and libstdc++ throws: it was no child of this test.
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(pid);
  }
  closedir(proc);
  return children;
}

void runLoad(const std::vector<std::string>& backendOptions, bool dropsConnections) {
  std::vector<Event> events;
  for (int i = 0; i < eventCount; ++i) events.push_back(makeEvent(i));
  SampleBackend backend = startSampleBackend(backendOptions);

  std::vector<Result> results(eventCount);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < eventCount; i = next++)
        results[i] = runProgram({.args = events[i].args, .env = events[i].env});
    });
  }
  for (auto& worker : workers) worker.join();

  // Every run has been waited for: the back end is the only child left.
  EXPECT_EQ(childrenOf(getpid()), std::vector<pid_t>{backend.pid}) << "runs left behind";
  kill(backend.pid, SIGTERM);
  waitpid(backend.pid, nullptr, 0);

  int records = 0;
  const auto logged = readRequestLog(backend.log, records);
  std::remove(backend.log.c_str());
  int expectedRequests = 0;
  int dropped = 0;
  int failures = 0;
  for (int i = 0; i < eventCount && failures < 10; ++i) {
    const Event& event = events[i];
    const Result& result = results[i];
    int status = event.status;
    std::string out = event.out;
    if (event.request) {
      ++expectedRequests;
      const auto found = logged.find(*event.request);
      if (found == logged.end() || found->second.count != 1) {
        ADD_FAILURE() << "event " << i << ": request seen " << (found == logged.end() ? 0 : found->second.count)
                      << " times, expected once, byte for byte:\n"
                      << visible(*event.request);
        ++failures;
        continue;
      }
      if (found->second.dropped) {
        ++dropped;
        status = 1;
        out.clear();
      }
    }
    const bool right =
        !result.timedOut && result.signal == 0 && result.status == status && result.out == out && result.err.empty();
    if (!right) {
      ADD_FAILURE() << "event " << i << " (" << event.args[0] << " " << event.args[3] << "): status " << result.status
                    << " signal " << result.signal << (result.timedOut ? " timed out" : "") << ", expected status "
                    << status << "\nstdout: " << visible(result.out) << "\nstderr: " << visible(result.err);
      ++failures;
    }
  }
  // Nothing reached the back end that should not have: the refused CHAP
  // events sent nothing, and no request went twice.
  EXPECT_EQ(records, expectedRequests);
  EXPECT_EQ(logged.size(), static_cast<std::size_t>(expectedRequests));
  if (dropsConnections) {
    EXPECT_EQ(dropped, expectedRequests / 10) << "connections closed unanswered";
  } else {
    EXPECT_EQ(dropped, 0);
  }
}

}  // namespace

TEST(Load, TwoThousandEventsFiftyAtATime) { runLoad({}, false); }

TEST(Load, SlowBackEnd) { runLoad({"--delay-ms", "200"}, false); }

TEST(Load, BackEndDroppingATenthOfItsConnections) { runLoad({"--drop-every", "10"}, true); }
