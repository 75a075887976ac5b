// SPDX-License-Identifier: Apache-2.0
#pragma once

// An account of the run, one step at a time, for the administrator who needs
// to know why a login was refused. radbridge-trace prints each step as a line
// on stderr; radbridge links the silent implementation, whose functions are
// empty, so it pays a call per step and nothing else. Values come raw and are
// formatted only where they are printed. The reply's content is never shown
// unless asked for (it normally holds the user's password).

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

// OpenSSL's SSL, declared here so that radbridge's silent trace needs no OpenSSL.
struct ssl_st;

namespace trace {

void arguments(char** argv);  // the four arguments after the program path
void form(std::string_view encoded);

enum class ChapVerdict { noValues, tooShort, otherPassword, emptyPassword };
void chapScreen(ChapVerdict verdict, std::string_view chapId, std::size_t challengeDigits);

// `variable` is empty when neither HTTP_PROXY nor http_proxy is set.
void proxyRule(std::string_view variable, bool hasRequestMethod);
void proxyJudged(std::string_view variable, bool isUsable);

enum class ConnectResult { connected, failed, timedOut };
// `start`: when the attempt began; the trace reads the clock itself, so that
// a run that traces nothing reads it no more than the connect limit needs.
void connectAttempt(const boost::asio::ip::tcp::endpoint& endpoint, ConnectResult result, int error,
                    std::chrono::steady_clock::time_point start);

// Who holds the other end of the connection to the back end's address
// (`isKnown` false: the kernel cannot tell, and `why` says why), and whether
// it is believed; when not, `why` says what the administrator could name.
void peerOwner(const boost::asio::ip::tcp::endpoint& endpoint, bool isKnown, unsigned uid, bool isTrusted,
               std::string_view why);

// The request's status line and header block as sent, and the size of its body.
void request(std::string_view head, std::size_t bodySize);

// The answer's status line and the fields that decide anything: the
// framing (chunked, a Content-Length, no body, or else until the connection
// closes), the coding and the Location.
void answerHead(unsigned status, std::string_view reason, std::size_t headerSize, std::size_t budgetLeft,
                bool isChunked, const boost::optional<std::uint64_t>& contentLength, bool hasNoBody,
                std::string_view contentEncoding, bool isGzip, std::string_view location);
void body(std::uint64_t received, std::uint64_t decoded, bool isGzip, bool isKept);

// A handoff by exec: `by` (radbridge, or the plain follow-up) would start
// `program`; each place looked at, and what was found there.
void handoff(std::string_view by, std::string_view program);
enum class FollowupVerdict { missing, trusted, refused };
void followupCandidate(std::string_view path, FollowupVerdict verdict, std::string_view why);

void redirect(unsigned status, std::string_view location, std::string_view resolvedURL, bool nextIsPost,
              int requestsMade, int maxRequests);
// The session once its peer is verified: version, peer subject, verification.
void tls(const ssl_st* session);

void replyCheck(std::string_view body, bool isAccepted);

}  // namespace trace
