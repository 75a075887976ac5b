// SPDX-License-Identifier: Apache-2.0
#pragma once

// The report: what becomes of a run's end and of each of its steps. The one
// choice made when a program is linked: each program compiles one of its
// implementations (report_silent.cpp in radbridge and the follow-ups,
// report_stderr.cpp in radbridge-trace; the fuzz targets' throws at the end).
//
// The trace is an account of the run, one step at a time, for the
// administrator who needs to know why a login was refused. radbridge-trace
// prints each step as a line on stderr; a silent report defines every step
// below as an empty function (RADBRIDGE_SILENT_TRACE), so radbridge pays a
// call per step and nothing else. Values come raw and are formatted only
// where they are printed. The reply's content is never shown unless asked
// for (it normally holds the user's password).

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

// Ends the run at once with status 1. Every failure site names its reason
// here, where it is detected; the report decides what becomes of it:
// radbridge drops it (the exit status is its whole report), radbridge-trace
// prints it, and the fuzz targets turn it into an exception they catch.
// No exit handlers, stream flushing or destructors run after either.
[[noreturn]] void failRun(std::string_view reason);

// Ends the run at once with status 0: the event went through.
[[noreturn]] void finishRun();

// For a catch (...) around a run: the exception in flight ends the run with
// status 1 and names itself as the reason (a reply larger than memory,
// mostly, is "out of memory"). In current_exception.cpp, for every report.
[[noreturn]] void failWithCurrentException();

// radbridge-trace --show-reply: the reply's bytes may be shown. Only
// report_stderr.cpp has it.
void showReplyContent();

// OpenSSL's SSL, declared here so that radbridge's silent trace needs no OpenSSL.
struct ssl_st;

// A step is declared below once; a silent report, which defines
// RADBRIDGE_SILENT_TRACE before it includes this header, gets an empty
// definition of each.
#ifdef RADBRIDGE_SILENT_TRACE
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define TRACE_STEP \
  {}
#else
#define TRACE_STEP
#endif

namespace trace {

void arguments(char** argv) TRACE_STEP;  // the four arguments after the program path
void form(std::string_view encoded) TRACE_STEP;

enum class ChapVerdict { noValues, tooShort, otherPassword, emptyPassword };
void chapScreen(ChapVerdict verdict, std::string_view chapId, std::size_t challengeDigits) TRACE_STEP;

// `variable` is empty when neither HTTP_PROXY nor http_proxy is set.
void proxyRule(std::string_view variable, bool hasRequestMethod) TRACE_STEP;
void proxyJudged(std::string_view variable, bool isUsable) TRACE_STEP;

enum class ConnectResult { connected, failed, timedOut };
// `start`: when the attempt began; the trace reads the clock itself, so that
// a run that traces nothing reads it no more than the connect limit needs.
void connectAttempt(const boost::asio::ip::tcp::endpoint& endpoint, ConnectResult result, int error,
                    std::chrono::steady_clock::time_point start) TRACE_STEP;

// Who holds the other end of the connection to the back end's address
// (`isKnown` false: the kernel cannot tell, and `why` says why), and whether
// it is believed; when not, `why` says what the administrator could name.
void peerOwner(const boost::asio::ip::tcp::endpoint& endpoint, bool isKnown, unsigned uid, bool isTrusted,
               std::string_view why) TRACE_STEP;

// The request's status line and header block as sent, and the size of its body.
void request(std::string_view head, std::size_t bodySize) TRACE_STEP;

// The answer's status line and the fields that decide anything: the
// framing (chunked, a Content-Length, no body, or else until the connection
// closes), the coding and the Location.
void answerHead(unsigned status, std::string_view reason, std::size_t headerSize, std::size_t budgetLeft,
                bool isChunked, const boost::optional<std::uint64_t>& contentLength, bool hasNoBody,
                std::string_view contentEncoding, bool isGzip, std::string_view location) TRACE_STEP;
void body(std::uint64_t received, std::uint64_t decoded, bool isGzip, bool isKept) TRACE_STEP;

// A handoff by exec: `by` (radbridge, or the plain follow-up) would start
// `program`; each place looked at, and what was found there.
void handoff(std::string_view by, std::string_view program) TRACE_STEP;
enum class FollowupVerdict { missing, trusted, refused };
void followupCandidate(std::string_view path, FollowupVerdict verdict, std::string_view why) TRACE_STEP;

void redirect(unsigned status, std::string_view location, std::string_view resolvedURL, bool nextIsPost,
              int requestsMade, int maxRequests) TRACE_STEP;
// The session once its peer is verified: version, peer subject, verification.
void tls(const ssl_st* session) TRACE_STEP;

enum class ReplyVerdict { accepted, empty, unprefixed, tooLong };
// `mostBytes`: the longest reply passed on.
void replyCheck(std::string_view body, ReplyVerdict verdict, std::size_t mostBytes) TRACE_STEP;

}  // namespace trace

#undef TRACE_STEP
