// HTTP/2 for the HTTP client (net/http2_exchange.h): one request on a connection of its own,
// with a ClientSession (net/h2/client_session.h) turning it into frames and the frames that
// come back into its reply, under the exchange's one deadline.
//
// Failures besides the session's, each one line:
//   deadline exceeded (10s) while sending the request | awaiting headers | reading the body
//   writing the request: <errno text>, reading the reply: <errno text>
//   SETTINGS timeout: the server sent no HTTP/2 SETTINGS within 5s       (kind protocol)
#pragma once

#include <chrono>
#include <memory>

#include "net/http2_exchange.h"

namespace h2 {

class Client final : public http::Http2Client {
 public:
  // `settingsTimeout`: how long the server may take to send its SETTINGS frame (the
  // connection preface that must open its side) before the exchange fails.
  explicit Client(std::chrono::milliseconds settingsTimeout = std::chrono::seconds(5))
      : settingsTimeout_(settingsTimeout) {}

  Result<std::unique_ptr<http::Http2Stream>> start(
      std::unique_ptr<transport::Connection> connection, http::Http2Request request) const override;

 private:
  std::chrono::milliseconds settingsTimeout_;
};

}  // namespace h2
