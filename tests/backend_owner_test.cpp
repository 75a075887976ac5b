// SPDX-License-Identifier: Apache-2.0
// Whom radbridge believes on the back end's address. Port 7080 is not
// privileged, so another local user can listen on whichever loopback address
// the back end leaves free, or on both while it is down: such a listener must
// get no byte, and its answer must never count. Root's socket is believed,
// and the back-end user named in /etc/radbridge/backend-user; nobody else.
//
// The foreign listeners are real processes of other users (setpriv); the
// setting file lives in an overlay over /etc in this test's own mount
// namespace, so the machine's /etc is never touched.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/socket_owner.hpp"
#include "wire_case.hpp"

using harness::Listen;

namespace {

constexpr uid_t nobody = 65534;
constexpr uid_t loginUser = 1000;   // UID_MIN on Debian: the first ordinary login user
constexpr uid_t serviceUser = 942;  // a system account's uid, below UID_MIN

// Gives this test process a mount namespace of its own and /etc an overlay
// there, writable without changing the machine's. The overlay's layers are
// on a tmpfs mounted over /tmp only while the overlay is made: the overlay
// keeps its own hold on them, and no folder is left in the real /tmp, not
// even by a process killed at its time limit (every case is a process).
class PrivateEtc : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir("/tmp/upper", 0755), 0);
    ASSERT_EQ(mkdir("/tmp/work", 0755), 0);
    ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/upper,workdir=/tmp/work"), 0)
        << std::strerror(errno);
    ASSERT_EQ(umount("/tmp"), 0) << "umount /tmp: " << std::strerror(errno);
  }
};
const auto* privateEtc = testing::AddGlobalTestEnvironment(new PrivateEtc);

// /etc/radbridge/backend-user as a case lays it out; no content: no file.
struct Setting {
  std::string content{};
  mode_t mode = 0644;
  uid_t owner = 0;
  mode_t directoryMode = 0755;
  bool isSymlink = false;  // the name a link to a file that is fine itself
  // UID_MIN in /etc/login.defs: as this machine has it (-1), none (0), or this.
  int uidMin = -1;
};

// /etc/login.defs as this machine has it, before any case changes it.
const std::string loginDefs = [] {
  std::ifstream file("/etc/login.defs");
  return std::string(std::istreambuf_iterator<char>(file), {});
}();

// /etc/login.defs with UID_MIN set to `uidMin` (0: without it), everything else kept.
std::string loginDefsWith(int uidMin) {
  if (uidMin < 0) return loginDefs;
  std::string content = uidMin ? "UID_MIN\t\t\t" + std::to_string(uidMin) + "\n" : "";
  std::istringstream lines(loginDefs);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("UID_MIN")) content += line + "\n";
  }
  return content;
}

void layOut(const Setting& setting) {
  std::ofstream("/etc/login.defs") << loginDefsWith(setting.uidMin);
  std::filesystem::remove_all("/etc/radbridge");
  if (setting.content.empty()) return;
  ASSERT_EQ(mkdir("/etc/radbridge", 0700), 0);
  ASSERT_EQ(chmod("/etc/radbridge", setting.directoryMode), 0);
  const std::string file = setting.isSymlink ? "/etc/radbridge/elsewhere" : "/etc/radbridge/backend-user";
  std::ofstream(file) << setting.content;
  ASSERT_EQ(chmod(file.c_str(), setting.mode), 0);
  ASSERT_EQ(chown(file.c_str(), setting.owner, setting.owner), 0);
  if (setting.isSymlink) {
    ASSERT_EQ(symlink("elsewhere", "/etc/radbridge/backend-user"), 0);
  }
}

// A listener of another user's on loopback (foreign_listener.cpp).
struct Foreign {
  int family = AF_INET6;
  uid_t uid = nobody;
  unsigned short port = 7080;
  bool answerFirst = false;  // answers and closes before the request comes
  bool isBelieved = false;   // the request reaches it and its answer counts
  bool isDualStack = false;  // on [::], for IPv4 and IPv6 alike (`family` aside)
  int connections = 0;       // when not 0, how many it must be made
};

