// SPDX-License-Identifier: Apache-2.0
// roundTripTLS for radbridge-trace: over TLS in this process, once the
// handoff the plain follow-up would make at this hop (it loads no TLS
// library) is checked as it would make it.

#include <string_view>

#include "followup_exec/followup_exec.hpp"
#include "https/https.hpp"
#include "tls.hpp"
#include "traced/handoff_check.hpp"

RoundTripResult roundTripTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                             const Continuation& hop) {
  if (std::string_view(currentFollowup()) == plainFollowup) {
    checkHandoff(plainFollowup, tlsFollowup, hop, currentFollowupDirectory());
  }
  return roundTripOverTLS(ioc, target, isPost, hop.use, hop.form);
}
