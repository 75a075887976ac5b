// SPDX-License-Identifier: Apache-2.0
// The handoff from radbridge to its follow-up program, which carries a
// redirected or proxy-judged event on in the same process: the boundary as
// the follow-up reads it, a follow-up that cannot be executed, and the rare
// paths under hostile conditions, where every run must end with an exit
// status, never a signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handoff/handoff.hpp"
#include "harness.hpp"
#include "tls_server.hpp"
#include "wire_case.hpp"

using namespace harness;

namespace {

const std::string backendURL = "http://localhost:7080/velmarion/api/admin";
const std::string reply = "Tmp-String-0 = \"secret\"";

std::string field(const std::string& value) { return std::to_string(value.size()) + ":" + value + "\n"; }

// A memory file holding `payload`, inherited by the programs this test starts.
int stateFile(const std::string& payload) {
  const int fd = memfd_create("handoff", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  return fd;
}

// Both follow-ups read the one handoff.
const char* const followups[] = {RADBRIDGE_FOLLOWUP, RADBRIDGE_FOLLOWUP_TLS};

// A follow-up started with `args`, where "FD" stands for a fresh state
// file holding `payload` (or, with payload "PIPE", a pipe).
BackendRun runFollowup(std::vector<std::string> args, const std::string& payload,
                       const std::vector<std::string>& env = {}, const char* program = RADBRIDGE_FOLLOWUP) {
  int fd = -1;
  int pipeFds[2] = {-1, -1};
  for (std::string& arg : args) {
    if (arg != "FD") continue;
    if (payload == "PIPE") {
      EXPECT_EQ(pipe(pipeFds), 0);
      fd = pipeFds[0];
    } else {
      fd = stateFile(payload);
    }
    arg = std::to_string(fd);
  }
  harness::Command command{.args = args, .env = env};
  command.program = program;
  const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = ok(reply)}}}, command);
  if (fd >= 0) close(fd);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  return run;
}

const std::string version = "radbridge-handoff/1";
const std::string redirectState = field(backendURL) + field("/again") + field(radreqBody);

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string payload = redirectState;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
class FollowupUsage : public testing::TestWithParam<UsageCase> {};

// Anything not understood: one usage line on stderr, status 2, nothing sent.
TEST_P(FollowupUsage, RefusedWithUsage) {
  const UsageCase& c = GetParam();
  for (const char* program : followups) {
    SCOPED_TRACE(program);
    const BackendRun run = runFollowup(c.args, c.payload, {}, program);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.result.status, 2);
    EXPECT_EQ(run.result.out, "");
    const std::string name = std::filesystem::path(program).filename();
    EXPECT_TRUE(run.result.err.starts_with("usage: " + name + " is started by radbridge only"))
        << visible(run.result.err);
    EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1) << visible(run.result.err);
    EXPECT_TRUE(run.requests.empty()) << "nothing may be sent";
  }
}

const std::vector<UsageCase> usageCases = {
    {.name = "no_arguments", .args = {}},
    {.name = "help", .args = {"--help"}},
    {.name = "radbridge_arguments", .args = radreqArgs},
    {.name = "other_version", .args = {"radbridge-handoff/2", "redirect", "authentication", "1", "POST", "307", "FD"}},
    {.name = "one_argument_short", .args = {version, "redirect", "authentication", "1", "POST", "307"}},
    {.name = "one_argument_more", .args = {version, "redirect", "authentication", "1", "POST", "307", "FD", "x"}},
    {.name = "unknown_stage", .args = {version, "redirects", "authentication", "1", "POST", "307", "FD"}},
    {.name = "unknown_mode", .args = {version, "redirect", "radreq", "1", "POST", "307", "FD"}},
    {.name = "body_use_in_place_of_the_mode", .args = {version, "redirect", "keep", "1", "POST", "307", "FD"}},
    {.name = "too_many_requests", .args = {version, "redirect", "authentication", "11", "POST", "307", "FD"}},
    {.name = "no_request_before_a_redirect", .args = {version, "redirect", "authentication", "0", "POST", "307", "FD"}},
    {.name = "requests_with_leading_zero", .args = {version, "redirect", "authentication", "01", "POST", "307", "FD"}},
    {.name = "requests_signed", .args = {version, "redirect", "authentication", "+1", "POST", "307", "FD"}},
    {.name = "unknown_method", .args = {version, "redirect", "authentication", "1", "PUT", "307", "FD"}},
    {.name = "status_not_a_redirect", .args = {version, "redirect", "authentication", "1", "POST", "200", "FD"}},
    {.name = "proxy_after_a_request",
     .args = {version, "proxy", "authentication", "1", "POST", "0", "FD"},
     .payload = field("") + field("") + field("f")},
    {.name = "descriptor_not_open", .args = {version, "redirect", "authentication", "1", "POST", "307", "999"}},
    {.name = "descriptor_standard_output", .args = {version, "redirect", "authentication", "1", "POST", "307", "1"}},
    {.name = "descriptor_a_pipe",
     .args = {version, "redirect", "authentication", "1", "POST", "307", "FD"},
     .payload = "PIPE"},
    {.name = "state_empty", .args = {version, "redirect", "authentication", "1", "POST", "307", "FD"}, .payload = ""},
    {.name = "state_cut_short",
     .args = {version, "redirect", "authentication", "1", "POST", "307", "FD"},
     .payload = redirectState.substr(0, redirectState.size() - 1)},
    {.name = "state_with_bytes_after",
     .args = {version, "redirect", "authentication", "1", "POST", "307", "FD"},
     .payload = redirectState + "x"},
    {.name = "state_length_beyond_the_data",
     .args = {version, "redirect", "authentication", "1", "POST", "307", "FD"},
     .payload = field(backendURL) + field("/again") + "999:" + radreqBody + "\n"},
    {.name = "redirect_without_location",
     .args = {version, "redirect", "authentication", "1", "POST", "307", "FD"},
     .payload = field(backendURL) + field("") + field(radreqBody)},
    {.name = "proxy_with_a_location",
     .args = {version, "proxy", "authentication", "0", "POST", "0", "FD"},
     .payload = redirectState},
};

