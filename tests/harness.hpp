// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs the real programs the way a RADIUS server does, against a scripted
// back end on loopback port 7080 that records the raw bytes of each request
// and answers each connection with the raw bytes a case gives.
//
// The words of src/README.md hold here too (request, answer, body, reply,
// run), and: a Command says how to start a program; its Result is how the
// process ended and what it wrote; a BackendRun is that Result with the
// requests the scripted back end received during the run.

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

// The programs and tests are built with ASan and UBSan. Their runtimes need
// terabytes of address space and descriptors of their own, so runs under
// resource limits are for the plain build only.
#ifdef RADBRIDGE_SANITIZED
inline constexpr bool isSanitizedBuild = true;
#else
inline constexpr bool isSanitizedBuild = false;
#endif

// What the back end does after sending its answer bytes.
enum class Then {
  close,  // orderly close (FIN): the end of a read-to-close body
  hold,   // keep the connection open until the client goes away
  reset,  // abortive close (RST)
};

struct Answer {
  std::string bytes;
  Then then = Then::close;
  bool readRequest = true;  // false: answer (or act) without reading the request
};

enum class Listen { ipv4, ipv6, both, none };

struct BackendOptions {
  Listen listen = Listen::ipv4;
  unsigned short port = 7080;
  std::vector<Answer> answers;  // one per connection; the last repeats
};

// A loopback TCP address of `family` (AF_INET or AF_INET6) and `port`.
struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
LoopbackAddress loopbackAddress(int family, unsigned short port);

// A listening TCP socket on the loopback address of `family` (the IPv6 one
// IPv6-only). `receiveBuffer` (bytes, 0 for the default) is set before the
// listen, so that accepted connections advertise a window that small.
int listenLoopback(int family, unsigned short port, int backlog = 64, int receiveBuffer = 0);

// Accepts connections on the loopback addresses `listen` names, one at a
// time on a thread of its own, handing each to `serveOne` with its number
// (0, 1, ...) and a descriptor that turns readable once the loop is told to
// stop. Stopped, and every descriptor closed, by stop() or the destructor.
class AcceptLoop {
 public:
  using ServeOne = std::function<void(int fd, std::size_t number, int stopFd)>;
  AcceptLoop(Listen listen, unsigned short port, ServeOne serveOne);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  ~AcceptLoop();
  void stop();

 private:
  std::vector<int> listeners_;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// What both scripted servers (plain here, TLS in tls_server.hpp) answer
// connection `number` with: the answers in turn, the last one repeating; an
// empty 200 when a case gives none.
inline constexpr char emptyOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
template <typename ScriptedAnswer>
ScriptedAnswer answerFor(const std::vector<ScriptedAnswer>& answers, std::size_t number) {
  if (answers.empty()) return ScriptedAnswer{.bytes = emptyOk};
  return answers[std::min(number, answers.size() - 1)];
}

// One whole request read with `readSome` (bytes read, 0 or less at the end):
// the head, then as many body bytes as its Content-Length declares. Less if
// the connection ends first.
std::string readWholeRequest(const std::function<long(char* buffer, std::size_t size)>& readSome);
// Reads and drops bytes until the client closes, the stop descriptor fires or
// `timeoutMs` pass without a byte, so unread bytes never turn a FIN into a RST.
void drainUntilClosed(int fd, int stopFd, int timeoutMs);

// The scripted plain back end, answering each connection as `options` say
// and keeping the raw bytes of each request.
class ScriptedBackend {
 public:
  explicit ScriptedBackend(const BackendOptions& options);
  // Stops it: the raw bytes received, one entry per accepted connection.
  std::vector<std::string> stop();

