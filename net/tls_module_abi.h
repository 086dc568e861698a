// The plain C interface between net/ and the TLS module (libdl_tls.so), which holds every
// call into GnuTLS. net/ loads the module with dlopen the first time a TLS session is made,
// so that programs which never speak TLS never load a TLS library. Only C types cross
// the boundary: the module and its user may be built with different C++ runtimes.
//
// Each call that can fail fills a dlt_tls_error; its text is one line.
#pragma once

#include <stddef.h>

extern "C" {

// Bumped whenever the table below changes; the loader refuses a module of another version.
#define DLT_TLS_ABI_VERSION 6
// The one symbol the module exports: returns its table of functions.
#define DLT_TLS_ENTRY_SYMBOL "dlt_tls_module_api"

typedef struct dlt_tls_context dlt_tls_context;  // credentials: trusted CAs, check settings;
                                                 // or a server's certificate and key
typedef struct dlt_tls_session dlt_tls_session;  // one client or server session over one socket

// Outcome of one non-blocking step.
enum dlt_tls_status {
  DLT_TLS_DONE = 0,        // the step completed
  DLT_TLS_WANT_READ = 1,   // repeat the step once the socket is readable
  DLT_TLS_WANT_WRITE = 2,  // repeat the step once the socket is writable
  DLT_TLS_CLOSED = 3,      // read: the peer ended the stream
  DLT_TLS_FAILED = 4,      // see the error
};

// What kind of failure a dlt_tls_error reports.
enum dlt_tls_failure {
  DLT_TLS_FAILURE_TLS = 0,          // the TLS layer: handshake, certificate, record
  DLT_TLS_FAILURE_SYSTEM = 1,       // a socket call failed; system_errno holds its errno
  DLT_TLS_FAILURE_PASSPHRASE = 2,   // a client key or bundle did not open: wrong or no passphrase
  DLT_TLS_FAILURE_NOT_OFFERED = 3,  // the library (or the system's policy) will not offer the
                                    // protocol version asked for
};

// The protocol versions a session may offer.
enum dlt_tls_versions {
  DLT_TLS_VERSIONS_CURRENT = 0,   // TLS 1.3 and 1.2
  DLT_TLS_VERSIONS_ONLY_1_0 = 1,  // TLS 1.0 alone
  DLT_TLS_VERSIONS_ONLY_1_1 = 2,  // TLS 1.1 alone
};

typedef struct dlt_tls_error {
  int failure;       // enum dlt_tls_failure
  int system_errno;  // for DLT_TLS_FAILURE_SYSTEM
  char text[1024];   // for DLT_TLS_FAILURE_TLS: "tls: ...", NUL-terminated
} dlt_tls_error;

typedef struct dlt_tls_api {
  int abi_version;  // DLT_TLS_ABI_VERSION

  // Credentials. `ca_file` (PEM) replaces the system trust store when not NULL. With
  // `verify` 0 the peer's certificate and name are not checked at all.
  dlt_tls_context* (*context_new)(const char* ca_file, int verify, dlt_tls_error* error);
  void (*context_free)(dlt_tls_context* context);

  // The client certificate that every session of `context` offers: `cert_file` and `key_file`
  // in PEM (both may name the same file), or with `pkcs12` non-zero a PKCS#12 bundle in
  // `cert_file` (`key_file` unused). `passphrase` opens an encrypted key or bundle; NULL when
  // none was given. Returns 0, or -1 with the error filled.
  int (*context_client_certificate)(dlt_tls_context* context, const char* cert_file,
                                    const char* key_file, int pkcs12, const char* passphrase,
                                    dlt_tls_error* error);

  // A client session over the connected, non-blocking socket `fd` (not owned, not closed)
  // for the server `host`: a DNS name, sent as server name indication, or an IP address
  // literal; the certificate must hold that name or address. Offers TLS 1.3 and 1.2 and
  // the application protocol "http/1.1" (with context_offer_h2 also "h2", first). The
  // context must outlive the session.
  dlt_tls_session* (*session_new)(dlt_tls_context* context, int fd, const char* host,
                                  dlt_tls_error* error);
  void (*session_free)(dlt_tls_session* session);

  // The handshake, certificate check included. Returns an enum dlt_tls_status.
  int (*handshake)(dlt_tls_session* session, dlt_tls_error* error);

  // Reads at most `size` decrypted bytes into `buffer`; `*got` is their number when
  // DLT_TLS_DONE is returned. DLT_TLS_CLOSED at the end of the stream (also when the
  // peer closes the connection without a TLS closure alert: HTTP delimits its messages).
  int (*read)(dlt_tls_session* session, void* buffer, size_t size, size_t* got,
              dlt_tls_error* error);

  // Writes at most `size` bytes; `*sent` is their number when DLT_TLS_DONE is returned.
  // After DLT_TLS_WANT_READ or DLT_TLS_WANT_WRITE the same bytes must be offered again.
  int (*write)(dlt_tls_session* session, const void* bytes, size_t size, size_t* sent,
               dlt_tls_error* error);

  // After the handshake: "TLSv1.3 TLS_AES_256_GCM_SHA384", NUL-terminated into `out`.
  void (*describe)(dlt_tls_session* session, char* out, size_t size);

  // The versions that the sessions of `context` made after this call offer (enum
  // dlt_tls_versions). A version the library or the system's policy will not offer fails
  // their setup or handshake with DLT_TLS_FAILURE_NOT_OFFERED.
  void (*context_offer_versions)(dlt_tls_context* context, int versions);

  // After the handshake: the end of the validity of the peer's own certificate, in seconds
  // since 1970-01-01 UTC; -1 when there is no certificate or its date cannot be read.
  long long (*peer_not_after)(dlt_tls_session* session);

  // With `offer` non-zero, the sessions of `context` made after this call offer the
  // application protocols "h2" and "http/1.1" (in that order) instead of "http/1.1" alone.
  void (*context_offer_h2)(dlt_tls_context* context, int offer);

  // After the handshake: the application protocol the server selected ("h2", "http/1.1"),
  // NUL-terminated into `out`; "" when it selected none.
  void (*selected_protocol)(dlt_tls_session* session, char* out, size_t size);

  // A server's credentials from PEM texts: its certificate (chain) and key, and when
  // `client_ca` is not NULL the CAs whose certificate every client must show. Sessions
  // offer TLS 1.3 and 1.2 under the system's TLS policy, or with `priorities` not NULL what
  // that GnuTLS priority string allows; and no application protocol. Errors (one line,
  // GnuTLS's own words): "TLS certificate or key: <why>", "TLS client CA: <why>", "TLS
  // client CA: no certificate in the file", "TLS credentials: <why>", "TLS priorities:
  // <why>", "TLS priorities: <why> (at \"<the rest of the string>\")".
  dlt_tls_context* (*server_context_new)(const char* certificate, size_t certificate_size,
                                         const char* key, size_t key_size, const char* client_ca,
                                         size_t client_ca_size, const char* priorities,
                                         dlt_tls_error* error);

  // A server session over the accepted, non-blocking socket `fd` (not owned, not closed).
  // handshake, read and write serve it as a client session, except that any failure of the
  // library ends it (DLT_TLS_FAILED), a peer that closes without a TLS closure alert among
  // them. A handshake that fails for the peer's part (no client certificate, no common
  // version) sends the peer the TLS alert that says so first. The context must outlive the
  // session.
  dlt_tls_session* (*server_session_new)(dlt_tls_context* context, int fd, dlt_tls_error* error);

  // Non-zero when the session holds decrypted bytes that the socket no longer shows.
  int (*pending)(dlt_tls_session* session);

  // Sends the TLS closure alert as far as the socket takes it at once; the socket stays
  // open for reading.
  void (*close_notify)(dlt_tls_session* session);
} dlt_tls_api;

typedef const dlt_tls_api* (*dlt_tls_entry)(void);

}  // extern "C"
