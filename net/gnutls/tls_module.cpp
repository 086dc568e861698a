// The TLS module (libdl_tls.so): client and server sessions over GnuTLS behind the plain C
// table of net/tls_module_abi.h. It uses no C++ runtime (no exceptions, no operator new, no
// standard library classes), so loading it brings in GnuTLS and nothing else.
#include <arpa/inet.h>
#include <errno.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "net/tls_module_abi.h"

struct dlt_tls_context {
  gnutls_certificate_credentials_t credentials;
  int verify;
  int versions;  // enum dlt_tls_versions
  int offerH2;   // sessions offer "h2" before "http/1.1"
  // A server's: the versions and algorithms its sessions take, and whether clients must show
  // a certificate.
  gnutls_priority_t priorities;
  int requireClientCertificate;
};

struct dlt_tls_session {
  gnutls_session_t session;
  dlt_tls_context* context;
  int server;      // a server session: any failure of the library ends it
  char host[256];  // as checked against the certificate: no zone, no trailing dot
};

namespace {

void setTlsError(dlt_tls_error* error, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void setTlsError(dlt_tls_error* error, const char* format, ...) {
  error->failure = DLT_TLS_FAILURE_TLS;
  error->system_errno = 0;
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(error->text, sizeof error->text, format, arguments);
  va_end(arguments);
}

// GnuTLS's description of a code as the tail of a line: "Error in the pull function."
// becomes "error in the pull function".
void copyLibraryText(int code, char* out, size_t size) {
  snprintf(out, size, "%s", gnutls_strerror(code));
  size_t length = strlen(out);
  if (length > 0 && out[length - 1] == '.') out[length - 1] = '\0';
  if (out[0] >= 'A' && out[0] <= 'Z' && !(out[1] >= 'A' && out[1] <= 'Z')) out[0] += 'a' - 'A';
}

// A failure of a socket call inside GnuTLS keeps the socket's errno; anything else is the
// library's own failure, described after `stage`.
void setFailure(dlt_tls_error* error, int code, int savedErrno, const char* stage) {
  if ((code == GNUTLS_E_PUSH_ERROR || code == GNUTLS_E_PULL_ERROR) && savedErrno != 0) {
    error->failure = DLT_TLS_FAILURE_SYSTEM;
    error->system_errno = savedErrno;
    error->text[0] = '\0';
    return;
  }
  char text[256];
  copyLibraryText(code, text, sizeof text);
  setTlsError(error, "tls: %s: %s", stage, text);
}

bool isIpAddress(const char* host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Appends `text` to `out` (of `size` bytes), writing bytes outside printable ASCII (blank
// included) as "?": certificate contents come from the peer.
void appendPrintable(char* out, size_t size, const char* text, size_t length) {
  size_t used = strlen(out);
  for (size_t i = 0; i < length && used + 1 < size; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[used++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  out[used] = '\0';
}

void appendName(char* out, size_t size, const char* name, size_t length) {
  if (out[0] != '\0') appendPrintable(out, size, ", ", 2);
  appendPrintable(out, size, name, length);
}

// The names a certificate holds: its DNS names and IP addresses, or its common name when
// it has neither.
void listNames(gnutls_x509_crt_t certificate, char* out, size_t size) {
  out[0] = '\0';
  for (unsigned index = 0;; ++index) {
    char value[512];
    size_t length = sizeof value;
    int type = gnutls_x509_crt_get_subject_alt_name(certificate, index, value, &length, nullptr);
    if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) continue;
    if (type < 0) break;
    if (type == GNUTLS_SAN_DNSNAME) {
      appendName(out, size, value, length);
    } else if (type == GNUTLS_SAN_IPADDRESS && (length == 4 || length == 16)) {
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(length == 4 ? AF_INET : AF_INET6, value, text, sizeof text) != nullptr)
        appendName(out, size, text, strlen(text));
    }
  }
  if (out[0] != '\0') return;
  char common[512];
  size_t length = sizeof common;
  if (gnutls_x509_crt_get_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, 0, common,
                                    &length) == 0) {
    appendName(out, size, common, length);
  }
}

void formatTime(time_t when, char* out, size_t size) {
  struct tm parts;
  if (when == static_cast<time_t>(-1) || gmtime_r(&when, &parts) == nullptr ||
      strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    snprintf(out, size, "an unreadable date");
  }
}

// The peer's own certificate (the first of its chain), or null; the caller deinits it.
gnutls_x509_crt_t peerCertificate(gnutls_session_t session) {
  gnutls_x509_crt_t certificate = nullptr;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0 || gnutls_x509_crt_init(&certificate) != 0) return nullptr;
  if (gnutls_x509_crt_import(certificate, &chain[0], GNUTLS_X509_FMT_DER) != 0) {
    gnutls_x509_crt_deinit(certificate);
    return nullptr;
  }
  return certificate;
}

// ' (issuer "...")' for the certificate's issuer; nothing when it cannot be read.
void formatIssuer(gnutls_x509_crt_t certificate, char* out, size_t size) {
  char issuer[512];
  size_t length = sizeof issuer;
  if (gnutls_x509_crt_get_issuer_dn(certificate, issuer, &length) != 0) return;
  snprintf(out, size, " (issuer \"");
  appendPrintable(out, size - 3, issuer, length);
  strcat(out, "\")");
}

// GnuTLS's own wording of a verification status; nothing when it has none.
void formatVerifyStatus(unsigned status, char* out, size_t size) {
  gnutls_datum_t text = {nullptr, 0};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0 &&
      text.data != nullptr) {
    appendPrintable(out, size, reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
  }
}

// Says plainly why the peer's certificate was refused: the first of unknown authority,
// expiry, a validity that has not begun, a name mismatch; otherwise GnuTLS's wording.
void describeCertificateFailure(dlt_tls_session* s, dlt_tls_error* error) {
  unsigned status = gnutls_session_get_verify_cert_status(s->session);
  gnutls_x509_crt_t certificate = peerCertificate(s->session);
  char detail[700] = "";
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) {
    if (certificate != nullptr) formatIssuer(certificate, detail, sizeof detail);
    setTlsError(error, "tls: certificate signed by unknown authority%s", detail);
  } else if (status & GNUTLS_CERT_EXPIRED) {
    if (certificate != nullptr)
      formatTime(gnutls_x509_crt_get_expiration_time(certificate), detail, sizeof detail);
    setTlsError(error, "tls: certificate expired (valid until %s)",
                detail[0] != '\0' ? detail : "an unknown date");
  } else if (status & GNUTLS_CERT_NOT_ACTIVATED) {
    if (certificate != nullptr)
      formatTime(gnutls_x509_crt_get_activation_time(certificate), detail, sizeof detail);
    setTlsError(error, "tls: certificate not valid yet (valid from %s)",
                detail[0] != '\0' ? detail : "an unknown date");
  } else if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
    if (certificate != nullptr) listNames(certificate, detail, sizeof detail);
    if (detail[0] == '\0') {
      setTlsError(error, "tls: name mismatch: the certificate holds no names, not %s", s->host);
    } else {
      setTlsError(error, "tls: name mismatch: certificate is valid for %s, not %s", detail,
                  s->host);
    }
  } else {
    formatVerifyStatus(status, detail, sizeof detail);
    setTlsError(error, "tls: certificate rejected: %s", detail[0] != '\0' ? detail : "unknown");
  }
  if (certificate != nullptr) gnutls_x509_crt_deinit(certificate);
}

