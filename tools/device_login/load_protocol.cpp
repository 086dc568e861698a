#include "tools/device_login/load_protocol.h"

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
  if (throughProxy) {
    if (demanded) {
      return Error(ErrorKind::usage,
                   std::string(request.http2Required ? "--http2" : "--http2-prior-knowledge") +
                       ": load speaks HTTP/2 only to the server itself, not through a proxy "
                       "(--noproxy, or --http1.1)");
    }
    return false;
  }
  if (demanded) return true;
  if (request.http1Only || request.http2Required || !target.https) return false;
  return serverPicksHttp2(target, transport, timeout(request));
}

}  // namespace device_login
