// SPDX-License-Identifier: Apache-2.0
// A listener of another user's, for the tests of whom radbridge believes.
// Started through setpriv, it listens on loopback port PORT (IPv4 or IPv6
// only), or with 46 dual-stack on [::]:PORT (IPv4 connections arrive as
// IPv6 sockets with v4-mapped addresses), says "listening" on stdout, then serves one connection at a time:
// it reads the request, answers with a login reply of its own, and writes
// "received N" (the bytes that came) once the client has gone. With
// --answer-first it answers at once and closes without reading, leaving
// the answer in the client's buffer. It ends when its stdin closes, or with
// --until-killed when it is killed.
//
//   foreign-listener 4|6|46 PORT [--answer-first | --until-killed]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string body = "Tmp-String-0 = \"owned\"";
const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

int listenOn(int family, bool isDualStack, unsigned short port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof address;
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, isDualStack ? &zero : &one, sizeof one);
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = isDualStack ? in6addr_any : in6addr_loopback;
    size = sizeof address;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 16) != 0) {
    std::perror("foreign-listener: listen");
    std::exit(1);
  }
  return fd;
}

// Everything the client sends until it closes, or 2 s pass without a byte.
std::size_t readUntilQuiet(int fd, bool& isWholeRequest) {
  std::string data;
  char buffer[4096];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 2000) <= 0) break;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
    const std::size_t headEnd = data.find("\r\n\r\n");
    const std::size_t length = data.find("Content-Length: ");
    const unsigned long bodySize = length < headEnd ? std::strtoul(data.c_str() + length + 16, nullptr, 10) : 0;
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodySize) {
      isWholeRequest = true;
      break;
    }
  }
  return data.size();
}

void serve(int fd, bool answerFirst) {
  std::size_t received = 0;
  if (answerFirst) {
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  } else {
    bool isWholeRequest = false;
    received = readUntilQuiet(fd, isWholeRequest);
    if (isWholeRequest) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    bool ignored = false;
    received += readUntilQuiet(fd, ignored);
  }
  close(fd);
  std::printf("received %zu\n", received);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool isDualStack = std::strcmp(argv[1], "46") == 0;
  const int listener = listenOn(isDualStack || std::strcmp(argv[1], "6") == 0 ? AF_INET6 : AF_INET, isDualStack,
                                static_cast<unsigned short>(std::atoi(argv[2])));
  const bool answerFirst = argc > 3 && std::strcmp(argv[3], "--answer-first") == 0;
  const bool untilKilled = argc > 3 && std::strcmp(argv[3], "--until-killed") == 0;
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    pollfd waits[2] = {{untilKilled ? -1 : 0, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[0].revents) return 0;
    if (waits[1].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd, answerFirst);
    }
  }
}