// The priority string appended to the system's defaults for `versions`.
const char* versionPriority(int versions) {
  switch (versions) {
    case DLT_TLS_VERSIONS_ONLY_1_0:
      return "-VERS-ALL:+VERS-TLS1.0";
    case DLT_TLS_VERSIONS_ONLY_1_1:
      return "-VERS-ALL:+VERS-TLS1.1";
    default:
      return "-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
  }
}

const char* versionName(int versions) {
  return versions == DLT_TLS_VERSIONS_ONLY_1_0 ? "TLS1.0" : "TLS1.1";
}

void setNotOffered(dlt_tls_error* error, int versions, int code) {
  char text[256];
  copyLibraryText(code, text, sizeof text);
  setTlsError(error, "tls: this system's TLS library does not offer %s: %s", versionName(versions),
              text);
  error->failure = DLT_TLS_FAILURE_NOT_OFFERED;
}

// The status to report for a GnuTLS call that would block.
int pending(dlt_tls_session* s) {
  return gnutls_record_get_direction(s->session) == 1 ? DLT_TLS_WANT_WRITE : DLT_TLS_WANT_READ;
}

dlt_tls_context* contextNew(const char* caFile, int verify, dlt_tls_error* error) {
  gnutls_certificate_credentials_t credentials = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&credentials);
  if (rc < 0) {
    setFailure(error, rc, 0, "preparing credentials");
    return nullptr;
  }
  if (verify) {
    if (caFile != nullptr) {
      rc = gnutls_certificate_set_x509_trust_file(credentials, caFile, GNUTLS_X509_FMT_PEM);
      if (rc <= 0) {
        char text[256] = "it holds no certificates";
        if (rc < 0) copyLibraryText(rc, text, sizeof text);
        setTlsError(error, "tls: cannot use the CA file \"%s\": %s", caFile, text);
      }
    } else {
      rc = gnutls_certificate_set_x509_system_trust(credentials);
      if (rc <= 0) {
        char text[256] = "it holds no certificates";
        if (rc < 0) copyLibraryText(rc, text, sizeof text);
        setTlsError(error, "tls: cannot load the system's trusted certificates: %s", text);
      }
    }
    if (rc <= 0) {
      gnutls_certificate_free_credentials(credentials);
      return nullptr;
    }
  }
  auto* context = static_cast<dlt_tls_context*>(calloc(1, sizeof(dlt_tls_context)));
  if (context == nullptr) {
    gnutls_certificate_free_credentials(credentials);
    setTlsError(error, "out of memory");
    return nullptr;
  }
  context->credentials = credentials;
  context->verify = verify;
  return context;
}

