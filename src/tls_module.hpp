#pragma once

// The boundary between radbridge and its TLS module (radbridge-tls.so).
// libssl and libcrypto make up most of a static binary and cost every run
// page faults, though TLS is needed only after a redirect to https; so the
// TLS exchange is built as a module that radbridge opens on that path only.
// The module brings its own C and C++ run-time, so only C types cross here
// and each side frees only what it allocated.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

// Both sides are built from the same Boost headers, so an endpoint (a socket
// address) crosses as it is. Names are resolved on radbridge's side: the
// module cannot start threads, and the resolver needs one.
struct TLSRequest {
  const char* host;
  const char* hostHeader;
  const char* origin;
  unsigned short port;
  const boost::asio::ip::tcp::endpoint* endpoints;
  std::size_t endpointCount;
  std::chrono::steady_clock::rep deadline;  // the connect limit, on the steady clock
  bool isPost;
  const char* form;
  std::size_t formSize;
  bool keepBody;  // false: the body is read and checked, then dropped
};

// The module calls exactly one of these before it returns; on any failure it
// ends the process itself with status 1.
struct TLSOutcomeSink {
  void* context;
  void (*setBody)(void* context, const char* data, std::size_t size);
  void (*setRedirect)(void* context, unsigned status, const char* location, std::size_t size);
};

extern "C" using TLSExchangeFunction = void(const TLSRequest* request, const TLSOutcomeSink* sink);

inline constexpr const char* tlsExchangeSymbol = "radbridgeExchangeTLS";
