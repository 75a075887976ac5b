// SPDX-License-Identifier: Apache-2.0
#include "tls_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "harness.hpp"

namespace tls {

namespace {

// Runs a TLS back end on OpenSSL for tests: it makes certificates, answers connections from a
// script and records what each one carried. The first use of pki() builds the test PKI, whose CA
// files caFile() and caDir() name for clients and whose certificates and key newServerContext()
// loads into a context. An accepted connection goes through serveConnection(), which shakes hands,
// reads a request, writes the answer and appends a Connection to connections_; stop() hands that
// list over once the loop has stopped. Setup failures caught by check() print OpenSSL's error
// queue and throw.
void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("OpenSSL: ") + what);
  }
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  check(X509_add_ext(cert, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

// A CA certificate when `issuer` is null (self-signed), else a server
// certificate for the names in `altNames`.
X509* newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, const char* altNames) {
  static long serial = 1;
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, the first that can carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("radbridge tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  const bool isCA = issuer == nullptr;
  X509* signer = isCA ? cert : issuer;
  // For a CA this copies the certificate's own subject, so the subject entries must be complete by
  // now.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // The order matters: "hash" is computed from the public key set above, and "keyid:always" copies
  // the signer's subject key identifier, which for a self-signed CA is the extension added just
  // before.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (isCA) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, altNames);
  }
  // The signature covers the fields and extensions set above, so nothing may change in the
  // certificate after this. X509_sign returns the signature's length, hence the test for more than
  // 0.
  check(X509_sign(cert, isCA ? key : issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

constexpr const char* loopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

// The three server certificates are issued for the same serverKey, so that one key fits whichever
// certificate a server shows. The temporary CA files live as long as this object.
struct Pki {
  std::string dir;
  std::string caFile;
  std::string caDir;
  EVP_PKEY* serverKey = nullptr;
  X509* trusted = nullptr;
  X509* untrusted = nullptr;
  X509* otherName = nullptr;

  Pki() {
    char pattern[] = "/tmp/radbridge-tls-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    dir = pattern;
    EVP_PKEY* caKey = newKey();
    X509* ca = newCert(caKey, "radbridge test CA", nullptr, nullptr, nullptr);
    EVP_PKEY* strangerKey = newKey();
    X509* stranger = newCert(strangerKey, "radbridge untrusted CA", nullptr, nullptr, nullptr);
    serverKey = newKey();
    trusted = newCert(serverKey, "localhost", ca, caKey, loopbackNames);
    untrusted = newCert(serverKey, "localhost", stranger, strangerKey, loopbackNames);
    otherName = newCert(serverKey, "other.example", ca, caKey, "DNS:other.example");

    caFile = dir + "/ca.pem";
    writePem(caFile, ca);
    caDir = dir + "/certs";
    check(mkdir(caDir.c_str(), 0755) == 0, "mkdir");
    char hashName[32];
    // OpenSSL looks a CA up in a directory by its subject hash in eight hex digits and a sequence
    // number: a hash of 0x1a2b3c gives "/001a2b3c.0".
    std::snprintf(hashName, sizeof hashName, "/%08lx.0", X509_subject_name_hash(ca));
    writePem(caDir + hashName, ca);
    hashedName = caDir + hashName;

    X509_free(ca);
    X509_free(stranger);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(strangerKey);
  }

  ~Pki() {
    // rmdir removes only an empty directory, so the files go before the directories that hold
    // them, and caDir before its parent.
    std::remove(hashedName.c_str());
    rmdir(caDir.c_str());
    std::remove(caFile.c_str());
    rmdir(dir.c_str());
  }

  static void writePem(const std::string& path, X509* cert) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "opening a PEM file");
    check(PEM_write_X509(file, cert) == 1, "writing a PEM file");
    std::fclose(file);
  }

  X509* certFor(Cert which) const {
    switch (which) {
      case Cert::trusted:
        return trusted;
      case Cert::untrusted:
        return untrusted;
      case Cert::otherName:
        return otherName;
    }
    return nullptr;
  }

  std::string hashedName;
};

const Pki& pki() {
  static const Pki made;
  return made;
}

}  // namespace

const std::string& caFile() { return pki().caFile; }
const std::string& caDir() { return pki().caDir; }

namespace {

// Notes the name the client asked for while the ClientHello is processed,
// so it is known even when the handshake fails later.
int noteServerName(SSL* ssl, int*, void*) {
  auto* connection = static_cast<Connection*>(SSL_get_app_data(ssl));
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) connection->serverName = name;
  // Accepts whatever name was asked for, even one the certificate does not cover, so that it is
  // left to the client to object.
  return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* newServerContext(Cert cert) {
  const Pki& keys = pki();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  check(context != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate(context, keys.certFor(cert)) == 1, "server certificate");
  check(SSL_CTX_use_PrivateKey(context, keys.serverKey) == 1, "server key");
  SSL_CTX_set_tlsext_servername_callback(context, noteServerName);
  return context;
}

}  // namespace

// context_ is declared before loop_ and so is ready before a connection can arrive. The handler
// holds its own copy of the answers, so `options` need not outlive the constructor.
ScriptedServer::ScriptedServer(const ServerOptions& options)
    : context_(newServerContext(options.cert)),
      loop_(options.listen, options.port, [this, answers = options.answers](int fd, std::size_t number, int stopFd) {
        serveConnection(fd, harness::answerFor(answers, number), stopFd);
      }) {}

ScriptedServer::~ScriptedServer() {
  loop_.stop();
  SSL_CTX_free(context_);
}

std::vector<Connection> ScriptedServer::stop() {
  loop_.stop();
  return std::move(connections_);
}

void ScriptedServer::serveConnection(int fd, const Answer& answer, int stopFd) {
  // A client that stalls must not hang the test: blocking calls give up.
  const timeval limit{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  Connection connection;
  SSL_set_app_data(ssl, &connection);
  connection.handshaken = SSL_accept(ssl) == 1;
  if (connection.handshaken) {
    connection.request = harness::readWholeRequest(
        [&](char* buffer, std::size_t size) -> long { return SSL_read(ssl, buffer, static_cast<int>(size)); });
    std::size_t sent = 0;
    while (sent < answer.bytes.size()) {
      const int n = SSL_write(ssl, answer.bytes.data() + sent, static_cast<int>(answer.bytes.size() - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (answer.closeNotify) SSL_shutdown(ssl);
  }
  // A failed handshake or write can leave errors in the thread's queue, where they could mislead
  // later OpenSSL calls.
  ERR_clear_error();
  connections_.push_back(std::move(connection));
  // Only the sending side closes at first: closing with unread input would make TCP reset the
  // connection, which can destroy an answer the client has not read yet.
  shutdown(fd, SHUT_WR);
  harness::drainUntilClosed(fd, stopFd, 10000);
  SSL_free(ssl);
  close(fd);
}

std::string describe(const Connection& connection) {
  return std::string(connection.handshaken ? "handshake completed" : "no handshake") + ", SNI \"" +
         connection.serverName + "\", request:\n" + harness::visible(connection.request);
}

}  // namespace tls