// GnuTLS's codes for a key or bundle that the passphrase given (or its absence) does not open.
bool isPassphraseFailure(int code) {
  return code == GNUTLS_E_DECRYPTION_FAILED || code == GNUTLS_E_MAC_VERIFY_FAILED;
}

int contextClientCertificate(dlt_tls_context* context, const char* certFile, const char* keyFile,
                             int pkcs12, const char* passphrase, dlt_tls_error* error) {
  int rc = pkcs12 != 0
               ? gnutls_certificate_set_x509_simple_pkcs12_file(context->credentials, certFile,
                                                                GNUTLS_X509_FMT_DER, passphrase)
               : gnutls_certificate_set_x509_key_file2(context->credentials, certFile, keyFile,
                                                       GNUTLS_X509_FMT_PEM, passphrase, 0);
  if (rc >= 0) return 0;
  const char* what = pkcs12 != 0 ? "PKCS#12 bundle" : "client certificate and key";
  const char* file = pkcs12 != 0 ? certFile : keyFile;
  if (isPassphraseFailure(rc)) {
    setTlsError(error, "tls: cannot open the %s \"%s\": wrong or missing passphrase", what, file);
    error->failure = DLT_TLS_FAILURE_PASSPHRASE;
    return -1;
  }
  char text[256];
  copyLibraryText(rc, text, sizeof text);
  if (pkcs12 != 0) {
    setTlsError(error, "tls: cannot use the %s \"%s\": %s", what, certFile, text);
  } else {
    setTlsError(error, "tls: cannot use the %s \"%s\", \"%s\": %s", what, certFile, keyFile, text);
  }
  return -1;
}

void contextFree(dlt_tls_context* context) {
  if (context == nullptr) return;
  if (context->priorities != nullptr) gnutls_priority_deinit(context->priorities);
  if (context->credentials != nullptr) gnutls_certificate_free_credentials(context->credentials);
  free(context);
}

// GnuTLS takes a PEM text without changing it, but its type is not const.
gnutls_datum_t datum(const char* text, size_t size) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text)),
                        static_cast<unsigned>(size)};
}

// "<what>: <GnuTLS's description of code>", as the server has always said it.
void setServerError(dlt_tls_error* error, const char* what, int code) {
  setTlsError(error, "%s: %s", what, gnutls_strerror(code));
}

