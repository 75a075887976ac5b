// SPDX-License-Identifier: Apache-2.0
/* The floor: the cheapest whole run that does radbridge's job for one event.
 * It sends the very bytes radbridge sends (same form encoding, same headers
 * in the same order) to 127.0.0.1:7080, reads the answer to the end of its
 * Content-Length (or to the close) and exits; nothing else: no redirects, no
 * gzip, no chunked framing, no CHAP check. Linked statically, like radbridge.
 *
 *   radbridge-floor MODE STATUS SIP USER-NAME
 *
 * In mode "radreq" it prints the reply and a line feed when the reply begins
 * "Tmp-String-" and fails otherwise, so it can stand in for radbridge as a
 * RADIUS server's exec helper. Exit status: 0 done, 1 failed, 2 bad usage.
 *
 * Built with RADBRIDGE_FLOOR_CHAP (radbridge-floor-chap), a radreq event
 * first makes radbridge's empty-password screen, with the same one-shot MD5
 * from the same static libcrypto: CHAP_PASSWORD's identifier and
 * CHAP_CHALLENGE, hex-decoded, hashed and compared with the response. */
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef RADBRIDGE_VERSION
#define RADBRIDGE_VERSION "0.1.0"
#endif

#ifdef RADBRIDGE_FLOOR_CHAP
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

/* As in radbridge: keeps libcrypto's CPU probe, hooked into .init by the
 * object that holds its OPENSSL_cleanse, out of the link. */
void OPENSSL_cleanse(void *ptr, size_t len) { explicit_bzero(ptr, len); }

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static const char *withoutPrefix(const char *text) { return strncmp(text, "0x", 2) == 0 ? text + 2 : text; }

/* True when CHAP_PASSWORD holds the response an empty password gives. */
static int isEmptyChapPassword(void) {
  const char *password = getenv("CHAP_PASSWORD"), *challenge = getenv("CHAP_CHALLENGE");
  if (!password || !challenge || !*password || !*challenge) return 0;
  password = withoutPrefix(password);
  challenge = withoutPrefix(challenge);
  const size_t passwordSize = strlen(password), challengeSize = strlen(challenge);
  if (passwordSize < 32) return 0;
  static char hex[65536];
  if (challengeSize + 2 > sizeof hex) return 0;
  memcpy(hex, password, 2);
  memcpy(hex + 2, challenge, challengeSize);
  static unsigned char bytes[sizeof hex / 2];
  const size_t count = (challengeSize + 2) / 2;
  for (size_t i = 0; i < count; ++i) {
    const int high = hexValue(hex[2 * i]), low = hexValue(hex[2 * i + 1]);
    bytes[i] = (unsigned char)(high < 0 || low < 0 ? 0 : high * 16 + low);
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(bytes, count, digest);
  static const char hexDigits[] = "0123456789abcdef";
  const char *response = password + passwordSize - 32;
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    if (response[2 * i] != hexDigits[digest[i] >> 4] || response[2 * i + 1] != hexDigits[digest[i] & 15]) return 0;
  }
  return 1;
}
#endif

static char request[65536];
static size_t requestSize;

static void put(const char *text, size_t size) {
  if (requestSize + size > sizeof request) _exit(1);
  memcpy(request + requestSize, text, size);
  requestSize += size;
}

static void putText(const char *text) { put(text, strlen(text)); }

static void putEscaped(const char *text) {
  static const char hexDigits[] = "0123456789ABCDEF";
  for (const unsigned char *c = (const unsigned char *)text; *c; ++c) {
    char escaped[3] = {'%', hexDigits[*c >> 4], hexDigits[*c & 15]};
    if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_' ||
        *c == '.' || *c == '~') {
      put((const char *)c, 1);
    } else if (*c == ' ') {
      put("+", 1);
    } else {
      put(escaped, 3);
    }
  }
}