struct StartedForeign {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

StartedForeign startForeign(const Foreign& foreign) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string uid = std::to_string(foreign.uid);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const std::string family = foreign.isDualStack ? "46" : foreign.family == AF_INET6 ? "6" : "4";
    const std::string port = std::to_string(foreign.port);
    execlp("setpriv", "setpriv", ("--reuid=" + uid).c_str(), ("--regid=" + uid).c_str(), "--clear-groups", "--",
           FOREIGN_LISTENER, family.c_str(), port.c_str(), foreign.answerFirst ? "--answer-first" : nullptr, nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Up once it says so; a listener that cannot listen ends instead.
  std::string said;
  char c;
  pollfd wait{out[0], POLLIN, 0};
  while (said.find('\n') == std::string::npos && poll(&wait, 1, 10000) == 1 && read(out[0], &c, 1) == 1) said += c;
  if (said != "listening\n") throw std::runtime_error("foreign listener of uid " + uid + " did not start: " + said);
  return {pid, in[1], out[0]};
}

// Stops it once it has finished with the connection in hand: what it
// received, a "received N" line per connection.
std::string stopForeign(const StartedForeign& started) {
  close(started.in);
  const std::string log = readAll(started.out);
  close(started.out);
  int status = 0;
  waitpid(started.pid, &status, 0);
  return log;
}

struct OwnerCase {
  ChainCase chain;  // the run, root's back end (if any) and the outcome
  std::vector<Foreign> foreign{};
  Setting setting{};
  std::string traceLine{};                     // held by one line of radbridge-trace's account
  std::vector<std::string> otherTraceLines{};  // and each of these by another
  std::string absentTraceLine{};               // held by none
};

// Built by assignment: g++ 12 warns of members left out of nested
// designated initializers that hold strings.
OwnerCase ownerCase(WireCase wire, std::vector<Foreign> foreign, std::string traceLine = {}, Setting setting = {}) {
  OwnerCase c;
  c.chain.wire = std::move(wire);
  c.chain.trust = Trust::systemOnly;
  c.foreign = std::move(foreign);
  c.traceLine = std::move(traceLine);
  c.setting = std::move(setting);
  return c;
}

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.chain.wire.name; }

harness::Result runOwnerCase(const OwnerCase& c, const std::string& program) {
  layOut(c.setting);
  std::vector<StartedForeign> started;
  for (const Foreign& foreign : c.foreign) started.push_back(startForeign(foreign));
  const harness::Result result = runChainCase(c.chain, program);
  for (std::size_t i = 0; i < started.size(); ++i) {
    const std::string log = stopForeign(started[i]);
    const Foreign& foreign = c.foreign[i];
    const std::string who = "the listener of uid " + std::to_string(foreign.uid);
    if (foreign.isBelieved) {
      EXPECT_TRUE(log.starts_with("received ") && log != "received 0\n") << who << " got no request: " << log;
    } else {
      // Connected to, perhaps, and left at once: never a byte.
      EXPECT_TRUE(log.empty() || log.find_first_not_of("received 0\n") == std::string::npos)
          << who << " was sent bytes: " << log;
    }
    if (foreign.connections) {
      int made = 0;
      for (std::size_t at = 0; (at = log.find("received ", at)) != std::string::npos; ++at) ++made;
      EXPECT_EQ(made, foreign.connections) << who << ": " << log;
    }
  }
  return result;
}

// The outcomes, as the tables name them.
const std::string reply = "Tmp-String-0 = \"wonderland\"";
const std::string foreignReply = "Tmp-String-0 = \"owned\"";
const std::string notBelieved = "neither root nor the back end's user";
const std::string sharedWarning = "warning: nobody is an account shared by every service";
std::string loginWarning(uid_t uidMin) {
  return "is a login user's (at or above UID_MIN, " + std::to_string(uidMin) + ", in /etc/login.defs)";
}
const std::string chapEnv0 = "CHAP_PASSWORD=0x01" + std::string(32, 'a');
const std::string chapEnv1 = "CHAP_CHALLENGE=0x000102030405060708090a0b0c0d0e0f";

