// The HTTP client speaking HTTP/2 with prior knowledge (h2c) to scripted servers that answer
// with frames written by hand: the exchange's rules (redirects, the deadline, the reply's
// length, the wire view) and the one-line failures that HTTP/2 adds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/h2/stream_exchange.h"
#include "net/http_client.h"
#include "tests/support/h2_frames.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using h2frames::data;
using h2frames::headers;
using h2frames::settings;

std::string okReply(std::string_view body) {
  return settings() +
         headers(1, {{":status", "200"}, {"content-length", std::to_string(body.size())}}, false) +
         data(1, body, true);
}

std::string redirectReply(std::string_view location) {
  return settings() + headers(1, {{":status", "302"}, {"location", std::string(location)}}, true);
}

struct Outcome {
  Result<http::Response> response;
  http::Trace trace;
  std::vector<std::string> requestHeads;
  std::vector<std::string> replyHeads;
};

Outcome exchange(scripted::Server& server, int maxRedirects = 10,
                 std::chrono::milliseconds timeout = 5000ms,
                 std::chrono::milliseconds settingsTimeout = 5000ms) {
  h2::Client client(settingsTimeout);
  Outcome outcome;
  http::Options options;
  options.timeout = timeout;
  options.maxRedirects = maxRedirects;
  options.userAgent = "h2-test";
  options.http2 = {http::Http2Use::priorKnowledge, &client};
  options.trace = &outcome.trace;
  options.onRequestHead = [&](std::string_view head) { outcome.requestHeads.emplace_back(head); };
  options.onReplyHead = [&](std::string_view head) { outcome.replyHeads.emplace_back(head); };
  Result<http::Request> request = http::newRequest("POST", server.url("/x"), "{}");
  http::setHeader(request.value, "Content-Type", "application/json");
  http::setHeader(request.value, "Connection", "keep-alive");  // never sent over HTTP/2
  outcome.response = http::send(request.value, options);
  return outcome;
}

TEST(Http2Exchange, ReadsTheReplyAndShowsTheStreamsHeads) {
  scripted::Server server({scripted::reply(okReply(R"({"code":0})"))});
  Outcome outcome = exchange(server);
  ASSERT_TRUE(outcome.response.ok()) << outcome.response.error.message();
  EXPECT_EQ(outcome.response.value.status, 200);
  EXPECT_EQ(outcome.response.value.body, R"({"code":0})");
  EXPECT_FALSE(outcome.response.value.bodyError);
  EXPECT_EQ(outcome.trace.httpVersion, "2");
  ASSERT_EQ(outcome.requestHeads.size(), 1U);
  EXPECT_EQ(
      outcome.requestHeads[0],
      "HTTP/2 stream 1\r\n:method: POST\r\n:scheme: http\r\n:authority: " + server.hostPort() +
          "\r\n:path: /x\r\nuser-agent: h2-test\r\ncontent-type: application/json\r\n"
          "content-length: 2\r\naccept-encoding: gzip\r\n\r\n");
  ASSERT_EQ(outcome.replyHeads.size(), 1U);
  EXPECT_EQ(outcome.replyHeads[0], "HTTP/2 stream 1\n:status: 200\ncontent-length: 10\n\n");
}

TEST(Http2Exchange, FollowsRedirectsAsOverHttp1) {
  scripted::Server server(
      {scripted::reply(redirectReply("/next")), scripted::reply(okReply("done"))});
  Outcome outcome = exchange(server);
  ASSERT_TRUE(outcome.response.ok()) << outcome.response.error.message();
  EXPECT_EQ(outcome.response.value.body, "done");
  ASSERT_EQ(outcome.trace.redirects.size(), 1U);
  EXPECT_EQ(outcome.trace.redirects[0], server.url("/next"));
  ASSERT_EQ(outcome.requestHeads.size(), 2U);
  // 302 turns POST into GET without a body; the Referer names the first URL.
  EXPECT_NE(outcome.requestHeads[1].find(":method: GET\r\n"), std::string::npos);
  EXPECT_NE(outcome.requestHeads[1].find("referer: " + server.url("/x") + "\r\n"),
            std::string::npos);
  EXPECT_EQ(outcome.requestHeads[1].find("content-length"), std::string::npos);
}

TEST(Http2Exchange, StopsAtTheLastRedirect) {
  scripted::Server server(
      {scripted::reply(redirectReply("/a")), scripted::reply(redirectReply("/b"))});
  Outcome outcome = exchange(server, 2);
  ASSERT_FALSE(outcome.response.ok());
  EXPECT_EQ(outcome.response.error.message(), "Post \"/b\": stopped after 2 redirects");
}

