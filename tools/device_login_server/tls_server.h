// The server's side of TLS, on GnuTLS: the certificate and key it shows, the client CA it
// demands a certificate from (mutual TLS), and one non-blocking session per connection.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"

namespace server {

// What a non-blocking step of a session came to.
enum class TlsStatus {
  kDone,       // the step is complete (`bytes` tells how much moved)
  kWantRead,   // call again when the socket is readable
  kWantWrite,  // call again when the socket is writable
  kClosed,     // the peer ended the session
  kFailed,     // the session is broken (a failed handshake among others)
};

struct TlsStep {
  TlsStatus status = TlsStatus::kDone;
  std::size_t bytes = 0;
};

class TlsServerSession;

class TlsServerCredentials {
 public:
  // From PEM texts; `clientCa` empty: no client certificate is asked for. Errors: "TLS
  // certificate or key: <GnuTLS's words>" and the like (kind tls).
  static Result<std::unique_ptr<TlsServerCredentials>> load(const std::string& certificate,
                                                            const std::string& key,
                                                            const std::string& clientCa);
  ~TlsServerCredentials();
  TlsServerCredentials(const TlsServerCredentials&) = delete;
  TlsServerCredentials& operator=(const TlsServerCredentials&) = delete;

  // A server session over the connected socket `fd`, which the caller keeps; nullptr when
  // GnuTLS cannot make one.
  std::unique_ptr<TlsServerSession> open(int fd) const;

 private:
  TlsServerCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;
  bool requireClientCertificate_ = false;
};

class TlsServerSession {
 public:
  explicit TlsServerSession(gnutls_session_t session) : session_(session) {}
  ~TlsServerSession();
  TlsServerSession(const TlsServerSession&) = delete;
  TlsServerSession& operator=(const TlsServerSession&) = delete;

  // Advances the handshake; kDone once it is complete. Under mutual TLS a client without a
  // certificate the client CA signed makes it fail.
  TlsStep handshake();
  // Decrypted bytes into `buffer`.
  TlsStep receive(char* buffer, std::size_t size);
  // Sends from `bytes`; after kWantWrite, call again with the same bytes.
  TlsStep send(const char* bytes, std::size_t size);
  // Whether decrypted bytes wait in the session that the socket no longer shows.
  bool pending() const;
  // Sends the close notification as far as the socket takes it at once.
  void close();

 private:
  TlsStep status(long result) const;
  gnutls_session_t session_;
};

}  // namespace server
