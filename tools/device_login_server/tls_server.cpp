#include "tools/device_login_server/tls_server.h"

#include <new>

namespace server {
namespace {

gnutls_datum_t datum(const std::string& text) {
  // GnuTLS takes the PEM text without changing it, but its type is not const.
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

Error tlsError(const std::string& what, int code) {
  return Error(ErrorKind::tls, what + ": " + gnutls_strerror(code));
}

}  // namespace

Result<std::unique_ptr<TlsServerCredentials>> TlsServerCredentials::load(
    const std::string& certificate, const std::string& key, const std::string& clientCa) {
  std::unique_ptr<TlsServerCredentials> loaded(new TlsServerCredentials);
  int result = gnutls_certificate_allocate_credentials(&loaded->credentials_);
  if (result < 0) return tlsError("TLS credentials", result);
  gnutls_datum_t certificateText = datum(certificate);
  gnutls_datum_t keyText = datum(key);
  result = gnutls_certificate_set_x509_key_mem(loaded->credentials_, &certificateText, &keyText,
                                               GNUTLS_X509_FMT_PEM);
  if (result < 0) return tlsError("TLS certificate or key", result);
  if (!clientCa.empty()) {
    gnutls_datum_t caText = datum(clientCa);
    result =
        gnutls_certificate_set_x509_trust_mem(loaded->credentials_, &caText, GNUTLS_X509_FMT_PEM);
    if (result < 0) return tlsError("TLS client CA", result);
    if (result == 0) return Error(ErrorKind::tls, "TLS client CA: no certificate in the file");
    loaded->requireClientCertificate_ = true;
  }
  result = gnutls_priority_init(&loaded->priorities_, nullptr, nullptr);
  if (result < 0) return tlsError("TLS priorities", result);
  return loaded;
}

TlsServerCredentials::~TlsServerCredentials() {
  if (priorities_ != nullptr) gnutls_priority_deinit(priorities_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::unique_ptr<TlsServerSession> TlsServerCredentials::open(int fd) const {
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER) < 0) return nullptr;
  auto owned = std::unique_ptr<TlsServerSession>(new (std::nothrow) TlsServerSession(session));
  if (owned == nullptr) {
    gnutls_deinit(session);
    return nullptr;
  }
  if (gnutls_priority_set(session, priorities_) < 0 ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) {
    return nullptr;
  }
  if (requireClientCertificate_) {
    // The handshake verifies the client's chain against the client CA and fails without one.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_cert(session, nullptr, 0);
  }
  gnutls_transport_set_int(session, fd);
  return owned;
}

TlsServerSession::~TlsServerSession() {
  gnutls_deinit(session_);
}

TlsStep TlsServerSession::status(long result) const {
  if (result >= 0) return TlsStep{TlsStatus::kDone, static_cast<std::size_t>(result)};
  if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) {
    return TlsStep{
        gnutls_record_get_direction(session_) == 0 ? TlsStatus::kWantRead : TlsStatus::kWantWrite,
        0};
  }
  return TlsStep{TlsStatus::kFailed, 0};
}

TlsStep TlsServerSession::handshake() {
  return status(gnutls_handshake(session_));
}

TlsStep TlsServerSession::receive(char* buffer, std::size_t size) {
  ssize_t got = gnutls_record_recv(session_, buffer, size);
  if (got == 0) return TlsStep{TlsStatus::kClosed, 0};
  return status(got);
}

TlsStep TlsServerSession::send(const char* bytes, std::size_t size) {
  return status(gnutls_record_send(session_, bytes, size));
}

bool TlsServerSession::pending() const {
  return gnutls_record_check_pending(session_) > 0;
}

void TlsServerSession::close() {
  gnutls_bye(session_, GNUTLS_SHUT_WR);
}

}  // namespace server
