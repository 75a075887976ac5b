#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef RADBRIDGE_BINARY
#error "RADBRIDGE_BINARY must name the binary under test"
#endif

namespace harness {

struct Backend {
  BackendOptions options;
  std::vector<int> listeners;
  int stopPipe[2] = {-1, -1};
  std::vector<std::string> requests;
  std::thread thread;
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or the stop pipe fires; false on stop or timeout.
bool waitReadable(int fd, int stopFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int ready = poll(fds, 2, timeoutMs);
  return ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN);
}

std::size_t contentLengthOf(const std::string& head) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    static constexpr char name[] = "content-length:";
    if (head.size() - pos < sizeof name - 1) break;
    bool matches = true;
    for (std::size_t i = 0; i + 1 < sizeof name; ++i) {
      if (std::tolower(static_cast<unsigned char>(head[pos + i])) != name[i]) matches = false;
    }
    if (matches) return std::strtoul(head.c_str() + pos + sizeof name - 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

bool isWholeRequest(const std::string& data) {
  const std::size_t headEnd = data.find("\r\n\r\n");
  return headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLengthOf(data.substr(0, headEnd + 2));
}

void drainUntilClosed(int fd, int stopFd, int timeoutMs) {
  while (waitReadable(fd, stopFd, timeoutMs)) {
    char sink[4096];
    if (recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

void acceptConnections(const std::vector<int>& listeners, int stopFd,
                       const std::function<void(int fd, std::size_t number)>& serveOne) {
  std::size_t number = 0;
  for (;;) {
    std::vector<pollfd> fds;
    for (const int fd : listeners) fds.push_back({fd, POLLIN, 0});
    fds.push_back({stopFd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds.back().revents & POLLIN) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serveOne(fd, number++);
    }
  }
}

namespace {

// Reads one whole request: the head, then as many body bytes as it declares.
std::string readRequest(int fd, int stopFd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    if (isWholeRequest(data)) return data;
    if (!waitReadable(fd, stopFd, 10000)) return data;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up, which some cases expect
    sent += static_cast<std::size_t>(n);
  }
}

void serveConnection(Backend& backend, int fd, const Answer& answer) {
  std::string request;
  if (answer.readRequest) request = readRequest(fd, backend.stopPipe[0]);
  backend.requests.push_back(request);
  sendAll(fd, answer.bytes);
  switch (answer.then) {
    case Then::close:
      shutdown(fd, SHUT_WR);
      drainUntilClosed(fd, backend.stopPipe[0], 10000);
      break;
    case Then::hold:
      drainUntilClosed(fd, backend.stopPipe[0], 120000);
      break;
    case Then::reset: {
      const linger abortive{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      break;
    }
  }
  close(fd);
}

void serve(Backend& backend) {
  acceptConnections(backend.listeners, backend.stopPipe[0], [&](int fd, std::size_t number) {
    const auto& answers = backend.options.answers;
    const Answer fallback{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    serveConnection(backend, fd, answers.empty() ? fallback : answers[std::min(number, answers.size() - 1)]);
  });
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int listenLoopback(int family, unsigned short port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || listen(fd, 64) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  return fd;
}

std::string formEscaped(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string formBodyFor(const std::vector<std::string>& args) {
  return "User-Name=" + formEscaped(args[3]) + "&client_ua=&mode=" + formEscaped(args[0]) +
         "&sip=" + formEscaped(args[2]) + "&status=" + formEscaped(args[1]);
}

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
    text.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    text.push_back(digits[static_cast<unsigned char>(c) & 15]);
  }
  return text;
}

Backend* startBackend(const BackendOptions& options) {
  auto* backend = new Backend{options, {}, {-1, -1}, {}, {}};
  if (pipe2(backend->stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.listen == Listen::ipv4 || options.listen == Listen::both) {
    backend->listeners.push_back(listenLoopback(AF_INET, options.port));
  }
  if (options.listen == Listen::ipv6 || options.listen == Listen::both) {
    backend->listeners.push_back(listenLoopback(AF_INET6, options.port));
  }
  backend->thread = std::thread(serve, std::ref(*backend));
  return backend;
}

std::vector<std::string> stopBackend(Backend* backend) {
  const char stop = 1;
  if (write(backend->stopPipe[1], &stop, 1) != 1) throw std::runtime_error("stop");
  backend->thread.join();
  for (const int fd : backend->listeners) close(fd);
  close(backend->stopPipe[0]);
  close(backend->stopPipe[1]);
  auto requests = std::move(backend->requests);
  delete backend;
  return requests;
}

Result runRadbridge(const Run& run) {
  std::vector<std::string> argv = run.wrapper;
  argv.push_back(run.program);
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  std::vector<std::string> envp = run.env;
  auto argPointers = cStrings(argv);
  auto envPointers = cStrings(envp);

  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Closed before the start, so that no reply can be quicker than the close.
  if (run.stdoutMode != Stdout::pipe) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (run.stdoutMode == Stdout::devFull) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
  } else if (run.stdoutMode == Stdout::notOpen) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // The child starts with default signal handling, as under a RADIUS server.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t mask;
  sigemptyset(&mask);
  if (run.inheritBlockedSigpipe) sigaddset(&mask, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  struct sigaction previous {};
  if (run.inheritIgnoredSigpipe) {
    // An ignored disposition survives exec; set it here just around the spawn.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
  }

  const auto started = Clock::now();
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, argPointers.data(), envPointers.data());
  if (run.inheritIgnoredSigpipe) sigaction(SIGPIPE, &previous, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(spawned)));

  Result result;
  const auto deadline = started + run.limit;
  std::vector<std::pair<int, std::string*>> open{{errPipe[0], &result.err}};
  if (outPipe[0] >= 0) open.push_back({outPipe[0], &result.out});
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    std::vector<pollfd> fds;
    for (const auto& entry : open) fds.push_back({entry.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].second->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const auto& entry : open) close(entry.first);

  int waitStatus = 0;
  waitpid(pid, &waitStatus, 0);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) result.signal = WTERMSIG(waitStatus);
  return result;
}

Exchange exchange(const BackendOptions& backendOptions, const Run& run) {
  Backend* backend = startBackend(backendOptions);
  Exchange outcome;
  outcome.result = runRadbridge(run);
  outcome.requests = stopBackend(backend);
  return outcome;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string expectedPost(const std::string& body, const std::string& target, const std::string& host) {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: radbridge/" RADBRIDGE_VERSION "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept-Encoding: gzip\r\n\r\n" + body;
}

std::string expectedGet(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: radbridge/" RADBRIDGE_VERSION "\r\nAccept-Encoding: gzip\r\n\r\n";
}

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
