#include "tools/device_login/load/protocol.h"

#include <chrono>
#include <string>

#include "net/deadline.h"
#include "net/tls_session.h"

namespace device_login {
namespace {

// Whether the https server picks "h2" by ALPN, asked by a handshake of its own.
bool serverPicksHttp2(const url::HttpUrl& target, transport::Settings settings,
                      std::chrono::milliseconds limit) {
  settings.tls.offerHttp2 = true;
  transport::Connector connector(settings);
  transport::StepTimes steps;
  Result<transport::Connector::Opened> opened = connector.open(target, Deadline(limit), steps);
  if (!opened.ok()) return false;
  const tls::Session* session = opened.value.connection->tlsSession();
  return session != nullptr && session->selectedProtocol() == "h2";
}

}  // namespace

Result<bool> loadSpeaksHttp2(const RequestOptions& request, const url::HttpUrl& target,
                             const transport::Settings& transport, bool throughProxy) {
  bool demanded = request.http2PriorKnowledge || (request.http2Required && target.https);
  // A proxy forwards plain http requests one by one as HTTP/1.1: h2c cannot go through it.
  // https goes through a tunnel, where the server's ALPN decides as without a proxy.
  if (throughProxy && !target.https) {
    if (request.http2PriorKnowledge) {
      return Error(ErrorKind::usage,
                   "--http2-prior-knowledge: HTTP/2 with prior knowledge cannot go through an "
                   "HTTP proxy (--noproxy, or an https URL)");
    }
    return false;
  }
  if (demanded) return true;
  if (request.http1Only || request.http2Required || !target.https) return false;
  return serverPicksHttp2(target, transport, timeout(request));
}

}  // namespace device_login
