// SPDX-License-Identifier: Apache-2.0
/* Benchmark back end: answers every request on 127.0.0.1:7080 the same way,
 * as fast as it can, so a timed run measures the client and not the server.
 * A few threads block in accept() on one socket; each reads one request
 * (header and Content-Length body), writes the fixed answer and closes.
 *
 *   radbridge-bench-backend [--body-size BYTES] [--gzip-body FILE] [--redirect URL] [--port PORT] [--threads N]
 *
 * The body always begins "Tmp-String-0 = ", so authentication runs succeed;
 * --body-size pads it with 'x' to the size given (a 64 MiB reply, say).
 * --gzip-body sends FILE's bytes instead, as Content-Encoding: gzip (a reply
 * that decodes to far more than it takes on the wire). --redirect answers
 * with a 307 to URL instead, for timing the runs that follow a redirect.
 * Prints "listening" on stdout once it accepts connections. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static char *answer;
static size_t answerSize;
static int listener;

static size_t contentLength(const char *header, size_t size) {
  static const char name[] = "\r\ncontent-length:";
  for (size_t i = 0; i + sizeof name - 1 < size; ++i) {
    if (strncasecmp(header + i, name, sizeof name - 1) == 0) return strtoul(header + i + sizeof name - 1, NULL, 10);
  }
  return 0;
}

/* Reads one request whole, so closing never resets a connection with unread data. */
static int readRequest(int fd) {
  char buffer[65536];
  size_t used = 0;
  for (;;) {
    ssize_t got = read(fd, buffer + used, sizeof buffer - used);
    if (got <= 0) return -1;
    used += (size_t)got;
    char *end = memmem(buffer, used, "\r\n\r\n", 4);
    if (!end) {
      if (used == sizeof buffer) return -1;
      continue;
    }
    size_t headerSize = (size_t)(end - buffer) + 4;
    size_t wanted = headerSize + contentLength(buffer, headerSize);
    while (used < wanted) {
      size_t room = sizeof buffer;
      got = read(fd, buffer, room);
      if (got <= 0) return -1;
      used += (size_t)got;
    }
    return 0;
  }
}

static void writeAnswer(int fd) {
  size_t sent = 0;
  while (sent < answerSize) {
    ssize_t put = write(fd, answer + sent, answerSize - sent);
    if (put < 0) {
      if (errno == EINTR) continue;
      return;
    }
    sent += (size_t)put;
  }
}

static void *serve(void *unused) {
  (void)unused;
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (readRequest(fd) == 0) writeAnswer(fd);
    close(fd);
  }
  return NULL;
}

int main(int argc, char **argv) {
  size_t bodySize = 0;
  const char *gzipBody = NULL;
  const char *redirect = NULL;
  int port = 7080;
  int threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--body-size") == 0)
      bodySize = strtoull(argv[i + 1], NULL, 10);
    else if (strcmp(argv[i], "--gzip-body") == 0)
      gzipBody = argv[i + 1];
    else if (strcmp(argv[i], "--redirect") == 0)
      redirect = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0)
      port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--threads") == 0)
      threads = atoi(argv[i + 1]);
    else {
      fprintf(stderr, "usage: %s [--body-size BYTES] [--gzip-body FILE] [--redirect URL] [--port PORT] [--threads N]\n",
              argv[0]);
      return 2;
    }
  }
  static const char prefix[] = "Tmp-String-0 = \"bench\"";
  FILE *file = NULL;
  if (gzipBody) {
    file = fopen(gzipBody, "rb");
    if (!file || fseek(file, 0, SEEK_END) != 0 || ftell(file) < 0) {
      perror("bench back end: --gzip-body");
      return 1;
    }
    bodySize = (size_t)ftell(file);
    rewind(file);
  } else if (bodySize < sizeof prefix - 1) {
    bodySize = sizeof prefix - 1;
  }
  char header[4096];
  int headerSize =
      snprintf(header, sizeof header, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n%sContent-Length: %zu\r\n\r\n",
               file ? "Content-Encoding: gzip\r\n" : "", bodySize);
  if (redirect) {
    headerSize = snprintf(header, sizeof header,
                          "HTTP/1.1 307 Temporary Redirect\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n", redirect);
    if (headerSize < 0 || (size_t)headerSize >= sizeof header) return 2;
    bodySize = 0;
  }
  answerSize = (size_t)headerSize + bodySize;
  answer = malloc(answerSize);
  if (!answer) return 1;
  memcpy(answer, header, (size_t)headerSize);
  if (file && !redirect) {
    if (fread(answer + headerSize, 1, bodySize, file) != bodySize) {
      perror("bench back end: reading --gzip-body");
      return 1;
    }
    fclose(file);
  } else if (!redirect) {
    memcpy(answer + headerSize, prefix, sizeof prefix - 1);
    memset(answer + headerSize + sizeof prefix - 1, 'x', bodySize - (sizeof prefix - 1));
  }

  signal(SIGPIPE, SIG_IGN);
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {
      .sin_family = AF_INET, .sin_port = htons((uint16_t)port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
    perror("bench back end: bind/listen");
    return 1;
  }
  for (int i = 1; i < threads; ++i) {
    pthread_t thread;
    pthread_create(&thread, NULL, serve, NULL);
  }
  printf("listening\n");
  fflush(stdout);
  serve(NULL);
  return 0;
}
