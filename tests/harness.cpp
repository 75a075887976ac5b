// SPDX-License-Identifier: Apache-2.0
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifndef RADBRIDGE_BINARY
#error "RADBRIDGE_BINARY must name the binary under test"
#endif

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or the stop descriptor fires; false on stop or timeout.
bool waitReadable(int fd, int stopFd, int timeoutMs) {
  // The byte in the stop pipe is not read by the waits, so once it is written the pipe stays
  // readable and later waits return false at once too.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int ready = poll(fds, 2, timeoutMs);
  // Stop wins even when `fd` has data. A hang-up or an error counts as readable, so that the
  // caller's next recv reports it. A poll that fails, for instance by a signal, gives false like a
  // timeout.
  return ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN);
}

// Looks at what follows a CRLF, so the request line is passed over. The first matching field
// counts, and a head without one gives 0, which makes a GET whole at its empty line.
std::size_t contentLengthOf(const std::string& head) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    static constexpr char name[] = "content-length:";
    // The name has 15 characters, sizeof less the closing zero. Stopping when fewer are left keeps
    // the comparison below inside the head; the subtraction cannot wrap, as pos is at most the
    // head's size.
    if (head.size() - pos < sizeof name - 1) break;
    bool matches = true;
    for (std::size_t i = 0; i + 1 < sizeof name; ++i) {
      // Only the received side is lowered, so `name` must stay in lower case. The cast is needed
      // because tolower is undefined for negative values other than EOF.
      if (std::tolower(static_cast<unsigned char>(head[pos + i])) != name[i]) matches = false;
    }
    if (matches) return std::strtoul(head.c_str() + pos + sizeof name - 1, nullptr, 10);
  }
  return 0;
}

// True once `data` holds the head and as many body bytes as it declares.
bool isWholeRequest(const std::string& data) {
  // With the empty line's CRLF pair found at 200 and a declared length of 66, the request is whole
  // from 200 + 4 + 66 = 270 bytes on. Bytes beyond that do not make it less whole.
  const std::size_t headEnd = data.find("\r\n\r\n");
  return headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLengthOf(data.substr(0, headEnd + 2));
}

// Runs on the thread of AcceptLoop and serves connections one after another, so `number` follows
// the order of acceptance over both listeners and two calls of serveOne do not overlap.
void acceptUntilStopped(const std::vector<int>& listeners, int stopFd, const AcceptLoop::ServeOne& serveOne) {
  // A client that leaves in mid-answer must fail the server's write with
  // EPIPE (OpenSSL writes with write(2)), not end the test by SIGPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // Holds for this thread alone; the thread that starts the programs keeps its own mask.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::size_t number = 0;
  for (;;) {
    std::vector<pollfd> fds;
    for (const int fd : listeners) fds.push_back({fd, POLLIN, 0});
    fds.push_back({stopFd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // Checked before the listeners, so connections still waiting in the backlog at the stop are
    // not served.
    if (fds.back().revents & POLLIN) return;
    // The bound leaves out the last entry, which is the stop descriptor and not a listener.
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      // From here the descriptor belongs to serveOne, which has to close it. It also gets stopFd,
      // so that a long wait inside it can end when the loop is stopped.
      if (fd >= 0) serveOne(fd, number++, stopFd);
    }
  }
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a departed client
    // into an error return.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up, which some cases expect
    sent += static_cast<std::size_t>(n);
  }
}

// The pointers lead into the strings themselves. The vector passed in must outlive them and must
// not grow, or they dangle. The null at the end is the terminator that the spawn call needs.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// A family other than AF_INET is taken as IPv6. The size is stored too, because bind and connect
// need the length of the actual address type, not of the storage.
LoopbackAddress loopbackAddress(int family, unsigned short port) {
  LoopbackAddress address;
  if (family == AF_INET) {
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address.storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.size = sizeof ipv4;
  } else {
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    ipv6.sin6_addr = in6addr_loopback;
    address.size = sizeof ipv6;
  }
  return address;
}

