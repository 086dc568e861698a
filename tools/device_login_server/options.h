// The server's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/device_login_server/access_log.h"
#include "tools/device_login_server/replies.h"

namespace server {

struct Settings {
  int port = 8080;                    // 0: a free port, which the start line names
  std::string address = "127.0.0.1";  // the IPv4 address the login endpoint listens on
  ReplyForm form = ReplyForm::sealed;
  bool gzip = false;
  int redirects = 0;
  std::string replyFile;  // empty: replies are made per request in `form`
  std::string appId = "test-script";
  int maxSkewSeconds = 300;
  std::int64_t replayCapacity = 1'000'000;
  bool allowReplays = false;  // for tools that send one fixed body again and again
  int threads = 0;            // 0: one per processor
  LogFormat logFormat = LogFormat::text;
  std::string logFile;         // empty: standard error
  int drainSeconds = 5;        // how long a stop waits for requests in flight
  std::string tlsCert;         // PEM file; with tlsKey, the server speaks TLS only
  std::string tlsKey;          // PEM file
  std::string tlsClientCa;     // PEM file; when set, clients must show a certificate it signed
  std::string tlsPriority;     // GnuTLS priority string; empty: TLS 1.3 and 1.2
  std::string metricsAddress;  // empty: no metrics listener
  int metricsPort = 0;         // 0: a free port
};

// What the command line asks for: serve with `settings`, or print `text` (help, version) to
// standard output and end with status 0.
struct Command {
  Settings settings;
  bool serve = true;
  std::string text;
};

// Reads the arguments (argv[0] is the program). Usage errors carry ErrorKind::usage and the
// one-line reason, such as `--port: expected a number from 0 to 65535, got "-1"`.
Result<Command> parseCommandLine(int argc, char** argv);

}  // namespace server
