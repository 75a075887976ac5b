// SPDX-License-Identifier: Apache-2.0
// The https round trip, in this process: radbridge-followup-tls and
// radbridge-trace link it, and only they load OpenSSL's TLS library.

#include "https/https.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/exchange.hpp"
#include "base/plain_socket.hpp"
#include "base/report.hpp"
#include "chain/chain.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto handshakeLimit = std::chrono::seconds(10);
static_assert(asio::ssl::error::stream_truncated == tlsStreamTruncated);

}  // namespace

// The form never goes to a peer whose certificate and host name have not
// been verified against the system's trust store.
RoundTripResult roundTripTLSHere(asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                 const Continuation& hop) {
  const auto deadline = Clock::now() + connectLimit;
  const std::vector<tcp::endpoint> endpoints = endpointsFor(ioc, target, deadline);
  // OpenSSL's own reason (e.g. "library has no ciphers") does not say that
  // its configuration is the usual cause.
  std::optional<asio::ssl::context> tlsContext;
  try {
    tlsContext.emplace(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& error) {
    failRun(std::string("no TLS context (OpenSSL's configuration, OPENSSL_CONF, may not load): ") + error.what());
  }
  asio::ssl::context& context = *tlsContext;
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) failRun("TLS trust store unusable: " + ec.message());
  context.set_verify_mode(asio::ssl::verify_peer);

  asio::ssl::stream<tcp::socket> stream(ioc, context);
  SSL* ssl = stream.native_handle();
  boost::system::error_code addressError;
  asio::ip::make_address(target.host, addressError);
  if (!addressError) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) failRun("TLS setup failed");
  } else if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
    failRun("TLS setup failed");
  }

  PlainSocket plain;
  connectPlainSocket(plain, endpoints, deadline, PeerCheck::none);
  const tcp protocol = plain.family() == AF_INET6 ? tcp::v6() : tcp::v4();
  stream.next_layer().assign(protocol, plain.release(), ec);
  if (ec) failRun("socket unusable: " + ec.message());

  bool handshaken = false;
  boost::system::error_code handshakeError;
  stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& error) {
    handshakeError = error;
    handshaken = true;
  });
  awaitStep(ioc, handshaken, Clock::now() + handshakeLimit, "TLS handshake with " + target.hostHeader);
  if (handshakeError) {
    const long verifyResult = SSL_get_verify_result(ssl);
    if (verifyResult != X509_V_OK) {
      failRun("certificate not trusted for " + target.host + ": " + X509_verify_cert_error_string(verifyResult));
    }
    failRun("TLS handshake with " + target.hostHeader + " failed: " + handshakeError.message());
  }
  trace::tls(ssl);
  return roundTrip(stream, target, isPost, hop.form, bodyUseFor(hop.mode));
}