struct FailureCase {
  std::string name;
  std::vector<scripted::Step> script;
  std::chrono::milliseconds timeout;
  std::string cause;  // after `Post "<url>": `
  ErrorKind kind;
};

class Http2ExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Http2ExchangeFailure, IsOneLine) {
  const FailureCase& c = GetParam();
  scripted::Server server(c.script);
  Outcome outcome = exchange(server, 10, c.timeout, 300ms);
  ASSERT_FALSE(outcome.response.ok());
  EXPECT_EQ(outcome.response.error.message(), "Post \"" + server.url("/x") + "\": " + c.cause);
  EXPECT_EQ(outcome.response.error.kind(), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Http2ExchangeFailure,
    ::testing::Values(FailureCase{"reset",
                                  {scripted::reply(settings() + h2frames::rstStream(1, 1))},
                                  5000ms,
                                  "stream 1 reset by the server: PROTOCOL_ERROR",
                                  ErrorKind::protocol},
                      FailureCase{"refused",
                                  {scripted::reply(settings() + h2frames::rstStream(1, 7))},
                                  5000ms,
                                  "stream 1 refused by the server (REFUSED_STREAM)",
                                  ErrorKind::protocol},
                      FailureCase{"goaway",
                                  {scripted::reply(settings() + h2frames::goaway(0, 2))},
                                  5000ms,
                                  "the server sent GOAWAY (last stream 0, INTERNAL_ERROR)",
                                  ErrorKind::protocol},
                      FailureCase{
                          "no_settings",
                          {scripted::silent()},
                          5000ms,
                          "SETTINGS timeout: the server sent no HTTP/2 SETTINGS within 300ms",
                          ErrorKind::protocol},
                      FailureCase{"deadline",
                                  {scripted::hold(settings())},
                                  400ms,
                                  "deadline exceeded (400ms) while awaiting headers",
                                  ErrorKind::timeout},
                      // The server opens no window for the request's body.
                      FailureCase{"flow_control_stall",
                                  {scripted::hold(settings(4, 0))},
                                  400ms,
                                  "deadline exceeded (400ms) while awaiting headers",
                                  ErrorKind::timeout},
                      FailureCase{"closed",
                                  {scripted::reply(settings())},
                                  5000ms,
                                  "server closed the connection without replying",
                                  ErrorKind::protocol}),
    [](const auto& info) { return info.param.name; });

// A server that opens the window for the request's body late, a byte of its frames at a time:
// the exchange waits for it and reads the reply (the body's wait: ClientSession's tests).
TEST(Http2Exchange, SendsTheBodyWhenTheWindowOpens) {
  std::string reply = settings(4, 0) + h2frames::windowUpdate(1, 100) + okReply("{}");
  scripted::Server server({scripted::drip(reply, h2frames::settings(4, 0).size(), 3ms)});
  Outcome outcome = exchange(server);
  ASSERT_TRUE(outcome.response.ok()) << outcome.response.error.message();
  EXPECT_EQ(outcome.response.value.body, "{}");
}

TEST(Http2Exchange, AStreamEndingEarlyIsABodyCutShort) {
  scripted::Server server({scripted::reply(
      settings() + headers(1, {{":status", "200"}, {"content-length", "100"}}, false) +
      data(1, "0123456789", true))});
  Outcome outcome = exchange(server);
  ASSERT_TRUE(outcome.response.ok()) << outcome.response.error.message();
  EXPECT_EQ(outcome.response.value.body, "0123456789");
  EXPECT_EQ(outcome.response.value.bodyError.message(), "stream ended after 10 of 100 body bytes");
}

TEST(Http2Exchange, RequiredHttp2OverPlainHttpStaysHttp1) {
  scripted::Server server({scripted::reply(scripted::httpReply(200, "OK", "{}"))});
  h2::Client client;
  http::Options options;
  options.http2 = {http::Http2Use::required, &client};
  http::Trace trace;
  options.trace = &trace;
  Result<http::Request> request = http::newRequest("GET", server.url("/"), "");
  Result<http::Response> response = http::send(request.value, options);
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(trace.httpVersion, "1.1");
  EXPECT_TRUE(server.requests()[0].starts_with("GET / HTTP/1.1\r\n"));
}

}  // namespace