harness::BackendOptions down() { return {Listen::none, 7080, {}}; }
harness::BackendOptions rootsOn(Listen listen) { return {listen, 7080, {{.bytes = harness::ok(reply)}}}; }

// A run whose every address is held by someone not believed: status 1,
// nothing on stdout.
WireCase refused(std::string name, std::vector<std::string> args, std::vector<std::string> env = {}) {
  return {.name = std::move(name),
          .args = std::move(args),
          .env = std::move(env),
          .backend = down(),
          .status = 1,
          .reason = notBelieved};
}

std::vector<OwnerCase> impostorCases() {
  using harness::acctArgs;
  using harness::radreqArgs;
  const std::vector<std::string> chap = {chapEnv0, chapEnv1};
  std::vector<OwnerCase> cases;
  // The back end down and another user on both addresses, or on ::1 with
  // 127.0.0.1 refusing: no byte to it, its reply never printed, an
  // accounting record never acknowledged.
  for (const auto& [mode, args, env] :
       {std::tuple{"radreq", radreqArgs, std::vector<std::string>{}}, std::tuple{"radreq_chap", radreqArgs, chap},
        std::tuple{"acct", acctArgs, std::vector<std::string>{}}}) {
    cases.push_back(ownerCase(refused(std::string("impostor_on_ipv6_") + mode, args, env), {{.family = AF_INET6}},
                              "owner [::1]:7080: uid 65534 (nobody): not trusted"));
    cases.push_back(ownerCase(refused(std::string("impostor_on_both_") + mode, args, env),
                              {{.family = AF_INET}, {.family = AF_INET6}},
                              "owner 127.0.0.1:7080: uid 65534 (nobody): not trusted"));
  }
  // An impostor on 127.0.0.1, which radbridge tries first, beside root's
  // back end on ::1: the event goes to the back end.
  for (const auto& [mode, args, out, body] : {std::tuple{"radreq", radreqArgs, reply + "\n", harness::radreqBody},
                                              std::tuple{"acct", acctArgs, std::string(), harness::acctBody}}) {
    WireCase wire{.name = std::string("impostor_on_ipv4_beside_backend_") + mode,
                  .args = args,
                  .backend = rootsOn(Listen::ipv6),
                  .requests = {harness::expectedPost(body)},
                  .out = out};
    cases.push_back(ownerCase(std::move(wire), {{.family = AF_INET}}, "owner [::1]:7080: uid 0 (root): trusted"));
  }
  // An answer written before the request and the connection closed at
  // once: the kernel no longer knows whose it was, so it is not believed.
  cases.push_back(ownerCase(refused("impostor_answering_first", radreqArgs),
                            {{.family = AF_INET6, .answerFirst = true}}, "owner [::1]:7080: "));
  // An ordinary login user is no more believed than nobody.
  cases.push_back(ownerCase(refused("login_user_unnamed", radreqArgs), {{.family = AF_INET6, .uid = loginUser}},
                            "owner [::1]:7080: uid 1000"));
  // Under CGI the follow-up makes the first request: the same rule.
  cases.push_back(
      ownerCase(refused("impostor_met_by_followup", radreqArgs, {"HTTP_PROXY=not a url", "REQUEST_METHOD=POST"}),
                {{.family = AF_INET6}}, "owner [::1]:7080: uid 65534 (nobody): not trusted"));
  // Where the back end redirects is its own choice: a hop held by another
  // user is followed as before.
  WireCase hop{.name = "redirected_hop_held_by_another_user",
               .args = radreqArgs,
               .backend = {Listen::ipv4, 7080, {{.bytes = harness::redirect(307, "http://127.0.0.1:7081/x")}}},
               .requests = {harness::expectedPost(harness::radreqBody)},
               .out = foreignReply + "\n"};
  cases.push_back(ownerCase(std::move(hop), {{.family = AF_INET, .port = 7081, .isBelieved = true}},
                            "owner 127.0.0.1:7080: uid 0 (root): trusted"));
  return cases;
}

