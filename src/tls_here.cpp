// radbridge-followup-tls's way to an https target: over TLS, in this process.

#include "chain.hpp"

RoundTripResult roundTripTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                             const Continuation& hop) {
  return roundTripOverTLS(ioc, target, isPost, hop);
}
