// SPDX-License-Identifier: Apache-2.0
// radbridge-trace's report: one line per step on stderr, and the outcome,
// with the reason for a failure, as the account's last line.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "base/answer.hpp"
#include "base/backend_user.hpp"
#include "base/clock.hpp"
#include "base/report.hpp"
#include "base/text.hpp"
#include "base/write_all.hpp"

namespace {

// Set by showReplyContent() and read by replyCheck(), so it must be set before the reply is
// checked to have an effect.
bool isReplyShown = false;
// Raised by request() and read by answerHead(), which puts an answer under the number of the
// request last written; the first is 1.
int requestCount = 0;

// Bytes as a quoted C-like string: printable ASCII as it is, the rest escaped.
std::string quoted(std::string_view bytes) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : bytes) {
    // char may be signed: without the cast a byte such as 0xe9 would be negative, and the shift
    // below would give an index outside hexDigits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      // High half first: a line feed (0x0a) gives 0 and a, written \x0a, so a quoted value cannot
      // break the account's one line per step.
      out.append("\\x").push_back(hexDigits[c >> 4]);
      out.push_back(hexDigits[c & 0x0F]);
    }
  }
  out.push_back('"');
  return out;
}

// Long values (a 5 MiB Location, say) are cut for reading.
std::string quotedShort(std::string_view bytes, std::size_t most = 200) {
  // The limit counts bytes before escaping, so 200 bytes can fill 800 characters once each becomes
  // \xNN. Of 201 bytes the first 200 are shown, then the full size.
  if (bytes.size() <= most) return quoted(bytes);
  return quoted(bytes.substr(0, most)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string bytesText(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// Taken before main, before any descriptor of the run's own exists: with
// stderr closed, the first socket would take its number, and the account
// would go into the request.
const bool isStderrOpen = fcntl(STDERR_FILENO, F_GETFD) != -1;

// One line of the account, "radbridge-trace: " before it. Best effort: a
// lost line changes nothing about the run, and a reader that has gone must
// not end it. SIGPIPE is held back for the write, and one it raised is taken
// before it is let through again; only the reply line on stdout may end the
// run by SIGPIPE.
void writeTraceLine(std::string line) {
  if (!isStderrOpen) return;
  line.insert(0, "radbridge-trace: ");
  line.push_back('\n');
  sigset_t pipeOnly;
  sigset_t previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipeOnly, &previous);
  // Skipped when SIGPIPE was blocked on entry: a pending one may then be older than this write,
  // and as it stays blocked after the restore it cannot end the run here. errno is read straight
  // after writeAll, before another call can change it.
  if (!writeAll(STDERR_FILENO, line) && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
    // A zero timeout makes sigtimedwait a poll: it takes a pending SIGPIPE and returns at once if
    // there is none.
    const timespec now{};
    sigtimedwait(&pipeOnly, nullptr, &now);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The named back-end user is believed, but whoever else may run as it could
// answer logins in the back end's place: nobody, or a login user's account.
void warnOfSharedAccount(uid_t uid, const std::optional<std::string>& name) {
  constexpr char advice[] = "; give the back end a system user of its own and name that in ";
  // A missing name compares unequal to "nobody", so such an account is judged by its number alone.
  // The return below keeps uid 65534 from also getting the login-user warning.
  if (uid == 65534 || name == "nobody") {
    writeTraceLine(
        std::string("  warning: nobody is an account shared by every service that sheds its rights to it: ") +
        "any of them could answer logins in the back end's place" + advice + backendUserFile);
    return;
  }
  const uid_t uidMin = loginUidMin();
  // With a UID_MIN of 1000, uid 999 gets no warning and uid 1000 does.
  if (uid < uidMin) return;
  writeTraceLine("  warning: uid " + std::to_string(uid) + " (" + name.value_or("no name in /etc/passwd") +
                 ") is a login user's (at or above UID_MIN, " + std::to_string(uidMin) +
                 ", in /etc/login.defs): whoever logs in as it could answer logins in the back end's place" + advice +
                 backendUserFile);
}

}  // namespace

// The reason has to be written first, since _exit ends the process without running destructors or
// exit handlers. With stderr closed the line is dropped, but the status still tells of the
// failure.
void failRun(std::string_view reason) {
  writeTraceLine("exit status 1: " + std::string(reason));
  _exit(1);
}

// A last line that cannot be written does not turn success into failure: writeTraceLine() returns
// nothing and the status stays 0.
void finishRun() {
  writeTraceLine("exit status 0");
  _exit(0);
}

void showReplyContent() { isReplyShown = true; }

namespace trace {

// argv starts at the mode, not at the program name, and must hold at least four entries. Quoting
// makes an empty argument visible as "". Only the exact word radreq is described as
// authentication.
void arguments(char** argv) {
  writeTraceLine("arguments: mode " + quoted(argv[0]) + ", status " + quoted(argv[1]) + ", sip " + quoted(argv[2]) +
                 ", user name " + quoted(argv[3]) +
                 (std::string_view(argv[0]) == "radreq" ? " (authentication: CHAP screen, then the reply check)"
                                                        : " (forwarding: the reply is read and discarded)"));
}

// The form is written whole, without the cut of quotedShort(); the size is that before escaping.
void form(std::string_view encoded) { writeTraceLine("form (" + bytesText(encoded.size()) + "): " + quoted(encoded)); }

// chapId and challengeDigits are used only for the two verdicts that rest on a compared response;
// for noValues and tooShort they are ignored.
void chapScreen(ChapVerdict verdict, std::string_view chapId, std::size_t challengeDigits) {
  std::string line = "empty-CHAP screen: ";
  switch (verdict) {
    case ChapVerdict::noValues:
      line += "CHAP_PASSWORD or CHAP_CHALLENGE unset or empty: not a CHAP request, passed";
      break;
    case ChapVerdict::tooShort:
      line += "CHAP_PASSWORD holds fewer than 32 digits after its prefix, so no response: passed, the back end decides";
      break;
    case ChapVerdict::otherPassword:
    case ChapVerdict::emptyPassword:
      // Two digits make one octet, so a challenge of 32 digits is shown as 16 octets.
      line += "identifier " + quoted(chapId) + ", challenge of " + std::to_string(challengeDigits / 2) + " octets: ";
      line += verdict == ChapVerdict::emptyPassword
                  ? "the response is the one an empty password gives: refused, the back end is not asked"
                  : "the response is not the one an empty password gives: passed";
      break;
  }
  writeTraceLine(line);
}

// An empty variable name stands for "neither is set" and is looked at first, whatever
// hasRequestMethod says. The last case gives no outcome; that is the line proxyJudged() writes.
void proxyRule(std::string_view variable, bool hasRequestMethod) {
  if (variable.empty()) {
    writeTraceLine("proxy rule: HTTP_PROXY and http_proxy unset or empty: not applied (no proxy is ever used)");
  } else if (!hasRequestMethod) {
    writeTraceLine("proxy rule: " + std::string(variable) + " set, REQUEST_METHOD unset or empty: not applied");
  } else {
    writeTraceLine("proxy rule: " + std::string(variable) + " set and REQUEST_METHOD set (a CGI environment): judged");
  }
}

void proxyJudged(std::string_view variable, bool isUsable) {
  writeTraceLine("proxy rule: " + std::string(variable) +
                 (isUsable ? " holds a usable proxy address: refused" : " holds no usable proxy address: passed"));
}

// error is an errno value and is read for a failed attempt only. The time shown runs from start to
// this call, so a caller that delays the call lengthens it.
void connectAttempt(const boost::asio::ip::tcp::endpoint& endpoint, ConnectResult result, int error,
                    std::chrono::steady_clock::time_point start) {
  std::string line = "connect " + endpointText(endpoint) + ": ";
  switch (result) {
    case ConnectResult::connected:
      line += "connected";
      break;
    case ConnectResult::timedOut:
      line += "timed out";
      break;
    case ConnectResult::failed:
      line += std::strerror(error);
      break;
  }
  writeTraceLine(line + " after " + secondsText(steadyNow() - start, 3));
}

// uid means something only when isKnown is true, so the unknown case returns before the name is
// looked up. why explains an unknown or untrusted owner and goes unused for a trusted one.
void peerOwner(const boost::asio::ip::tcp::endpoint& endpoint, bool isKnown, unsigned uid, bool isTrusted,
               std::string_view why) {
  std::string line = "owner " + endpointText(endpoint) + ": ";
  if (!isKnown) {
    writeTraceLine(line + std::string(why) + ": not the back end");
    return;
  }
  const auto name = userName(uid);
  line += "uid " + std::to_string(uid) + " (" + name.value_or("no name in /etc/passwd") + ")";
  if (isTrusted) {
    writeTraceLine(line + ": trusted");
    // The warning changes no verdict: the owner stays trusted. Uid 0 is left out of it.
    if (uid != 0) warnOfSharedAccount(uid, name);
    return;
  }
  // Without a name in /etc/passwd the number itself is offered: uid 990 gives "name its user
  // (990)".
  writeTraceLine(line + ": not trusted, " + std::string(why) + "; if it is the back end, name its user (" +
                 name.value_or(std::to_string(uid)) + ") in " + backendUserFile +
                 ", a file of root's that no one else may write");
}

// Splits the head at each CRLF. "GET / HTTP/1.1", "Host: a" and a blank line give "request 1: GET
// / HTTP/1.1" and an indented "Host: a"; the blank line ends the loop. The body is reported by
// size alone.
void request(std::string_view head, std::size_t bodySize) {
  ++requestCount;
  std::string_view rest = head;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    // With no CRLF left, end is npos and substr takes all that remains; the check below then stops
    // the loop before end + 2 could wrap round to 1.
    const std::string_view line = rest.substr(0, end);
    if (line.empty()) break;
    writeTraceLine((first ? "request " + std::to_string(requestCount) + ": " : std::string("  ")) + std::string(line));
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  writeTraceLine("  (body: " + bytesText(bodySize) + ")");
}

// Takes its number from request(), which must have run for this exchange first. Reason,
// Content-Encoding and Location are the peer's text, so they are quoted and cut at 200 bytes.
void answerHead(unsigned status, std::string_view reason, std::size_t headerSize, std::size_t budgetLeft,
                bool isChunked, const boost::optional<std::uint64_t>& contentLength, bool hasNoBody,
                std::string_view contentEncoding, bool isGzip, std::string_view location) {
  // Holds when none of the cases below applies. Chunked is tested before Content-Length, and both
  // before hasNoBody.
  std::string framing = "until the connection closes";
  if (isChunked) {
    framing = "chunked";
  } else if (contentLength) {
    // The test above is for presence, not value, so a length of 0 is still shown as
    // "Content-Length 0".
    framing = "Content-Length " + std::to_string(*contentLength);
  } else if (hasNoBody) {
    framing = "no body";
  }
  writeTraceLine("answer to request " + std::to_string(requestCount) + ": " + std::to_string(status) + " " +
                 quotedShort(reason) + ", header block " + bytesText(headerSize) + " (" + std::to_string(budgetLeft) +
                 " of the " + std::to_string(answerHeaderLimit) + "-byte budget left)");
  writeTraceLine("  framing: " + framing);
  if (!contentEncoding.empty()) {
    writeTraceLine("  Content-Encoding: " + quotedShort(contentEncoding) +
                   (isGzip ? " (gzip: decoded as it arrives)" : " (not gzip: passed on as received)"));
  }
  if (!location.empty()) writeTraceLine("  Location: " + quotedShort(location));
}

// decoded is shown for gzip only: 300 bytes that unpack to 1000 give "300 bytes received, 1000
// bytes after gzip decoding".
void body(std::uint64_t received, std::uint64_t decoded, bool isGzip, bool isKept) {
  std::string line = "body: " + bytesText(received) + " received";
  if (isGzip) line += ", " + bytesText(decoded) + " after gzip decoding";
  writeTraceLine(line + (isKept ? ", kept as the reply" : ", checked to its end and discarded"));
}

// Shows the Location both as received and as resolved, since a relative one does not tell where it
// leads. requestsMade counts those already sent, so 1 gives "request 2".
void redirect(unsigned status, std::string_view location, std::string_view resolvedURL, bool nextIsPost,
              int requestsMade, int maxRequests) {
  writeTraceLine("redirect: " + std::to_string(status) + " to " + quotedShort(location) + " -> " +
                 quotedShort(resolvedURL) + ", next request " +
                 (nextIsPost ? "POST with the form" : "GET without a body") + " (request " +
                 std::to_string(requestsMade + 1) + " of at most " + std::to_string(maxRequests) + ")");
}

// Only announces the step. checkHandoff() calls it before its checks, so the line is there even
// when one of them ends the run.
void handoff(std::string_view by, std::string_view program) {
  writeTraceLine("handoff: " + std::string(by) + " would exec " + std::string(program) +
                 " to carry the event on (radbridge-trace checks it as radbridge would, then carries on here)");
}

// why is read for a refusal only; the other two verdicts explain themselves.
void followupCandidate(std::string_view path, FollowupVerdict verdict, std::string_view why) {
  switch (verdict) {
    case FollowupVerdict::missing:
      writeTraceLine("  " + quotedShort(path) + ": not there");
      break;
    case FollowupVerdict::trusted:
      writeTraceLine("  " + quotedShort(path) +
                     ": trusted (only root or this user can change it): radbridge would run it");
      break;
    case FollowupVerdict::refused:
      writeTraceLine("  " + quotedShort(path) + ": refused, " + std::string(why));
      break;
  }
}

void tls(const ssl_st* session) {
  std::string subject;
  // The get0 call lends the certificate without adding a reference, so it must not be freed here.
  // Without one, subject stays empty and is shown as "".
  if (X509* peer = SSL_get0_peer_certificate(session)) {
    char text[512] = "";
    // Given a buffer, X509_NAME_oneline writes into it and allocates nothing; a subject too long
    // for 512 bytes is cut.
    X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof text);
    subject = text;
  }
  writeTraceLine("TLS: " + std::string(SSL_get_version(session)) + ", peer certificate " + quotedShort(subject) +
                 ", verification: " + X509_verify_cert_error_string(SSL_get_verify_result(session)));
}

// Puts a verdict already reached into words; it neither judges the body nor writes it to stdout.
void replyCheck(std::string_view body, ReplyVerdict verdict, std::size_t mostBytes) {
  std::string line = "reply check: " + bytesText(body.size()) + ", ";
  switch (verdict) {
    case ReplyVerdict::accepted:
      line += "begins with \"Tmp-String-\": accepted, written to stdout with a line feed";
      break;
    case ReplyVerdict::empty:
      line += "empty: refused";
      break;
    case ReplyVerdict::unprefixed:
      line += "does not begin with \"Tmp-String-\": refused";
      // At most 32 bytes, enough to see what came in place of the prefix; a shorter body is shown
      // whole.
      if (isReplyShown) line += "; it begins " + quoted(body.substr(0, 32));
      break;
    case ReplyVerdict::tooLong:
      line += "begins with \"Tmp-String-\" but is longer than " + bytesText(mostBytes) +
              ", the most the RADIUS server's exec module takes safely (FreeRADIUS 3.2 copies a reply it cannot "
              "parse into a buffer of that size): refused";
      break;
  }
  writeTraceLine(line);
  // The limit is raised from 200 to 1024 bytes for an accepted reply.
  if (isReplyShown && verdict == ReplyVerdict::accepted) writeTraceLine("reply: " + quotedShort(body, 1024));
  // An empty body gets no such note, as there is no content to show.
  if (!isReplyShown && !body.empty()) writeTraceLine("  (its content is not shown; --show-reply shows it)");
}

}  // namespace trace