// What server sessions take by default, appended to the system's defaults: TLS 1.3 and 1.2
// alone, as clients are offered.
constexpr const char* kServerVersions = "-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// The server's priorities: `priorities` when not null, else the system's defaults narrowed to
// TLS 1.3 and 1.2; 0, or -1 with the error filled.
int serverPriorities(dlt_tls_context* context, const char* priorities, dlt_tls_error* error) {
  const char* where = nullptr;
  int rc = priorities != nullptr ? gnutls_priority_init(&context->priorities, priorities, &where)
                                 : gnutls_priority_init2(&context->priorities, kServerVersions,
                                                         &where, GNUTLS_PRIORITY_INIT_DEF_APPEND);
  if (rc >= 0) return 0;
  context->priorities = nullptr;
  if (rc == GNUTLS_E_INVALID_REQUEST && where != nullptr) {
    setTlsError(error, "TLS priorities: %s (at \"%s\")", gnutls_strerror(rc), where);
  } else {
    setServerError(error, "TLS priorities", rc);
  }
  return -1;
}

// Fills the server context's credentials and priorities; 0, or -1 with the error filled.
int serverCredentials(dlt_tls_context* context, const char* certificate, size_t certificateSize,
                      const char* key, size_t keySize, const char* clientCa, size_t clientCaSize,
                      const char* priorities, dlt_tls_error* error) {
  int rc = gnutls_certificate_allocate_credentials(&context->credentials);
  if (rc < 0) {
    context->credentials = nullptr;
    setServerError(error, "TLS credentials", rc);
    return -1;
  }
  gnutls_datum_t certificateText = datum(certificate, certificateSize);
  gnutls_datum_t keyText = datum(key, keySize);
  rc = gnutls_certificate_set_x509_key_mem(context->credentials, &certificateText, &keyText,
                                           GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    setServerError(error, "TLS certificate or key", rc);
    return -1;
  }
  if (clientCa != nullptr) {
    gnutls_datum_t caText = datum(clientCa, clientCaSize);
    rc = gnutls_certificate_set_x509_trust_mem(context->credentials, &caText, GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
      setServerError(error, "TLS client CA", rc);
      return -1;
    }
    if (rc == 0) {
      setTlsError(error, "TLS client CA: no certificate in the file");
      return -1;
    }
    context->requireClientCertificate = 1;
  }
  return serverPriorities(context, priorities, error);
}

dlt_tls_context* serverContextNew(const char* certificate, size_t certificateSize, const char* key,
                                  size_t keySize, const char* clientCa, size_t clientCaSize,
                                  const char* priorities, dlt_tls_error* error) {
  auto* context = static_cast<dlt_tls_context*>(calloc(1, sizeof(dlt_tls_context)));
  if (context == nullptr) {
    setTlsError(error, "out of memory");
    return nullptr;
  }
  if (serverCredentials(context, certificate, certificateSize, key, keySize, clientCa, clientCaSize,
                        priorities, error) != 0) {
    contextFree(context);
    return nullptr;
  }
  return context;
}

void sessionFree(dlt_tls_session* s) {
  if (s == nullptr) return;
  if (s->session != nullptr) gnutls_deinit(s->session);
  free(s);
}

dlt_tls_session* sessionNew(dlt_tls_context* context, int fd, const char* host,
                            dlt_tls_error* error) {
  auto* s = static_cast<dlt_tls_session*>(calloc(1, sizeof(dlt_tls_session)));
  if (s == nullptr) {
    setTlsError(error, "out of memory");
    return nullptr;
  }
  s->context = context;
  size_t length = strcspn(host, "%");  // an IPv6 zone names an interface, not the server
  if (length > 0 && host[length - 1] == '.') --length;  // "example.com." is "example.com"
  if (length >= sizeof s->host) {
    setTlsError(error, "tls: host name too long");
    sessionFree(s);
    return nullptr;
  }
  memcpy(s->host, host, length);
  s->host[length] = '\0';

  int rc = gnutls_init(&s->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  const char* where = nullptr;
  if (rc < 0) s->session = nullptr;
  if (rc == 0) {
    // The system's defaults, narrowed to TLS 1.3 and 1.2 (or to the one old version asked for).
    rc = gnutls_set_default_priority_append(s->session, versionPriority(context->versions), &where,
                                            0);
    if (rc < 0 && context->versions != DLT_TLS_VERSIONS_CURRENT) {
      setNotOffered(error, context->versions, rc);
      sessionFree(s);
      return nullptr;
    }
  }
  if (rc == 0)
    rc = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, context->credentials);
  if (rc == 0 && !isIpAddress(s->host)) {
    rc = gnutls_server_name_set(s->session, GNUTLS_NAME_DNS, s->host, strlen(s->host));
  }
  if (rc == 0) {
    gnutls_datum_t protocols[2] = {
        {reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2},
        {reinterpret_cast<unsigned char*>(const_cast<char*>("http/1.1")), 8}};
    rc = context->offerH2 ? gnutls_alpn_set_protocols(s->session, protocols, 2, 0)
                          : gnutls_alpn_set_protocols(s->session, &protocols[1], 1, 0);
  }
  if (rc < 0) {
    setFailure(error, rc, 0, "setting up the session");
    sessionFree(s);
    return nullptr;
  }
  if (context->verify) gnutls_session_set_verify_cert(s->session, s->host, 0);
  gnutls_transport_set_int(s->session, fd);
  return s;
}

