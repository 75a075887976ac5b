// SPDX-License-Identifier: Apache-2.0
// radbridge's trace: nothing. Each step costs the call to an empty function.

#include "base/report.hpp"

namespace trace {

void arguments(char**) {}
void form(std::string_view) {}
void chapScreen(ChapVerdict, std::string_view, std::size_t) {}
void proxyRule(std::string_view, bool) {}
void proxyJudged(std::string_view, bool) {}
void connectAttempt(const boost::asio::ip::tcp::endpoint&, ConnectResult, int, std::chrono::steady_clock::time_point) {}
void peerOwner(const boost::asio::ip::tcp::endpoint&, bool, unsigned, bool, std::string_view) {}
void request(std::string_view, std::size_t) {}
void answerHead(unsigned, std::string_view, std::size_t, std::size_t, bool, const boost::optional<std::uint64_t>&, bool,
                std::string_view, bool, std::string_view) {}
void body(std::uint64_t, std::uint64_t, bool, bool) {}
void handoff(std::string_view, std::string_view) {}
void followupCandidate(std::string_view, FollowupVerdict, std::string_view) {}
void redirect(unsigned, std::string_view, std::string_view, bool, int, int) {}
void tls(const ssl_st*) {}
void replyCheck(std::string_view, bool) {}

}  // namespace trace
