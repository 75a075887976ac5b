// SPDX-License-Identifier: Apache-2.0
// roundTripTLS for radbridge-followup-tls: over TLS, in this process.

#include "https/https.hpp"
#include "tls.hpp"

RoundTripResult roundTripTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                             const Continuation& hop) {
  return roundTripOverTLS(ioc, target, isPost, hop.use, hop.form);
}