// The back end's own user, named once by the administrator.
std::vector<OwnerCase> namedUserCases() {
  using harness::radreqArgs;
  const auto believed = [](std::string name, uid_t uid, Setting setting, std::string warning = {}) {
    OwnerCase c =
        ownerCase({.name = std::move(name), .args = radreqArgs, .backend = down(), .out = foreignReply + "\n"},
                  {{.family = AF_INET, .uid = uid, .isBelieved = true}},
                  "owner 127.0.0.1:7080: uid " + std::to_string(uid), std::move(setting));
    // An account of the back end's own draws no warning.
    if (warning.empty())
      c.absentTraceLine = "warning: ";
    else
      c.otherTraceLines = {std::move(warning)};
    return c;
  };
  const auto notNamed = [](std::string name, uid_t uid, Setting setting, std::string traceLine) {
    return ownerCase(refused(std::move(name), radreqArgs), {{.family = AF_INET, .uid = uid}}, std::move(traceLine),
                     std::move(setting));
  };
  const std::string named = std::to_string(serviceUser) + "\n";
  return {
      believed("named_by_uid", serviceUser, {.content = named}),
      // Believed as named, but said to be an account that others may hold.
      believed("named_by_name_from_passwd", nobody, {.content = "# the back end runs as\n  nobody  \n"}, sharedWarning),
      believed("named_nobody_by_uid", nobody, {.content = std::to_string(nobody)}, sharedWarning),
      believed("named_login_user", loginUser, {.content = std::to_string(loginUser), .uidMin = loginUser},
               loginWarning(loginUser)),
      // Without UID_MIN in /etc/login.defs, its default: 1000.
      believed("named_login_user_uid_min_unset", loginUser, {.content = std::to_string(loginUser), .uidMin = 0},
               loginWarning(1000)),
      believed("named_user_at_uid_min_of_login_defs", serviceUser,
               {.content = named, .uidMin = static_cast<int>(serviceUser)}, loginWarning(serviceUser)),
      believed("named_user_under_uid_min_of_login_defs", serviceUser,
               {.content = named, .uidMin = static_cast<int>(serviceUser) + 1}),
      notNamed("another_user_than_named", serviceUser + 1, {.content = named},
               "uid 942 is the one named in /etc/radbridge/backend-user"),
      notNamed("setting_writable_by_group", serviceUser, {.content = named, .mode = 0664},
               "/etc/radbridge/backend-user is not a regular file of root's alone"),
      notNamed("setting_writable_by_others", serviceUser, {.content = named, .mode = 0646},
               "/etc/radbridge/backend-user is not a regular file of root's alone"),
      notNamed("setting_owned_by_its_user", serviceUser, {.content = named, .owner = serviceUser},
               "/etc/radbridge/backend-user is not a regular file of root's alone"),
      notNamed("setting_directory_writable_by_others", serviceUser, {.content = named, .directoryMode = 0777},
               "/etc/radbridge is not root's alone"),
      notNamed("setting_a_symlink", serviceUser, {.content = named, .isSymlink = true},
               "/etc/radbridge/backend-user: Too many levels of symbolic links"),
      notNamed("setting_names_no_user", serviceUser, {.content = "# nobody yet\n"}, "names no user"),
      notNamed("setting_names_unknown_user", serviceUser, {.content = "velmarion-nosuchuser\n"},
               "who is not in /etc/passwd"),
      notNamed("nothing_named", serviceUser, {},
               "no back-end user is named in /etc/radbridge/backend-user; if it is the back end, name its user"),
  };
}