static void putDecimal(size_t value) {
  char digits[24];
  int at = sizeof digits;
  do digits[--at] = (char)('0' + value % 10);
  while ((value /= 10) != 0);
  put(digits + at, sizeof digits - (size_t)at);
}

int main(int argc, char **argv) {
  if (argc < 5) _exit(2);
#ifdef RADBRIDGE_FLOOR_CHAP
  if (strcmp(argv[1], "radreq") == 0 && isEmptyChapPassword()) _exit(1);
#endif
  /* The form goes after the header; build it first, at the buffer's far end. */
  static const char head1[] =
      "POST /velmarion/api/admin HTTP/1.1\r\nHost: localhost:7080\r\n"
      "User-Agent: radbridge/" RADBRIDGE_VERSION "\r\nContent-Length: ";
  static const char head2[] = "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept-Encoding: gzip\r\n\r\n";
  putText("User-Name=");
  putEscaped(argv[4]);
  putText("&client_ua=&mode=");
  putEscaped(argv[1]);
  putText("&sip=");
  putEscaped(argv[3]);
  putText("&status=");
  putEscaped(argv[2]);
  static char form[sizeof request];
  const size_t formSize = requestSize;
  memcpy(form, request, formSize);
  requestSize = 0;
  put(head1, sizeof head1 - 1);
  putDecimal(formSize);
  put(head2, sizeof head2 - 1);
  put(form, formSize);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {
      .sin_family = AF_INET, .sin_port = htons(7080), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) _exit(1);
  for (size_t sent = 0; sent < requestSize;) {
    const ssize_t n = write(fd, request + sent, requestSize - sent);
    if (n <= 0) _exit(1);
    sent += (size_t)n;
  }

  /* Header first, then the body by its length; the body is kept only when
   * it is to be printed. */
  static char buffer[65536];
  size_t used = 0;
  char *headerEnd = NULL;
  while (!headerEnd) {
    const ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
    if (n <= 0) _exit(1);
    used += (size_t)n;
    buffer[used] = '\0';
    headerEnd = strstr(buffer, "\r\n\r\n");
    if (!headerEnd && used == sizeof buffer - 1) _exit(1);
  }
  const size_t headerSize = (size_t)(headerEnd - buffer) + 4;
  long long remaining = -1; /* -1: up to the close */
  for (const char *line = strstr(buffer, "\r\n"); line && line < headerEnd; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "content-length:", 15) == 0) remaining = atoll(line + 17);
  }
  const int isAuthentication = strcmp(argv[1], "radreq") == 0;
  char *body = NULL;
  size_t bodySize = used - headerSize;
  if (isAuthentication) {
    size_t capacity = remaining >= 0 ? (size_t)remaining + 1 : sizeof buffer;
    if (capacity < bodySize + 1) capacity = bodySize + 1;
    body = malloc(capacity);
    if (!body) _exit(1);
    memcpy(body, buffer + headerSize, bodySize);
    for (;;) {
      if (remaining >= 0 && bodySize >= (size_t)remaining) break;
      if (bodySize + 1 == capacity) {
        body = realloc(body, capacity *= 2);
        if (!body) _exit(1);
      }
      const ssize_t n = read(fd, body + bodySize, capacity - 1 - bodySize);
      if (n < 0 || (n == 0 && remaining >= 0)) _exit(1);
      if (n == 0) break;
      bodySize += (size_t)n;
    }
    if (bodySize < 11 || memcmp(body, "Tmp-String-", 11) != 0) _exit(1);
    body[bodySize++] = '\n';
    for (size_t sent = 0; sent < bodySize;) {
      const ssize_t n = write(STDOUT_FILENO, body + sent, bodySize - sent);
      if (n <= 0) _exit(1);
      sent += (size_t)n;
    }
  } else {
    while (remaining < 0 || bodySize < (size_t)remaining) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 || (n == 0 && remaining >= 0)) _exit(1);
      if (n == 0) break;
      bodySize += (size_t)n;
    }
  }
  _exit(0);
}
