// SPDX-License-Identifier: Apache-2.0
#pragma once

// A scripted TLS back end for the https cases: certificates from a CA made
// at test time, one answer per connection, and a record of what each
// connection carried once decrypted.

#include <string>
#include <vector>

#include "harness.hpp"

// OpenSSL's SSL_CTX.
struct ssl_ctx_st;

namespace tls {

// Which certificate the server shows. All name localhost, 127.0.0.1 and ::1
// unless said otherwise.
enum class Cert {
  trusted,    // issued by the test CA
  untrusted,  // issued by another CA that nobody trusts
  otherName,  // issued by the test CA for "other.example" only
};

// The test CA's certificate as a PEM file, and a directory holding it under
// its subject hash (for SSL_CERT_DIR). Made once per test process.
const std::string& caFile();
const std::string& caDir();

struct Answer {
  std::string bytes;
  bool closeNotify = true;  // false: the TCP connection just closes
};

struct ServerOptions {
  harness::Listen listen = harness::Listen::both;
  unsigned short port = 7443;
  Cert cert = Cert::trusted;
  std::vector<Answer> answers;  // one per connection; the last repeats
};

struct Connection {
  bool handshaken = false;  // the TLS handshake completed
  std::string serverName;   // SNI the client sent, empty for none
  std::string request;      // the application bytes received
  bool operator==(const Connection&) const = default;
};

// The scripted TLS back end, answering each connection as `options` say.
class ScriptedServer {
 public:
  explicit ScriptedServer(const ServerOptions& options);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();
  // Stops it: what each accepted connection carried.
  std::vector<Connection> stop();

 private:
  void serveConnection(int fd, const Answer& answer, int stopFd);
  ssl_ctx_st* context_;
  std::vector<Connection> connections_;
  harness::AcceptLoop loop_;  // last, so that it stops before the rest goes
};

std::string describe(const Connection& connection);

}  // namespace tls