// A back end on dual-stack [::]:7080 takes 127.0.0.1's connections as IPv6
// sockets with the v4-mapped addresses: believed there on the first
// connection (not refused first and found again on ::1), and an impostor
// there refused on both addresses.
std::vector<OwnerCase> dualStackCases() {
  using harness::radreqArgs;
  const auto believed = [](std::string name, uid_t uid, std::string owner, Setting setting) {
    return ownerCase({.name = std::move(name), .args = radreqArgs, .backend = down(), .out = foreignReply + "\n"},
                     {{.uid = uid, .isBelieved = true, .isDualStack = true, .connections = 1}},
                     "owner 127.0.0.1:7080: uid " + std::to_string(uid) + " (" + owner + "): trusted",
                     std::move(setting));
  };
  OwnerCase impostor = ownerCase(refused("impostor_on_dual_stack", radreqArgs), {{.uid = nobody, .isDualStack = true}},
                                 "owner 127.0.0.1:7080: uid 65534 (nobody): not trusted");
  impostor.otherTraceLines = {"owner [::1]:7080: uid 65534 (nobody): not trusted"};
  return {
      believed("dual_stack_backend_of_root", 0, "root", {}),
      believed("dual_stack_backend_of_named_user", serviceUser, "no name in /etc/passwd",
               {.content = std::to_string(serviceUser)}),
      std::move(impostor),
  };
}

class BackendOwner : public testing::TestWithParam<OwnerCase> {};

std::string ownerCaseName(const testing::TestParamInfo<OwnerCase>& info) { return info.param.chain.wire.name; }

}  // namespace

// radbridge's own clock, which socket_owner.cpp reads; the same clock.
std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

TEST_P(BackendOwner, Exchange) {
  const harness::Result result = runOwnerCase(GetParam(), RADBRIDGE_BINARY);
  EXPECT_EQ(result.err, "");
}

TEST_P(BackendOwner, Traced) {
  const OwnerCase& c = GetParam();
  const harness::Result result = runOwnerCase(c, RADBRIDGE_TRACE);
  expectTraceOutcome(result, c.chain.wire.status, c.chain.wire.reason);
  EXPECT_NE(result.err.find(c.traceLine), std::string::npos) << harness::visible(result.err);
  for (const std::string& line : c.otherTraceLines) {
    EXPECT_NE(result.err.find(line), std::string::npos) << line << " in " << harness::visible(result.err);
  }
  if (!c.absentTraceLine.empty()) {
    EXPECT_EQ(result.err.find(c.absentTraceLine), std::string::npos) << harness::visible(result.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Impostors, BackendOwner, testing::ValuesIn(impostorCases()), ownerCaseName);
INSTANTIATE_TEST_SUITE_P(NamedUser, BackendOwner, testing::ValuesIn(namedUserCases()), ownerCaseName);
INSTANTIATE_TEST_SUITE_P(DualStack, BackendOwner, testing::ValuesIn(dualStackCases()), ownerCaseName);

// What the kernel's answer means, on connections made here: the other end's
// owner while it is open, and no owner once it is gone (a closed end reports
// uid 0, which must not pass for root).
TEST(PeerOwner, TellsTheOwnerOfAnOpenEndAndNoneOfAClosedOne) {
  const auto until = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  for (const uid_t owner : {uid_t{0}, nobody}) {
    setfsuid(owner);  // the listener's socket is created as `owner`
    const int listener = harness::listenLoopback(AF_INET, 7080);
    setfsuid(0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    const harness::LoopbackAddress address = harness::loopbackAddress(AF_INET, 7080);
    ASSERT_EQ(connect(client, address.get(), address.size), 0);
    const PeerOwner beforeAccept = peerOwner(client, until());
    EXPECT_EQ(beforeAccept.state, PeerState::owned);
    EXPECT_EQ(beforeAccept.uid, owner);

    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const PeerOwner afterAccept = peerOwner(client, until());
    EXPECT_EQ(afterAccept.state, PeerState::owned);
    EXPECT_EQ(afterAccept.uid, 0u) << "accepted by root";

    close(accepted);
    close(listener);
    // Our ACK of its FIN turns the closed end into a time-wait socket.
    for (int i = 0; i < 100; ++i) {
      if (peerOwner(client, until()).state != PeerState::owned) break;
      usleep(10000);
    }
    EXPECT_EQ(peerOwner(client, until()).state, PeerState::unknown);
    close(client);
  }
}