// A server session ends at any failure of the library, warnings and a client's closing
// without a closure alert included: a client that misbehaves is not waited for.
int serverFailure(dlt_tls_error* error, int code, int savedErrno, const char* stage) {
  setFailure(error, code, savedErrno, stage);
  return DLT_TLS_FAILED;
}

// Tells the client why its handshake is refused before the connection closes: the alert
// that GnuTLS pairs with the failure (certificate_required in TLS 1.3 for a missing client
// certificate, protocol_version for an old version), except for a missing certificate in
// TLS 1.2, which GnuTLS would call a decode_error: handshake_failure, as TLS 1.2 has it. Not
// when the client already went away or sent its own fatal alert. The alert is a few bytes
// that an empty socket buffer takes at once; one that does not fit is not waited for.
void refuseHandshake(dlt_tls_session* s, int code) {
  switch (code) {
    case GNUTLS_E_PUSH_ERROR:
    case GNUTLS_E_PULL_ERROR:
    case GNUTLS_E_PREMATURE_TERMINATION:
    case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
    case GNUTLS_E_FATAL_ALERT_RECEIVED:
      return;
    case GNUTLS_E_NO_CERTIFICATE_FOUND:
      static_cast<void>(gnutls_alert_send(s->session, GNUTLS_AL_FATAL, GNUTLS_A_HANDSHAKE_FAILURE));
      return;
    default:
      static_cast<void>(gnutls_alert_send_appropriate(s->session, code));
  }
}

dlt_tls_session* serverSessionNew(dlt_tls_context* context, int fd, dlt_tls_error* error) {
  auto* s = static_cast<dlt_tls_session*>(calloc(1, sizeof(dlt_tls_session)));
  if (s == nullptr) {
    setTlsError(error, "out of memory");
    return nullptr;
  }
  s->context = context;
  s->server = 1;
  int rc = gnutls_init(&s->session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) s->session = nullptr;
  if (rc == 0) rc = gnutls_priority_set(s->session, context->priorities);
  if (rc == 0)
    rc = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, context->credentials);
  if (rc < 0) {
    setFailure(error, rc, 0, "setting up the session");
    sessionFree(s);
    return nullptr;
  }
  if (context->requireClientCertificate) {
    // The handshake checks the client's chain against the client CA and fails without one.
    gnutls_certificate_server_set_request(s->session, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_cert(s->session, nullptr, 0);
  }
  gnutls_transport_set_int(s->session, fd);
  return s;
}

int handshake(dlt_tls_session* s, dlt_tls_error* error) {
  while (true) {
    errno = 0;
    int rc = gnutls_handshake(s->session);
    int savedErrno = errno;
    if (rc == 0) return DLT_TLS_DONE;
    if (rc == GNUTLS_E_AGAIN) return pending(s);
    if (rc == GNUTLS_E_INTERRUPTED) continue;
    if (s->server) {
      refuseHandshake(s, rc);
      return serverFailure(error, rc, savedErrno, "handshake failed");
    }
    if (!gnutls_error_is_fatal(rc)) continue;
    if (s->context->versions != DLT_TLS_VERSIONS_CURRENT && rc == GNUTLS_E_NO_PRIORITIES_WERE_SET) {
      // Nothing left to offer: the local policy forbids the version.
      setNotOffered(error, s->context->versions, rc);
    } else if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      describeCertificateFailure(s, error);
    } else if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      setTlsError(error, "tls: handshake failed: the server sent the alert \"%s\"",
                  gnutls_alert_get_name(gnutls_alert_get(s->session)));
    } else if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH) {
      setTlsError(error, "tls: handshake failed: the server closed the connection");
    } else {
      setFailure(error, rc, savedErrno, "handshake failed");
    }
    return DLT_TLS_FAILED;
  }
}