 private:
  void serveConnection(int fd, const Answer& answer, int stopFd);
  std::vector<std::string> requests_;
  AcceptLoop loop_;  // last, so that it stops before the rest goes
};

enum class Stdout {
  pipe,
  closedPipe,  // the read end closed before the run starts
  devFull,     // every write fails with ENOSPC
  notOpen,     // descriptor 1 not open at all
  given,       // Command::stdoutFd, which the caller reads
};

enum class Stderr {
  pipe,
  closedPipe,  // the read end closed before the run starts
  notOpen,     // descriptor 2 not open at all
};

// How to start a program for one run.
struct Command {
  std::vector<std::string> args;   // after the program name
  std::vector<std::string> env{};  // NAME=value; nothing else is inherited
  Stdout stdoutMode = Stdout::pipe;
  std::chrono::seconds limit{60};
  bool inheritIgnoredSigpipe = false;  // start it with SIGPIPE ignored, as some parents do
  bool inheritBlockedSigpipe = false;  // start it with SIGPIPE blocked, which also survives exec
  std::string program = RADBRIDGE_BINARY;
  // A command that starts the program, e.g. {"prlimit", "--nofile=5", "--"}.
  std::vector<std::string> wrapper{};
  int stdoutFd = -1;  // with Stdout::given
  Stderr stderrMode = Stderr::pipe;
  bool stdinOpen = true;  // /dev/null; false: descriptor 0 not open at all
};

struct Result {
  int status = -1;        // exit status, or -1 when ended by a signal
  int signal = 0;         // the signal that ended it
  bool timedOut = false;  // killed at the limit
  std::string out;        // not with Stdout::given
  std::string err;        // with Stderr::pipe
  std::chrono::milliseconds elapsed{0};
};

// A program started and not yet waited for.
struct StartedProgram {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout pipe, when it has one
  int err = -1;  // read end of its stderr
  std::chrono::steady_clock::time_point startedAt;
  std::chrono::seconds limit{60};
};
StartedProgram startProgram(const Command& command);
// Reads its stdout (when piped) and stderr until both close, then waits for
// it; killed when the command's limit passes first.
Result waitForProgram(const StartedProgram& started);

// Starts the program the way a RADIUS server does and waits for its end.
Result runProgram(const Command& command);

// A run against the scripted back end, and the back end's log of it.
struct BackendRun {
  Result result;
  std::vector<std::string> requests;
};
BackendRun runWithBackend(const BackendOptions& backend, const Command& command);

// Text with "\n" line ends turned into CRLF, for writing HTTP heads as data.
std::string crlf(const std::string& text);

// The exact request radbridge sends for a form body.
std::string expectedPost(const std::string& body, const std::string& target = "/velmarion/api/admin",
                         const std::string& host = "localhost:7080");
std::string expectedGet(const std::string& target, const std::string& host);

// What one connection must carry: these bytes exactly, or (formPost) the
// post of the form made of four arguments, checked by decoding its body.
struct ExpectedRequest {
  ExpectedRequest() = default;
  ExpectedRequest(std::string exactBytes) : bytes(std::move(exactBytes)) {}
  ExpectedRequest(const char* exactBytes) : bytes(exactBytes) {}
  std::string bytes;
  std::optional<std::vector<std::string>> formArgs;
};
// The post of the form radbridge makes of `args` (mode, status, sip, user
// name), for arguments whose escaped form a table should not spell out.
ExpectedRequest formPost(const std::vector<std::string>& args);

// Checks one request that arrived against what was expected; `who` and
// the request's number name it in failure messages.
void expectRequest(const std::string& seen, const ExpectedRequest& expected, const std::string& who = "request");
void expectRequests(const std::vector<std::string>& seen, const std::vector<ExpectedRequest>& expected,
                    const std::string& who = "the back end");

// The event most cases make: alice's login or accounting start from the NAS
// at 10.0.0.1, and the form bodies radbridge makes of them.
inline const std::vector<std::string> radreqArgs{"radreq", "Start", "10.0.0.1", "alice"};
inline const std::vector<std::string> acctArgs{"acct", "Start", "10.0.0.1", "alice"};
inline const std::string radreqBody = "User-Name=alice&client_ua=&mode=radreq&sip=10.0.0.1&status=Start";
inline const std::string acctBody = "User-Name=alice&client_ua=&mode=acct&sip=10.0.0.1&status=Start";

// A 200 answer carrying `body` with its Content-Length.
std::string ok(const std::string& body);
// The reason phrase of a redirect status.
std::string reasonPhrase(int code);
// A redirect answer: `code` with its reason phrase, Location, no body.
std::string redirect(int code, const std::string& location);

// gzip made by zlib, one member per call; gzip of `size` zero bytes, made in
// pieces so that the zeros are never held whole.
std::string gzip(const std::string& text);
std::string gzipZeros(std::size_t size);

// For building CHAP values the way a NAS does: MD5 of bytes, and the
// lower-case hex text of bytes.
std::string md5Digest(const std::string& bytes);
std::string hexText(const std::string& bytes);

// Printable rendering of bytes, for failure messages.
std::string visible(const std::string& bytes);

}  // namespace harness