// The caller owns the returned descriptor; failure throws. A receiveBuffer of 0 leaves the
// system's size.
int listenLoopback(int family, unsigned short port, int backlog, int receiveBuffer) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  // Lets a following test listen on the same port while connections of the previous one are still
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Must come before listen: accepted sockets inherit the size, and the window scale is settled in
  // the handshake.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const LoopbackAddress address = loopbackAddress(family, port);
  if (bind(fd, address.get(), address.size) != 0 || listen(fd, backlog) != 0) {
    // Taken before close, which may change errno.
    const std::string error = std::strerror(errno);
    close(fd);
    throw std::runtime_error("listen on port " + std::to_string(port) + ": " + error);
  }
  return fd;
}

// The listeners are open before the thread starts, so a client can connect as soon as the
// constructor returns. Listen::none opens none, and the thread then just waits for the stop.
AcceptLoop::AcceptLoop(Listen listen, unsigned short port, ServeOne serveOne) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (listen == Listen::ipv4 || listen == Listen::both) listeners_.push_back(listenLoopback(AF_INET, port));
  if (listen == Listen::ipv6 || listen == Listen::both) listeners_.push_back(listenLoopback(AF_INET6, port));
  // std::thread copies its arguments, so the thread works on its own list of listeners.
  thread_ = std::thread(acceptUntilStopped, listeners_, stopPipe_[0], std::move(serveOne));
}

AcceptLoop::~AcceptLoop() { stop(); }

// Must not be called from within serveOne, which runs on the thread that is joined here. A second
// call, such as the destructor's after an explicit stop, finds -1 in the pipe and returns.
void AcceptLoop::stop() {
  if (stopPipe_[1] < 0) return;
  const char stop = 1;
  if (write(stopPipe_[1], &stop, 1) != 1) std::abort();  // the thread would never end
  // The join comes before the closes; otherwise the thread could poll descriptors already closed,
  // or reused for something else.
  thread_.join();
  for (const int fd : listeners_) close(fd);
  listeners_.clear();
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  stopPipe_[0] = stopPipe_[1] = -1;
}

