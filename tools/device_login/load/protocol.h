// Which HTTP version a load run speaks, chosen once before it starts by login's rules.
#pragma once

#include "base/result.h"
#include "net/transport.h"
#include "net/url.h"
#include "tools/device_login/request_options.h"

namespace device_login {

// True for HTTP/2: with --http2-prior-knowledge (h2c on http), with --http2 or
// --http2-prior-knowledge on https (each connection then requires "h2" by ALPN), and by
// default on https when the server picks "h2" in one handshake made for the purpose (also
// false when that handshake fails: the run's own requests then say why). Through a proxy,
// https goes through a CONNECT tunnel and is decided the same way (the handshake made through
// a tunnel of its own). False for HTTP/1.1: --http1.1, and plain http without prior
// knowledge or through a proxy. Error (kind usage): --http2-prior-knowledge on plain http
// through a proxy.
Result<bool> loadSpeaksHttp2(const RequestOptions& request, const url::HttpUrl& target,
                             const transport::Settings& transport, bool throughProxy);

}  // namespace device_login