int readRecord(dlt_tls_session* s, void* buffer, size_t size, size_t* got, dlt_tls_error* error) {
  while (true) {
    errno = 0;
    ssize_t rc = gnutls_record_recv(s->session, buffer, size);
    int savedErrno = errno;
    if (rc > 0) {
      *got = static_cast<size_t>(rc);
      return DLT_TLS_DONE;
    }
    if (rc == 0) return DLT_TLS_CLOSED;
    if (rc == GNUTLS_E_AGAIN) return pending(s);
    if (rc == GNUTLS_E_INTERRUPTED) continue;
    if (s->server) return serverFailure(error, static_cast<int>(rc), savedErrno, "receiving");
    if (rc == GNUTLS_E_PREMATURE_TERMINATION) return DLT_TLS_CLOSED;
    // Warning alerts and a server's request to renegotiate (declined) are not failures.
    if (!gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    setFailure(error, static_cast<int>(rc), savedErrno, "receiving");
    return DLT_TLS_FAILED;
  }
}

int writeRecord(dlt_tls_session* s, const void* bytes, size_t size, size_t* sent,
                dlt_tls_error* error) {
  while (true) {
    errno = 0;
    ssize_t rc = gnutls_record_send(s->session, bytes, size);
    int savedErrno = errno;
    if (rc >= 0) {
      *sent = static_cast<size_t>(rc);
      return DLT_TLS_DONE;
    }
    if (rc == GNUTLS_E_AGAIN) return pending(s);
    if (rc == GNUTLS_E_INTERRUPTED) continue;
    if (s->server) return serverFailure(error, static_cast<int>(rc), savedErrno, "sending");
    if (!gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    setFailure(error, static_cast<int>(rc), savedErrno, "sending");
    return DLT_TLS_FAILED;
  }
}

void describe(dlt_tls_session* s, char* out, size_t size) {
  if (size == 0) return;
  const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(s->session));
  const char* suite = gnutls_cipher_suite_get_name(
      gnutls_kx_get(s->session), gnutls_cipher_get(s->session), gnutls_mac_get(s->session));
  char* description = gnutls_session_get_desc(s->session);
  snprintf(out, size, "%s%s%s", version != nullptr ? version : "TLS",
           description != nullptr ? " " : "",
           description != nullptr ? description : (suite != nullptr ? suite : ""));
  gnutls_free(description);
}

void contextOfferVersions(dlt_tls_context* context, int versions) {
  context->versions = versions;
}

long long peerNotAfter(dlt_tls_session* s) {
  gnutls_x509_crt_t certificate = peerCertificate(s->session);
  if (certificate == nullptr) return -1;
  time_t when = gnutls_x509_crt_get_expiration_time(certificate);
  gnutls_x509_crt_deinit(certificate);
  return when == static_cast<time_t>(-1) ? -1 : static_cast<long long>(when);
}

void contextOfferH2(dlt_tls_context* context, int offer) {
  context->offerH2 = offer != 0 ? 1 : 0;
}

void selectedProtocol(dlt_tls_session* s, char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  gnutls_datum_t protocol = {nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(s->session, &protocol) != 0) return;
  size_t length = protocol.size < size - 1 ? protocol.size : size - 1;
  memcpy(out, protocol.data, length);
  out[length] = '\0';
}

int pendingBytes(dlt_tls_session* s) {
  return gnutls_record_check_pending(s->session) > 0 ? 1 : 0;
}

void closeNotify(dlt_tls_session* s) {
  gnutls_bye(s->session, GNUTLS_SHUT_WR);
}

const dlt_tls_api kApi = {
    DLT_TLS_ABI_VERSION,
    contextNew,
    contextFree,
    contextClientCertificate,
    sessionNew,
    sessionFree,
    handshake,
    readRecord,
    writeRecord,
    describe,
    contextOfferVersions,
    peerNotAfter,
    contextOfferH2,
    selectedProtocol,
    serverContextNew,
    serverSessionNew,
    pendingBytes,
    closeNotify,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const dlt_tls_api* dlt_tls_module_api(void) {
  return &kApi;
}