// readSome follows recv: 0 means the end and a negative value a failure. Both end the reading, and
// what has come so far is returned, so the result may be an incomplete request or empty.
std::string readWholeRequest(const std::function<long(char* buffer, std::size_t size)>& readSome) {
  std::string data;
  char buffer[65536];
  while (!isWholeRequest(data)) {
    const long n = readSome(buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// The timeout starts anew after each piece, so it limits the silence and not the whole duration.
void drainUntilClosed(int fd, int stopFd, int timeoutMs) {
  while (waitReadable(fd, stopFd, timeoutMs)) {
    char sink[4096];
    if (recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// The lambda keeps its own copy of the answers, so `options` need not outlive the constructor. The
// thread starts while loop_ is being initialised, so requests_ has to be constructed before it.
ScriptedBackend::ScriptedBackend(const BackendOptions& options)
    : loop_(options.listen, options.port, [this, answers = options.answers](int fd, std::size_t number, int stopFd) {
        serveConnection(fd, answerFor(answers, number), stopFd);
      }) {}

// requests_ is filled on the loop's thread without a lock. Stopping first joins that thread, and
// only then may the list be moved out.
std::vector<std::string> ScriptedBackend::stop() {
  loop_.stop();
  return std::move(requests_);
}

void ScriptedBackend::serveConnection(int fd, const Answer& answer, int stopFd) {
  std::string request;
  if (answer.readRequest) {
    request = readWholeRequest([&](char* buffer, std::size_t size) -> long {
      // Ten seconds of silence or a stop is reported as 0, which readWholeRequest takes as the
      // end.
      return waitReadable(fd, stopFd, 10000) ? recv(fd, buffer, size, 0) : 0;
    });
  }
  // Recorded even when empty or cut short, so the number of entries equals the number of
  // connections served.
  requests_.push_back(request);
  sendAll(fd, answer.bytes);
  switch (answer.then) {
    case Then::close:
      // Closes just the sending half: the client sees the end of the answer while its remaining
      // bytes are still read. A full close with unread input would send a reset, which could cost
      // the client the answer.
      shutdown(fd, SHUT_WR);
      drainUntilClosed(fd, stopFd, 10000);
      break;
    case Then::hold:
      // The connection stays open in both directions until the client leaves, the loop is stopped
      // or 120 s pass in silence.
      drainUntilClosed(fd, stopFd, 120000);
      break;
    case Then::reset: {
      // Lingering switched on with a time of zero makes the close below send a reset instead of an
      // orderly end.
      const linger abortive{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      break;
    }
  }
  close(fd);
}

// Returns the 16 raw bytes, which may include zeros, so the string is built with an explicit size.
// hexText gives the printable form.
std::string md5Digest(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest");
  }
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string hexText(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    // Without the cast a byte such as 0xaf could be negative and index outside the table; with it
    // the digits are 10 and 15, "af".
    text.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    text.push_back(digits[static_cast<unsigned char>(c) & 15]);
  }
  return text;
}

// Does not wait for the program. The result holds the process id and the reading ends of the
// pipes, so waitForProgram has to follow to close them and reap the child. The environment is
// exactly command.env, with nothing inherited.
StartedProgram startProgram(const Command& command) {
  std::vector<std::string> argv = command.wrapper;
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envp = command.env;
  // Taken only when argv is complete, since a later insert could move the strings.
  auto argPointers = cStrings(argv);
  auto envPointers = cStrings(envp);

  int outPipe[2] = {-1, -1};
  int errPipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program. The copies made by
  // dup2 below lack the flag and survive.
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if ((command.stdoutMode == Stdout::pipe || command.stdoutMode == Stdout::closedPipe) &&
      pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // Closed before the start, so that no reply can be quicker than the close.
  if (command.stdoutMode == Stdout::closedPipe) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  if (command.stderrMode == Stderr::closedPipe) {
    close(errPipe[0]);
    errPipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.stdinOpen) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  }
  switch (command.stdoutMode) {
    case Stdout::devFull:
      // Writing to /dev/full fails with ENOSPC, as on a full disk.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Stdout::notOpen:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
    case Stdout::given:
      posix_spawn_file_actions_adddup2(&actions, command.stdoutFd, STDOUT_FILENO);
      break;
    case Stdout::pipe:
    case Stdout::closedPipe:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      break;
  }
  // The pipe exists in this mode too; with its writing end closed in the parent, waitForProgram
  // reads an immediate end and err stays empty.
  if (command.stderrMode == Stderr::notOpen) {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  }
  // The child starts with default signal handling, as under a RADIUS server.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t mask;
  sigemptyset(&mask);
  if (command.inheritBlockedSigpipe) sigaddset(&mask, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  struct sigaction previous {};
  // The flags are set again without POSIX_SPAWN_SETSIGDEF, which would put SIGPIPE back to its
  // default in the child. The ignoring applies to the whole test process until it is undone right
  // after the spawn.
  if (command.inheritIgnoredSigpipe) {
    // An ignored disposition survives exec; set it here just around the spawn.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
  }

  StartedProgram started;
  started.startedAt = Clock::now();
  started.limit = command.limit;
  const int spawned =
      posix_spawnp(&started.pid, argv[0].c_str(), &actions, &attributes, argPointers.data(), envPointers.data());
  if (command.inheritIgnoredSigpipe) sigaction(SIGPIPE, &previous, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must give up its writing ends, or waitForProgram would not see the end of the
  // output after the program has gone.
  if (outPipe[1] >= 0) close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(spawned)));
  started.out = outPipe[0];
  started.err = errPipe[0];
  return started;
}

// Reads both outputs together, so the program cannot block on one full pipe while the other is
// being read, and then collects the exit status. The limit counts from the start of the program,
// not from this call.
Result waitForProgram(const StartedProgram& started) {
  Result result;
  const auto deadline = started.startedAt + started.limit;
  std::vector<std::pair<int, std::string*>> open;
  if (started.err >= 0) open.push_back({started.err, &result.err});
  if (started.out >= 0) open.push_back({started.out, &result.out});
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Less than a millisecond rounds down to 0 and counts as expired. Output read up to then is
    // kept.
    if (left <= 0) {
      kill(started.pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    std::vector<pollfd> fds;
    for (const auto& entry : open) fds.push_back({entry.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    // Goes backwards because erase shifts the later entries: removing index 1 leaves index 0
    // matching in both `fds` and `open`.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].second->append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        close(fds[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // Entries remain here only after a timeout, as the loop otherwise ends with an empty list.
  for (const auto& entry : open) close(entry.first);

  // With no output left to read (or none to read at all), the limit is
  // kept by looking every millisecond.
  int waitStatus = 0;
  while (!result.timedOut && waitpid(started.pid, &waitStatus, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(started.pid, SIGKILL);
      result.timedOut = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reaps the child after either of the two kills. Without a timeout the loop above has already
  // done so and filled in waitStatus.
  if (result.timedOut) waitpid(started.pid, &waitStatus, 0);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started.startedAt);
  if (WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) result.signal = WTERMSIG(waitStatus);
  return result;
}

Result runProgram(const Command& command) { return waitForProgram(startProgram(command)); }

// The back end listens before the program starts and is stopped after it has ended, so the list of
// requests is complete.
BackendRun runWithBackend(const BackendOptions& backendOptions, const Command& command) {
  ScriptedBackend backend(backendOptions);
  BackendRun run;
  run.result = runProgram(command);
  run.requests = backend.stop();
  return run;
}

// Meant for text with bare line feeds: "a\n\n" becomes "a\r\n\r\n", but an existing CRLF would get
// a second carriage return. Bodies that must keep their bytes are appended outside the call.
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string reasonPhrase(int code) {
  switch (code) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
  }
  return "Redirect";
}

std::string redirect(int code, const std::string& location) {
  return crlf("HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\nLocation: " + location +
              "\nContent-Length: 0\n\n");
}

std::string gzip(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives room for the worst case, so one call with Z_FINISH can reach the end of the
  // stream. The surplus is cut off by total_out.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Compresses `size` zeros without holding them all, feeding one block of 1 MiB again and again.
// For 2.5 MiB the pieces are 1, 1 and 0.5 MiB; a size of 0 gives an empty stream.
std::string gzipZeros(std::size_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char room[65536];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const std::size_t piece = std::min(size, zeros.size());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(piece);
    size -= piece;
    // A completely filled room may mean that more output is pending, so deflate is called again
    // before new input is set.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(room);
      zs.avail_out = sizeof room;
      // size is already reduced by this piece, so 0 means that the last input is in place and the
      // stream can be finished.
      status = deflate(&zs, size == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(room, sizeof room - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

std::string ok(const std::string& body) {
  return crlf("HTTP/1.1 200 OK\nContent-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

// The order and spelling of the headers are part of what is checked. `body` must already be
// form-encoded, as its length is counted as given.
std::string expectedPost(const std::string& body, const std::string& target, const std::string& host) {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: radbridge/" RADBRIDGE_VERSION "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept-Encoding: gzip\r\n\r\n" + body;
}

std::string expectedGet(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: radbridge/" RADBRIDGE_VERSION "\r\nAccept-Encoding: gzip\r\n\r\n";
}

// Setting formArgs makes expectRequest decode the form field by field instead of comparing bytes.
// `args` has the order of the command line and needs at least four entries, or at() throws.
ExpectedRequest formPost(const std::vector<std::string>& args) {
  ExpectedRequest expected;
  expected.formArgs = args;
  return expected;
}

namespace {

// A byte that a form value carries as it is.
bool standsForItself(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what radbridge sends
}

// The value of a form field as its bytes, or an error when it is not in the
// one spelling radbridge uses: bytes that stand for themselves as they are,
// a blank as "+", every other byte as "%" and two upper-case hex digits.
std::optional<std::string> decodeFormValue(const std::string& text, std::string& error) {
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '+') {
      value.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%2F" alone passes with 2 < 3, while "%2" fails with
      // 2 < 2 and is reported as a bad escape.
      const int high = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        error = "a bad escape at byte " + std::to_string(i);
        return std::nullopt;
      }
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      // "%2F" gives 2 * 16 + 15 = 47, a slash, and is accepted. "%41" is refused because A stands
      // for itself, and "%20" because a blank is spelled "+".
      if (standsForItself(byte) || byte == ' ') {
        error = "byte " + std::to_string(byte) + " escaped, which needs no escape, at byte " + std::to_string(i);
        return std::nullopt;
      }
      value.push_back(static_cast<char>(byte));
      i += 2;
    } else if (standsForItself(c)) {
      value.push_back(static_cast<char>(c));
    } else {
      error = "byte " + std::to_string(c) + " not escaped, at byte " + std::to_string(i);
      return std::nullopt;
    }
  }
  return value;
}

// Checks that `seen` is radbridge's post of the form made of `args`.
void expectFormPost(const std::string& seen, const std::vector<std::string>& args, const std::string& who) {
  const std::size_t headEnd = seen.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << who << ": no whole head in:\n" << visible(seen);
  const std::string body = seen.substr(headEnd + 4);
  // Only the head can differ: the post of the body that arrived, with its length.
  const std::string post = expectedPost(body);
  // Since `post` is built from the body that came, a Content-Length that disagrees with it shows
  // up here.
  EXPECT_EQ(seen.substr(0, headEnd + 4), post.substr(0, post.size() - body.size())) << who << ": head";
  // Keys in byte order; the client_ua field is always there and empty.
  const std::vector<std::pair<std::string, std::string>> fields{
      {"User-Name", args.at(3)}, {"client_ua", ""}, {"mode", args.at(0)}, {"sip", args.at(2)}, {"status", args.at(1)}};
  std::size_t at = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [key, expectedValue] = fields[i];
    // The last field runs to the end of the body, so a surplus "&x=y" lands in the value of status
    // and is refused as unescaped.
    const std::size_t end = i + 1 < fields.size() ? body.find('&', at) : body.size();
    ASSERT_NE(end, std::string::npos) << who << ": the form ends before " << key << ":\n" << visible(body);
    const std::string field = body.substr(at, end - at);
    ASSERT_TRUE(field.starts_with(key + "="))
        << who << ": field " << i + 1 << " is not " << key << ": " << visible(field.substr(0, 64));
    std::string error;
    const auto value = decodeFormValue(field.substr(key.size() + 1), error);
    ASSERT_TRUE(value) << who << ", " << key << ": " << error;
    // Compared inside EXPECT_TRUE, so a mismatch prints at most 256 bytes of each value instead of
    // both in full.
    EXPECT_TRUE(*value == expectedValue) << who << ", " << key << " decodes to " << visible(value->substr(0, 256))
                                         << "\nexpected: " << visible(expectedValue.substr(0, 256));
    at = end + 1;
  }
}

}  // namespace

void expectRequest(const std::string& seen, const ExpectedRequest& expected, const std::string& who) {
  if (expected.formArgs) {
    expectFormPost(seen, *expected.formArgs, who);
    return;
  }
  EXPECT_EQ(seen, expected.bytes) << who << ":\n" << visible(seen) << "\nexpected:\n" << visible(expected.bytes);
}

void expectRequests(const std::vector<std::string>& seen, const std::vector<ExpectedRequest>& expected,
                    const std::string& who) {
  // Stops before the loop would index past a shorter list. It returns from this function alone,
  // and the calling test goes on.
  ASSERT_EQ(seen.size(), expected.size()) << "connections made to " << who;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expectRequest(seen[i], expected[i], who + ", request " + std::to_string(i + 1));
  }
}

// For failure messages: a backslash is escaped as well, so a printed "\x0d" cannot be mistaken for
// text that was sent that way. A line feed is shown and also breaks the line. Beyond 4096 bytes
// only the total size is given.
std::string visible(const std::string& bytes) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = std::min<std::size_t>(bytes.size(), 4096);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(hexDigits[c >> 4]);
      out.push_back(hexDigits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (shown < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace harness
