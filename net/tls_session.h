// TLS sessions over sockets the caller connects (or accepts) and owns: client sessions
// (TLS 1.3 and 1.2) that check the server's certificate, and server sessions that show a
// certificate and may demand one of the client.
//
// The TLS code lives in a module of its own, libdl_tls.so (GnuTLS), loaded with dlopen the
// first time a Context is made, so that a program which never speaks TLS never loads a TLS
// library. The module is looked for beside the running program (the build tree), then in
// the installed library folder <libdir>/device_login: first as reached from the program's
// folder (DLT_TLS_MODULE_DIR_FROM_BINDIR, ../lib/<triplet>/device_login from <prefix>/bin, so
// any install prefix works), then at the configured prefix (DLT_TLS_MODULE_DIR).
//
// Every call is non-blocking: a step that cannot finish yet says which readiness of the
// socket it waits for, and is repeated once the socket has it. That suits an event loop
// (epoll) as well as a poll under a deadline:
//
//   tls::Session session = ...;                        // over a non-blocking socket
//   switch (session.handshake()) {
//     case tls::Status::done:      ...                 // now read() and write()
//     case tls::Status::wantRead:  wait for EPOLLIN, then call handshake() again
//     case tls::Status::wantWrite: wait for EPOLLOUT, then call handshake() again
//     case tls::Status::failed:    session.error() says why
//   }
//
// read() may hold decrypted bytes back in the session: after a read that filled the
// buffer, read again before waiting for the socket. A write() answered with wantRead or
// wantWrite must be repeated with the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/tls_module_abi.h"

namespace tls {

struct Settings {
  // A PEM file of CA certificates to trust instead of the system's trust store; empty: the
  // system's trust store.
  std::string caFile;
  // Skip every check of the server's certificate and name (the caller warns the user).
  bool insecure = false;
  // The client certificate offered to servers that ask for one: certFile and keyFile in PEM
  // (the same file may hold both), or with pkcs12 a PKCS#12 bundle in certFile. Empty: none.
  std::string certFile;
  std::string keyFile;
  bool pkcs12 = false;
  // Opens an encrypted key or bundle; empty when none was given. Never shown.
  std::string passphrase;
  // The protocol versions offered: TLS 1.3 and 1.2, or one old version alone (to learn
  // whether a server still accepts it).
  enum class Versions { current, only1_0, only1_1 };
  Versions versions = Versions::current;
  // Offer the application protocol "h2" (HTTP/2) before "http/1.1" by ALPN.
  bool offerHttp2 = false;
};

// A server's credentials, as PEM texts.
struct ServerSettings {
  std::string certificate;  // the certificate (chain)
  std::string key;          // its private key
  std::string clientCa;     // CAs whose certificate every client must show; empty: none asked
  // A GnuTLS priority string for the sessions ("NORMAL" also takes TLS 1.0 and 1.1); empty:
  // TLS 1.3 and 1.2 under the system's TLS policy.
  std::string priorities;
};

enum class Status {
  done,       // the step completed
  wantRead,   // repeat once the socket is readable
  wantWrite,  // repeat once the socket is writable
  closed,     // read(): the peer ended the stream
  failed,     // error() says why
};

// Credentials (trusted CAs and check settings), shared by any number of sessions; copies
// share them. Making one loads the module when it is not loaded yet.
class Context {
 public:
  Context() = default;

  // Errors (kind tls): "tls: TLS support is not available: cannot load libdl_tls.so
  // (<paths tried and why>)", "tls: cannot use the CA file <path>: <why>", "tls: cannot
  // load the system's trusted certificates: <why>", "tls: cannot use the client certificate
  // and key <cert>, <key>: <why>"; kind usage: "tls: cannot open the client certificate and
  // key <key>: wrong or missing passphrase" (or "the PKCS#12 bundle <file>"). With an old
  // version alone that this system's TLS library will not offer, the session's setup or
  // handshake fails with kind usage: "tls: this system's TLS library does not offer
  // TLS1.0: <why>".
  static Result<Context> create(const Settings& settings);

  // A server's credentials, for Session::accept. Errors (kind tls, GnuTLS's own words):
  // "TLS certificate or key: <why>", "TLS client CA: <why>", "TLS client CA: no certificate
  // in the file", "TLS priorities: <why> (at "<where>")", and the module's failure to load as
  // above.
  static Result<Context> createServer(const ServerSettings& settings);

 private:
  friend class Session;
  static Result<Context> adopt(const dlt_tls_api* api, dlt_tls_context* made);

  const dlt_tls_api* api_ = nullptr;
  std::shared_ptr<dlt_tls_context> context_;
};

// Frees a module session through the module's table.
struct SessionFree {
  const dlt_tls_api* api = nullptr;
  void operator()(dlt_tls_session* session) const {
    if (api != nullptr) api->session_free(session);
  }
};

class Session {
 public:
  Session() = default;

  // A client session over the connected, non-blocking socket `fd`, which the caller keeps
  // open until the session is gone. `host` is the server as the URL names it: a DNS name
  // (sent as server name indication) or an IP address; the certificate must hold that name
  // or address (unless the context is insecure).
  static Result<Session> create(const Context& context, int fd, std::string_view host);

  // A server session over the accepted, non-blocking socket `fd`, which the caller keeps open
  // until the session is gone; `context` made by Context::createServer. Any failure ends a
  // server session, a client's closing without a TLS closure alert among them.
  static Result<Session> accept(const Context& context, int fd);

  // The handshake and the certificate check. Failures of the check say plainly why:
  //   tls: certificate signed by unknown authority (issuer "CN=...")
  //   tls: certificate expired (valid until 2020-01-02 03:04:05 UTC)
  //   tls: certificate not valid yet (valid from ...)
  //   tls: name mismatch: certificate is valid for localhost, 127.0.0.1, not example.com
  // and other failures "tls: handshake failed: <why>".
  Status handshake();

  // Reads at most `size` decrypted bytes; `got` is their number after Status::done.
  // Status::closed at the end of the stream.
  Status read(char* buffer, std::size_t size, std::size_t& got);

  // Writes at most `size` bytes; `sent` is their number after Status::done.
  Status write(const char* bytes, std::size_t size, std::size_t& sent);

  // Whether decrypted bytes wait in the session that the socket no longer shows.
  bool pending() const;

  // Sends the TLS closure alert as far as the socket takes it at once.
  void closeNotify();

  // After Status::failed: kind tls with the TLS layer's text ("tls: ..."), or kind connect
  // with the system's text for a failed socket call ("connection reset by peer").
  const Error& error() const { return error_; }

  // After the handshake, the protocol and the negotiated algorithms, e.g.
  // "TLS1.3 (TLS1.3)-(ECDHE-X25519)-(RSA-PSS-RSAE-SHA256)-(AES-256-GCM)".
  std::string description() const;

  // After the handshake: the end of the validity of the server's own certificate, in seconds
  // since 1970-01-01 UTC; empty when it cannot be read.
  std::optional<std::int64_t> peerNotAfter() const;

  // After the handshake: the application protocol the server selected by ALPN ("h2",
  // "http/1.1"); empty when it selected none.
  std::string selectedProtocol() const;

 private:
  static Session adopt(const Context& context, dlt_tls_session* made);
  Status outcome(int status, const dlt_tls_error& error);

  const dlt_tls_api* api_ = nullptr;
  std::shared_ptr<dlt_tls_context> context_;  // outlives the session
  std::unique_ptr<dlt_tls_session, SessionFree> session_;
  Error error_;
};

}  // namespace tls