INSTANTIATE_TEST_SUITE_P(Handoff, FollowupUsage, testing::ValuesIn(usageCases),
                         [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// A handoff written by hand is carried on exactly as from radbridge.
TEST(Handoff, UnderstoodStateCarriesTheEventOn) {
  for (const char* program : followups) {
    SCOPED_TRACE(program);
    const BackendRun kept =
        runFollowup({version, "redirect", "authentication", "1", "POST", "307", "FD"}, redirectState, {}, program);
    EXPECT_EQ(kept.result.status, 0);
    EXPECT_EQ(kept.result.out, reply + "\n");
    EXPECT_EQ(kept.result.err, "");
    ASSERT_EQ(kept.requests.size(), 1U);
    EXPECT_EQ(kept.requests[0], expectedPost(radreqBody, "/again"));

    // 302 after a POST: the next request is a GET, and a discarded body prints nothing.
    const BackendRun discarded =
        runFollowup({version, "redirect", "other", "1", "POST", "302", "FD"}, redirectState, {}, program);
    EXPECT_EQ(discarded.result.status, 0);
    EXPECT_EQ(discarded.result.out, "");
    ASSERT_EQ(discarded.requests.size(), 1U);
    EXPECT_EQ(discarded.requests[0], expectedGet("/again", "localhost:7080"));

    // Ten requests made already: a further one is never sent.
    const BackendRun exhausted =
        runFollowup({version, "redirect", "authentication", "10", "POST", "307", "FD"}, redirectState, {}, program);
    EXPECT_EQ(exhausted.result.status, 1);
    EXPECT_EQ(exhausted.result.err, "");
    EXPECT_TRUE(exhausted.requests.empty());

    // The proxy stage judges the rule before anything is sent.
    const std::string proxyState = field("") + field("") + field(radreqBody);
    const std::vector<std::string> proxyArgs{version, "proxy", "authentication", "0", "POST", "0", "FD"};
    const BackendRun refused =
        runFollowup(proxyArgs, proxyState, {"HTTP_PROXY=http://proxy:3128", "REQUEST_METHOD=GET"}, program);
    EXPECT_EQ(refused.result.status, 1);
    EXPECT_TRUE(refused.requests.empty());
    const BackendRun allowed = runFollowup(proxyArgs, proxyState, {"HTTP_PROXY=http://proxy:3128"}, program);
    EXPECT_EQ(allowed.result.status, 0);
    EXPECT_EQ(allowed.result.out, reply + "\n");
    ASSERT_EQ(allowed.requests.size(), 1U);
    EXPECT_EQ(allowed.requests[0], expectedPost(radreqBody));
  }
}

// A follow-up from another release beside radbridge should show.
TEST(Handoff, FollowupsSayTheirVersion) {
  for (const char* program : followups) {
    SCOPED_TRACE(program);
    harness::Command command{.args = {"--version"}};
    command.program = program;
    const Result result = runProgram(command);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::filesystem::path(program).filename().string() + " " RADBRIDGE_VERSION "\n");
    EXPECT_EQ(result.err, "");
  }
}

// The state is bounded by what radbridge can write: a descriptor that holds
// more is refused unread, and one within the bound that memory cannot hold
// is a failed run. Never a signal.
TEST(Handoff, OversizedStateEndsWithAnExitStatus) {
  const std::vector<std::string> args{version, "redirect", "authentication", "1", "POST", "307", "FD"};
  struct Size {
    const char* what;
    std::uint64_t bytes;
    std::vector<std::string> wrapper;
    int status;
  };
  const std::vector<Size> sizes = {
      {"1 TiB", std::uint64_t{1} << 40, {}, 2},
      {"the bound, one byte over", maxHandoffStateBytes + 1, {}, 2},
      {"the bound, under a 96 MiB address space", maxHandoffStateBytes, {"prlimit", "--as=100663296", "--"}, 1},
  };
  for (const char* program : followups) {
    for (const Size& size : sizes) {
      if (isSanitizedBuild && !size.wrapper.empty()) continue;
      SCOPED_TRACE(std::string(program) + ", " + size.what);
      const int fd = memfd_create("handoff", 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size.bytes)), 0);
      std::vector<std::string> withFd = args;
      withFd.back() = std::to_string(fd);
      harness::Command command{.args = withFd};
      command.program = program;
      command.wrapper = size.wrapper;
      const BackendRun run = runWithBackend({Listen::ipv4, 7080, {{.bytes = ok(reply)}}}, command);
      close(fd);
      EXPECT_EQ(run.result.signal, 0);
      EXPECT_EQ(run.result.status, size.status);
      EXPECT_TRUE(run.requests.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// radbridge alone, without a follow-up program it can execute: the redirect
// and the proxy rule end with status 1; the plain path does not need it.

// A mount namespace of this test process's own: an installed follow-up at
// the configured place is hidden under an empty directory.
void hideInstalledFollowups() {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  if (std::filesystem::is_directory(RADBRIDGE_FOLLOWUP_INSTALLED_DIR)) {
    ASSERT_EQ(mount("none", RADBRIDGE_FOLLOWUP_INSTALLED_DIR, "tmpfs", 0, nullptr), 0);
  }
}

class WithoutFollowup : public testing::Test {
 protected:
  void SetUp() override {
    hideInstalledFollowups();
    char pattern[] = "/tmp/radbridge-alone-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    chmod(pattern, 0755);
    program = directory + "/radbridge";
    std::filesystem::copy_file(RADBRIDGE_BINARY, program);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  BackendRun runAlone(const std::vector<std::string>& env, const std::string& answer) {
    return runAlone(env, std::vector<Answer>{{.bytes = answer}});
  }
  BackendRun runAlone(const std::vector<std::string>& env, const std::vector<Answer>& answers) {
    harness::Command command{.args = radreqArgs, .env = env};
    command.program = program;
    return runWithBackend({Listen::ipv4, 7080, answers}, command);
  }

  std::string directory;
  std::string program;
};

TEST_F(WithoutFollowup, RarePathsEndWithStatusOne) {
  for (const bool present : {false, true}) {
    // Present but not executable: no better than missing.
    if (present) std::ofstream(directory + "/radbridge-followup") << "#!/bin/sh\nexit 0\n";
    const std::string what = present ? "not executable" : "missing";

    const BackendRun redirected = runAlone({}, redirect(302, "/again"));
    EXPECT_EQ(redirected.result.signal, 0) << what;
    EXPECT_EQ(redirected.result.status, 1) << what;
    EXPECT_EQ(redirected.result.out, "") << what;
    EXPECT_EQ(redirected.result.err, "") << what;
    ASSERT_EQ(redirected.requests.size(), 1U) << what << ": the first request is made once, and nothing more";
    EXPECT_EQ(redirected.requests[0], expectedPost(radreqBody));

    const BackendRun proxied = runAlone({"HTTP_PROXY=http://proxy:3128", "REQUEST_METHOD=GET"}, ok(reply));
    EXPECT_EQ(proxied.result.status, 1) << what;
    EXPECT_TRUE(proxied.requests.empty()) << what;

    const BackendRun plain = runAlone({}, ok(reply));
    EXPECT_EQ(plain.result.status, 0) << what;
    EXPECT_EQ(plain.result.out, reply + "\n") << what;
  }
}

// Each follow-up beside radbridge alone takes its own paths: the plain one
// http redirects, handing an https hop on to the TLS one (status 1 when that
// is missing); the TLS one a Location naming https, and any chain after it.
TEST_F(WithoutFollowup, EachFollowupTakesItsOwnPaths) {
  struct Outcome {
    BackendRun run;
    std::vector<tls::Connection> connections;
  };
  const auto toTlsServer = [&](const std::vector<Answer>& answers) {
    tls::ScriptedServer server({Listen::both, 7443, tls::Cert::trusted, {{.bytes = ok(reply)}}});
    BackendRun run = runAlone({"SSL_CERT_FILE=" + tls::caFile()}, answers);
    return Outcome{std::move(run), server.stop()};
  };
  const std::vector<Answer> straightToHttps{{.bytes = redirect(302, "https://localhost:7443/s")}};
  const std::vector<Answer> httpThenHttps{{.bytes = redirect(302, "/on")},
                                          {.bytes = redirect(302, "https://localhost:7443/s")}};
  const auto expectGranted = [&](const Outcome& o, const char* what) {
    EXPECT_EQ(o.run.result.status, 0) << what;
    EXPECT_EQ(o.run.result.out, reply + "\n") << what;
    EXPECT_EQ(o.connections.size(), 1U) << what;
  };
  const auto expectFailedBeforeTls = [&](const Outcome& o, std::size_t requests, const char* what) {
    EXPECT_EQ(o.run.result.status, 1) << what;
    EXPECT_EQ(o.run.result.out, "") << what;
    EXPECT_EQ(o.run.result.err, "") << what;
    EXPECT_EQ(o.run.requests.size(), requests) << what;
    EXPECT_TRUE(o.connections.empty()) << what;
  };

  std::filesystem::copy_file(RADBRIDGE_FOLLOWUP, directory + "/radbridge-followup");
  const BackendRun http = runAlone({}, std::vector<Answer>{{.bytes = redirect(302, "/again")}, {.bytes = ok(reply)}});
  EXPECT_EQ(http.result.status, 0) << "http redirect, plain follow-up only";
  EXPECT_EQ(http.result.out, reply + "\n");
  expectFailedBeforeTls(toTlsServer(straightToHttps), 1, "https, plain follow-up only");
  expectFailedBeforeTls(toTlsServer(httpThenHttps), 2, "http then https, plain follow-up only");

  std::filesystem::copy_file(RADBRIDGE_FOLLOWUP_TLS, directory + "/radbridge-followup-tls");
  expectGranted(toTlsServer(straightToHttps), "https, both follow-ups");
  expectGranted(toTlsServer(httpThenHttps), "http then https, both follow-ups");

  std::filesystem::remove(directory + "/radbridge-followup");
  expectGranted(toTlsServer(straightToHttps), "https, TLS follow-up only");
  expectFailedBeforeTls(toTlsServer(httpThenHttps), 1, "http then https, TLS follow-up only");
}

// ---------------------------------------------------------------------------
// Hostile conditions on both sides of the boundary: radbridge's plain path,
// and the follow-ups' https path after a redirect: straight to the TLS
// follow-up, or through the plain one first. Each run ends with an exit
// status; where status 0 is possible, the reply line is whole.

enum class Path {
  plain,
  https,          // 7080 redirects to https
  httpThenHttps,  // 7080 redirects to itself, then to https
};

struct HostileCase {
  std::string name;
  Path path;
  std::vector<std::string> wrapper{};  // e.g. prlimit with a limit
  std::vector<std::string> env{};
  // What the target (back end or TLS server) answers, built only by the
  // test process that runs the case.
  std::function<std::string()> finalAnswer;
  int status;            // -1: 0 or 1, as far as the limit lets it go
  std::string reason{};  // radbridge-trace's, when the status is 1
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
class Hostile : public testing::TestWithParam<HostileCase> {};

// Stands in the table for OPENSSL_CONF naming the broken configuration,
// which only the test process that runs the case writes.
const std::string brokenConfigurationSetting = "OPENSSL_CONF=(broken)";

// Writes an OpenSSL configuration that fails to load (an unknown provider,
// with diagnostics on) and returns its path; the caller removes it.
std::string writeBrokenOpenSSLConfiguration() {
  const std::string file = "/tmp/radbridge-broken-openssl-" + std::to_string(getpid()) + ".cnf";
  std::ofstream(file) << "openssl_conf = openssl_init\nconfig_diagnostics = 1\n"
                      << "[openssl_init]\nproviders = provider_sect\n"
                      << "[provider_sect]\nnosuch = nosuch_sect\n[nosuch_sect]\nactivate = 1\n";
  return file;
}

// Runs the case through `program`.
Result runHostile(const HostileCase& c, const std::string& program) {
  std::vector<std::string> env = c.env;
  std::string brokenConfiguration;
  for (std::string& setting : env) {
    if (setting != brokenConfigurationSetting) continue;
    brokenConfiguration = writeBrokenOpenSSLConfiguration();
    setting = "OPENSSL_CONF=" + brokenConfiguration;
  }
  env.push_back("SSL_CERT_FILE=" + tls::caFile());
  std::optional<tls::ScriptedServer> server;
  std::vector<Answer> backendAnswers{{.bytes = c.finalAnswer()}};
  if (c.path != Path::plain) {
    server.emplace(tls::ServerOptions{Listen::both, 7443, tls::Cert::trusted, {{.bytes = backendAnswers[0].bytes}}});
    backendAnswers = {{.bytes = redirect(302, "https://localhost:7443/secure")}};
    if (c.path == Path::httpThenHttps) backendAnswers.insert(backendAnswers.begin(), {.bytes = redirect(302, "/on")});
  }
  harness::Command command{.args = radreqArgs, .env = env};
  command.program = program;
  command.wrapper = c.wrapper;
  const BackendRun run = runWithBackend({Listen::ipv4, 7080, backendAnswers}, command);
  server.reset();
  if (!brokenConfiguration.empty()) std::remove(brokenConfiguration.c_str());
  return run.result;
}

// All but stderr.
void expectExitStatus(const HostileCase& c, const Result& result) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, 0) << "ended by a signal";
  EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status;
  if (c.status >= 0) {
    EXPECT_EQ(result.status, c.status);
  }
  EXPECT_EQ(result.out, result.status == 0 ? reply + "\n" : "");
}

// The sanitizer runtimes need address space and descriptors of their own.
bool isLeftToThePlainBuild(const HostileCase& c) { return isSanitizedBuild && !c.wrapper.empty(); }

TEST_P(Hostile, EndsWithAnExitStatus) {
  if (isLeftToThePlainBuild(GetParam())) GTEST_SKIP() << "resource limits leave the sanitizers no room";
  const Result result = runHostile(GetParam(), RADBRIDGE_BINARY);
  expectExitStatus(GetParam(), result);
  EXPECT_EQ(result.err, "");
}

TEST_P(Hostile, Traced) {
  const HostileCase& c = GetParam();
  if (isLeftToThePlainBuild(c)) GTEST_SKIP() << "resource limits leave the sanitizers no room";
  const Result result = runHostile(c, RADBRIDGE_TRACE);
  // radbridge-trace is linked dynamically: under the tightest descriptor
  // limits (how tight depends on what the test runner leaves open) its
  // loader finds no descriptor free and fails before the program starts.
  if (!c.wrapper.empty() && c.wrapper[1].starts_with("--nofile=") && result.status == 127 &&
      result.err.find("error while loading shared libraries") != std::string::npos) {
    GTEST_SKIP() << "no descriptor left for the dynamic loader";
  }
  expectExitStatus(c, result);
  expectTraceOutcome(result, result.status, result.status == 1 ? c.reason : "");
  // Where the table leaves the status open, it must still be radbridge's.
  if (c.status < 0) {
    EXPECT_EQ(result.status, runHostile(c, RADBRIDGE_BINARY).status) << "radbridge-trace's status against radbridge's";
  }
}

// A gzip answer that decodes to 512 MiB: eight members of 64 MiB of zeros.
std::string gzipBomb() {
  static const std::string answer = [] {
    const std::string member = gzipZeros(std::size_t{64} << 20);
    std::string body;
    for (int i = 0; i < 8; ++i) body += member;
    return crlf("HTTP/1.1 200 OK\nContent-Encoding: gzip\nContent-Length: " + std::to_string(body.size()) + "\n\n") +
           body;
  }();
  return answer;
}

std::vector<HostileCase> hostileCases() {
  const auto withBigField = [] {
    const std::string bigField = "Set-Cookie: " + std::string(100 * 1024, 'c') + "\n";
    return crlf("HTTP/1.1 200 OK\n" + bigField + "Content-Length: " + std::to_string(reply.size()) + "\n\n") + reply;
  };
  // Declares far more than the address-space limit lets the reader reserve,
  // then sends the reply and closes: the body comes short.
  const auto hugeLength = [] { return crlf("HTTP/1.1 200 OK\nContent-Length: 900000000\n\n") + reply; };
  const auto granted = [] { return ok(reply); };
  const std::vector<std::string> memoryLimit{"prlimit", "--as=268435456", "--"};
  std::vector<HostileCase> cases;
  for (const Path path : {Path::plain, Path::https, Path::httpThenHttps}) {
    const std::string on = path == Path::plain ? "plain_" : path == Path::https ? "https_" : "http_then_https_";
    cases.push_back({.name = on + "header_field_over_64_kib", .path = path, .finalAnswer = withBigField, .status = 0});
    cases.push_back({.name = on + "reply_larger_than_memory",
                     .path = path,
                     .wrapper = memoryLimit,
                     .finalAnswer = gzipBomb,
                     .status = 1,
                     .reason = "out of memory"});
    cases.push_back({.name = on + "address_space_limit_and_huge_content_length",
                     .path = path,
                     .wrapper = memoryLimit,
                     .finalAnswer = hugeLength,
                     .status = 1,
                     .reason = "body ended after 23 of 900000000 bytes declared by Content-Length"});
    for (const int limit : {3, 4, 5, 6, 7, 8, 10, 12}) {
      const std::vector<std::string> descriptorLimit{"prlimit", "--nofile=" + std::to_string(limit), "--"};
      cases.push_back({.name = on + "descriptor_limit_" + std::to_string(limit),
                       .path = path,
                       .wrapper = descriptorLimit,
                       .finalAnswer = granted,
                       .status = -1,
                       .reason = "Too many open files"});
    }
  }
  cases.push_back({.name = "https_broken_openssl_configuration",
                   .path = Path::https,
                   .env = {brokenConfigurationSetting},
                   .finalAnswer = granted,
                   .status = 1,
                   .reason = "OpenSSL's configuration"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RarePaths, Hostile, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Started with stdin, stdout or stderr closed, as a careless parent may: the
// handoff's state, the sockets and the trace's account must not take their
// place. Accounting ends as it does with them open; a radreq reply with no
// stdout to go to is a failed run. Every row runs through both programs.

enum class Route { direct, httpRedirect, https, httpThenHttps, proxyRule };

std::vector<ChainCase> closedDescriptorCases() {
  const std::vector<std::pair<std::string, Route>> routes = {{"direct", Route::direct},
                                                             {"http_redirect", Route::httpRedirect},
                                                             {"https", Route::https},
                                                             {"http_then_https", Route::httpThenHttps},
                                                             {"proxy_rule", Route::proxyRule}};
  std::vector<ChainCase> cases;
  for (const int fd : {0, 1, 2}) {
    for (const auto& [routeName, route] : routes) {
      for (const bool isAuthentication : {true, false}) {
        const std::vector<std::string>& args = isAuthentication ? radreqArgs : acctArgs;
        const std::string& body = isAuthentication ? radreqBody : acctBody;
        const bool replyLost = isAuthentication && fd == 1;
        ChainCase c{.wire = {.name = std::string(isAuthentication ? "radreq_" : "acct_") + routeName + "_fd_" +
                                     std::to_string(fd) + "_closed",
                             .args = args,
                             .backend = {Listen::ipv4, 7080, {{.bytes = ok(reply)}}},
                             .requests = {formPost(args)},
                             .status = replyLost ? 1 : 0,
                             .out = isAuthentication && !replyLost ? reply + "\n" : "",
                             .reason = replyLost ? "reply line not written: Bad file descriptor" : "",
                             .closed = {fd}}};
        const tls::Connection overTls{true, "localhost", expectedPost(body, "/s", "localhost:7443")};
        switch (route) {
          case Route::direct:
            break;
          case Route::httpRedirect:
            c.wire.backend.answers = {{.bytes = redirect(307, "http://localhost:7081/on")}};
            c.others = {{{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedPost(body, "/on", "localhost:7081")}}};
            break;
          case Route::https:
            c.wire.backend.answers = {{.bytes = redirect(307, "https://localhost:7443/s")}};
            c.tls = {{{Listen::both, 7443, tls::Cert::trusted, {{.bytes = ok(reply)}}}, {overTls}}};
            break;
          case Route::httpThenHttps:
            c.wire.backend.answers = {{.bytes = redirect(307, "/on")},
                                      {.bytes = redirect(307, "https://localhost:7443/s")}};
            c.wire.requests.push_back(expectedPost(body, "/on"));
            c.tls = {{{Listen::both, 7443, tls::Cert::trusted, {{.bytes = ok(reply)}}}, {overTls}}};
            break;
          case Route::proxyRule:
            // Judged by the follow-up, and found unusable: sent as usual.
            c.wire.env = {"HTTP_PROXY=not a url", "REQUEST_METHOD=POST"};
            break;
        }
        cases.push_back(std::move(c));
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ClosedDescriptors, ChainTest, testing::ValuesIn(closedDescriptorCases()), chainCaseName);

// radbridge-trace's account never goes anywhere but stderr, and a reader
// that has gone changes nothing about the event: the same requests, reply
// line and status as radbridge's.
TEST(TraceStderr, GoneReaderChangesNothing) {
  for (const bool isRedirected : {false, true}) {
    SCOPED_TRACE(isRedirected ? "redirected" : "direct");
    std::vector<Answer> answers{{.bytes = ok(reply)}};
    if (isRedirected) answers.insert(answers.begin(), {.bytes = redirect(307, "/on")});
    harness::Command command{.args = radreqArgs};
    command.program = RADBRIDGE_TRACE;
    command.stderrMode = Stderr::closedPipe;
    const BackendRun run = runWithBackend({Listen::ipv4, 7080, answers}, command);
    EXPECT_EQ(run.result.signal, 0) << "ended by a signal";
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, reply + "\n");
    std::vector<ExpectedRequest> expected{expectedPost(radreqBody)};
    if (isRedirected) expected.push_back(expectedPost(radreqBody, "/on"));
    expectRequests(run.requests, expected);
  }
}

// ---------------------------------------------------------------------------
// Which follow-up radbridge executes: only the installation's. The first
// one found, beside radbridge or where the install puts it, must be a
// regular executable file that no one but root and the user radbridge runs
// as can change, in directories likewise up to one owned by root; anything
// else ends the run with status 1 and runs nothing. The follow-ups laid out
// here are real copies, so one that should have been refused and was run
// would grant the login. radbridge-trace names the follow-up and ends the
// same way.

constexpr uid_t otherUser = 65534;  // nobody
constexpr uid_t runningUser = 4242;
const std::vector<std::string> asRunningUser{"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--"};

struct PlaceCase {
  std::string name;
  // Lays out the follow-ups under the case's top directory; radbridge and
  // radbridge-trace are in its bin/.
  std::function<void(const std::filesystem::path& top)> arrange;
  Path path = Path::plain;  // plain: an http redirect to the back end itself
  std::vector<std::string> wrapper{};
  int status = 0;
  std::string reason{};      // status 1: what both radbridge-trace's reason and account hold
  std::size_t requests = 1;  // made to the back end
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class FollowupPlaces : public testing::TestWithParam<PlaceCase> {
 protected:
  void SetUp() override {
    hideInstalledFollowups();
    char pattern[] = "/tmp/radbridge-places-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top = pattern;
    std::filesystem::permissions(top, std::filesystem::perms(0755));
    std::filesystem::create_directory(top / "bin");
    std::filesystem::copy_file(RADBRIDGE_BINARY, top / "bin/radbridge");
    std::filesystem::copy_file(RADBRIDGE_TRACE, top / "bin/radbridge-trace");
    GetParam().arrange(top);
  }
  void TearDown() override { std::filesystem::remove_all(top); }

  BackendRun run(const std::string& program) {
    const PlaceCase& c = GetParam();
    harness::Command command{.args = radreqArgs, .env = {"SSL_CERT_FILE=" + tls::caFile()}};
    command.program = top / "bin" / program;
    command.wrapper = c.wrapper;
    std::optional<tls::ScriptedServer> server;
    std::vector<Answer> answers{{.bytes = redirect(307, "/on")}, {.bytes = ok(reply)}};
    if (c.path != Path::plain) {
      server.emplace(tls::ServerOptions{Listen::both, 7443, tls::Cert::trusted, {{.bytes = ok(reply)}}});
      answers = {{.bytes = redirect(307, "https://localhost:7443/s")}};
      if (c.path == Path::httpThenHttps) answers.insert(answers.begin(), {.bytes = redirect(307, "/on")});
    }
    return runWithBackend({Listen::ipv4, 7080, answers}, command);
  }

  std::filesystem::path top;
};

// A reason with "{top}" standing for the case's top directory.
std::string reasonIn(const std::filesystem::path& top, std::string reason) {
  if (const std::size_t at = reason.find("{top}"); at != std::string::npos) reason.replace(at, 5, top.string());
  return reason;
}

void expectOutcome(const PlaceCase& c, const BackendRun& run) {
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.result.status, c.status);
  EXPECT_EQ(run.result.out, c.status == 0 ? reply + "\n" : "");
  EXPECT_EQ(run.requests.size(), c.requests) << "requests made to the back end";
}

TEST_P(FollowupPlaces, OnlyTheInstallationsIsRun) {
  const BackendRun run = this->run("radbridge");
  expectOutcome(GetParam(), run);
  EXPECT_EQ(run.result.err, "");
}

TEST_P(FollowupPlaces, TracedNamesTheFollowupAndEndsTheSame) {
  const PlaceCase& c = GetParam();
  const BackendRun run = this->run("radbridge-trace");
  expectOutcome(c, run);
  expectTraceOutcome(run.result, c.status, reasonIn(top, c.reason));
  EXPECT_NE(run.result.err.find("handoff: radbridge would exec radbridge-followup"), std::string::npos)
      << visible(run.result.err);
  if (c.status == 1 && c.reason != "not found") {
    EXPECT_NE(run.result.err.find(": refused, "), std::string::npos) << visible(run.result.err);
  }
}

void copyFollowup(const std::filesystem::path& directory, const char* followup = RADBRIDGE_FOLLOWUP) {
  std::filesystem::create_directories(directory);
  std::filesystem::copy_file(followup, directory / std::filesystem::path(followup).filename());
}

void setOwner(const std::filesystem::path& path, uid_t owner) { ASSERT_EQ(lchown(path.c_str(), owner, owner), 0); }

void setMode(const std::filesystem::path& path, unsigned mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }

std::vector<PlaceCase> placeCases() {
  using Top = const std::filesystem::path&;
  const auto beside = [](Top top) { copyFollowup(top / "bin"); };
  const auto bothBeside = [](Top top) {
    copyFollowup(top / "bin");
    copyFollowup(top / "bin", RADBRIDGE_FOLLOWUP_TLS);
  };
  std::vector<PlaceCase> cases = {
      {.name = "beside_radbridge", .arrange = beside, .path = Path::plain, .status = 0, .requests = 2},
      {.name = "where_the_install_puts_it",
       .arrange = [](Top top) { copyFollowup(top / "bin" / RADBRIDGE_FOLLOWUP_RELATIVE_DIR); },
       .path = Path::plain,
       .status = 0,
       .requests = 2},
      {.name = "https_beside_radbridge", .arrange = bothBeside, .path = Path::https},
      {.name = "http_then_https_beside_radbridge",
       .arrange = bothBeside,
       .path = Path::httpThenHttps,
       .status = 0,
       .requests = 2},
      {.name = "missing_everywhere", .arrange = [](Top) {}, .path = Path::plain, .status = 1, .reason = "not found"},
      {.name = "owned_by_another_user",
       .arrange =
           [&](Top top) {
             beside(top);
             setOwner(top / "bin/radbridge-followup", otherUser);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: owned by uid 65534, neither root nor this user"},
      {.name = "writable_by_its_group",
       .arrange =
           [&](Top top) {
             beside(top);
             setMode(top / "bin/radbridge-followup", 0775);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: writable by others (mode 0775)"},
      {.name = "writable_by_all",
       .arrange =
           [&](Top top) {
             beside(top);
             setMode(top / "bin/radbridge-followup", 0757);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: writable by others (mode 0757)"},
      {.name = "not_executable",
       .arrange =
           [&](Top top) {
             beside(top);
             setMode(top / "bin/radbridge-followup", 0644);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: not executable"},
      {.name = "a_symbolic_link",
       .arrange = [](Top top) { std::filesystem::create_symlink(RADBRIDGE_FOLLOWUP, top / "bin/radbridge-followup"); },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: a symbolic link"},
      {.name = "a_directory",
       .arrange = [](Top top) { std::filesystem::create_directory(top / "bin/radbridge-followup"); },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: not a regular file"},
      // The planted program of a directory anyone can write to.
      {.name = "in_a_directory_writable_by_all",
       .arrange =
           [&](Top top) {
             beside(top);
             setMode(top / "bin", 0777);
             setOwner(top / "bin/radbridge-followup", otherUser);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: owned by uid 65534"},
      {.name = "in_a_sticky_directory_writable_by_all",
       .arrange =
           [&](Top top) {
             beside(top);
             setMode(top / "bin", 01777);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: the directory {top}/bin is writable by others (mode 1777)"},
      {.name = "in_a_directory_of_another_user",
       .arrange =
           [&](Top top) {
             beside(top);
             setOwner(top / "bin", otherUser);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: the directory {top}/bin is owned by uid 65534"},
      {.name = "where_the_install_puts_it_writable_by_all",
       .arrange =
           [&](Top top) {
             copyFollowup(top / "bin" / RADBRIDGE_FOLLOWUP_RELATIVE_DIR);
             setMode(std::filesystem::weakly_canonical(top / "bin" / RADBRIDGE_FOLLOWUP_RELATIVE_DIR), 0777);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "is writable by others (mode 0777)"},
      // The first found decides: a refused one is not passed over.
      {.name = "refused_beside_and_trusted_where_the_install_puts_it",
       .arrange =
           [&](Top top) {
             beside(top);
             setMode(top / "bin/radbridge-followup", 0777);
             copyFollowup(top / "bin" / RADBRIDGE_FOLLOWUP_RELATIVE_DIR);
           },
       .path = Path::plain,
       .status = 1,
       .reason = "refused: writable by others (mode 0777)"},
      // The TLS follow-up, straight from radbridge and at an https hop that
      // the plain one hands on.
      {.name = "https_owned_by_another_user",
       .arrange =
           [&](Top top) {
             bothBeside(top);
             setOwner(top / "bin/radbridge-followup-tls", otherUser);
           },
       .path = Path::https,
       .status = 1,
       .reason = "radbridge-followup-tls refused: owned by uid 65534"},
      {.name = "http_then_https_owned_by_another_user",
       .arrange =
           [&](Top top) {
             bothBeside(top);
             setOwner(top / "bin/radbridge-followup-tls", otherUser);
           },
       .path = Path::httpThenHttps,
       .status = 1,
       .reason = "radbridge-followup-tls refused: owned by uid 65534",
       .requests = 2},
      // Run as another user than root: its own files are trusted, up to a
      // directory of root's; one of a third user's above them is not.
      {.name = "own_files_of_the_running_user",
       .arrange =
           [&](Top top) {
             beside(top);
             setOwner(top / "bin", runningUser);
             setOwner(top / "bin/radbridge-followup", runningUser);
           },
       .path = Path::plain,
       .wrapper = asRunningUser,
       .status = 0,
       .requests = 2},
      {.name = "own_directory_under_one_of_another_user",
       .arrange =
           [&](Top top) {
             beside(top);
             setOwner(top, otherUser);
             setOwner(top / "bin", runningUser);
             setOwner(top / "bin/radbridge-followup", runningUser);
           },
       .path = Path::plain,
       .wrapper = asRunningUser,
       .status = 1,
       .reason = "refused: the directory {top} is owned by uid 65534"},
      {.name = "root_files_for_the_running_user",
       .arrange = beside,
       .path = Path::plain,
       .wrapper = asRunningUser,
       .status = 0,
       .requests = 2},
      {.name = "files_of_root_and_another_user_for_the_running_user",
       .arrange =
           [&](Top top) {
             beside(top);
             setOwner(top / "bin/radbridge-followup", otherUser);
           },
       .path = Path::plain,
       .wrapper = asRunningUser,
       .status = 1,
       .reason = "refused: owned by uid 65534"},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Followup, FollowupPlaces, testing::ValuesIn(placeCases()),
                         [](const testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

}  // namespace
