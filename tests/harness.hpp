#pragma once

// Runs the real radbridge binary the way a RADIUS server does, against a
// scripted back end on loopback port 7080 that records the raw bytes of each
// request and answers each connection with the raw bytes a case gives.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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

// The raw bytes received, one entry per accepted connection.
struct Backend;
Backend* startBackend(const BackendOptions& options);
std::vector<std::string> stopBackend(Backend* backend);

enum class Stdout {
  pipe,
  closedPipe,  // the read end closed before the run starts
  devFull,     // every write fails with ENOSPC
  notOpen,     // descriptor 1 not open at all
};

struct Run {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // NAME=value; nothing else is inherited
  Stdout stdoutMode = Stdout::pipe;
  std::chrono::seconds limit{60};
  bool inheritIgnoredSigpipe = false;  // start it with SIGPIPE ignored, as some parents do
  bool inheritBlockedSigpipe = false;  // start it with SIGPIPE blocked, which also survives exec
  std::string program = RADBRIDGE_BINARY;
  // A command that starts the program, e.g. {"prlimit", "--nofile=5", "--"}.
  std::vector<std::string> wrapper;
};

struct Result {
  int status = -1;        // exit status, or -1 when ended by a signal
  int signal = 0;         // the signal that ended it
  bool timedOut = false;  // killed at the limit
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

Result runRadbridge(const Run& run);

// Convenience: the back end's log for one run.
struct Exchange {
  Result result;
  std::vector<std::string> requests;
};
Exchange exchange(const BackendOptions& backend, const Run& run);

// Text with "\n" line ends turned into CRLF, for writing HTTP heads as data.
std::string crlf(const std::string& text);

// The exact request radbridge sends for a form body.
std::string expectedPost(const std::string& body, const std::string& target = "/velmarion/api/admin",
                         const std::string& host = "localhost:7080");
std::string expectedGet(const std::string& target, const std::string& host);

// A listening TCP socket on the loopback address of `family` (AF_INET or
// AF_INET6, the latter IPv6-only), backlog 64.
int listenLoopback(int family, unsigned short port);

// Pieces the scripted servers (plain here, TLS in tls_server.cpp) share.
// True once `data` holds a whole request: the head and as many body bytes as
// its Content-Length declares.
bool isWholeRequest(const std::string& data);
// Reads and drops bytes until the client closes, the stop pipe fires or
// `timeoutMs` pass without a byte, so unread bytes never turn a FIN into a RST.
void drainUntilClosed(int fd, int stopFd, int timeoutMs);
// Accepts connections on `listeners` one at a time, handing each to
// `serveOne` with its number (0, 1, ...), until the stop pipe fires.
void acceptConnections(const std::vector<int>& listeners, int stopFd,
                       const std::function<void(int fd, std::size_t number)>& serveOne);

// The form escaping rule, stated on its own for building expected bodies:
// letters, digits and -_.~ as they are, a blank as "+", any other byte %XX.
std::string formEscaped(const std::string& text);

// The form body radbridge builds from its four arguments, keys in byte order.
std::string formBodyFor(const std::vector<std::string>& args);

// For building CHAP values the way a NAS does: MD5 of bytes, and the
// lower-case hex text of bytes.
std::string md5Digest(const std::string& bytes);
std::string hexText(const std::string& bytes);

// Printable rendering of bytes, for failure messages.
std::string visible(const std::string& bytes);

}  // namespace harness
