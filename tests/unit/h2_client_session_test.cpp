// The HTTP/2 client session against frames written by hand (tests/support/h2_frames.h): replies,
// gzip, interim heads, trailers, and every failure HTTP/2 adds, each fed at once and byte by
// byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/gzip.h"
#include "net/h2/client_session.h"
#include "tests/support/h2_frames.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields kRequest = {{":method", "POST"},
                         {":scheme", "http"},
                         {":authority", "127.0.0.1:8080"},
                         {":path", "/v1/auth/login/device"},
                         {"content-type", "application/json"},
                         {"content-length", "2"},
                         {"accept-encoding", "gzip"}};

struct Case {
  std::string name;
  std::string serverBytes;  // after the server's SETTINGS
  bool endConnection;       // the connection ends after the bytes
  int status;
  std::string body;
  std::string error;  // the stream's error; empty: complete
};

std::string gzipped(std::string_view text) {
  return gzip::compress(text).value;
}

std::vector<Case> cases() {
  using namespace h2frames;
  // Over the 16 KiB limit of these sessions in two frames (nghttp2 counts CONTINUATION
  // frames, and more so when a frame arrives in many pieces).
  std::string big(10000, 'x');
  Fields bigHead = {{":status", "200"}};
  for (int i = 0; i < 2; ++i) bigHead.emplace_back("x-big-" + std::to_string(i), big);
  // A padded DATA frame ending the stream: 6 body bytes, 2 of padding.
  const std::string paddedEnd = frame(kData, kPadded | kEndStream, 1,
                                      std::string(1, '\x02') + "abcdef" + std::string(2, '\0'));
  return {
      {"reply",
       headers(1, {{":status", "200"}, {"content-length", "12"}}, false) +
           data(1, R"({"code":0}  )", true),
       false, 200, R"({"code":0}  )", ""},
      {"reply_in_pieces",
       headers(1, {{":status", "200"}}, false) + data(1, "ab", false) + data(1, "", false) +
           data(1, "cd", true),
       false, 200, "abcd", ""},
      {"gzip",
       headers(1, {{":status", "200"}, {"content-encoding", "gzip"}}, false) +
           data(1, gzipped("hello, world"), true),
       false, 200, "hello, world", ""},
      {"corrupt_gzip",
       headers(1, {{":status", "200"}, {"content-encoding", "gzip"}}, false) +
           data(1, "not gzip at all", true),
       false, 200, "", "corrupt gzip data: incorrect header check"},
      {"no_body", headers(1, {{":status", "204"}}, true), false, 204, "", ""},
      {"interim_head",
       headers(1, {{":status", "103"}, {"link", "</a>"}}, false) +
           headers(1, {{":status", "200"}}, false) + data(1, "ok", true),
       false, 200, "ok", ""},
      {"trailers_dropped",
       headers(1, {{":status", "200"}}, false) + data(1, "ok", false) +
           headers(1, {{"x-trailer", "1"}}, true),
       false, 200, "ok", ""},
      {"stream_ends_early",
       headers(1, {{":status", "200"}, {"content-length", "100"}}, false) +
           data(1, "0123456789", true),
       false, 200, "0123456789", "stream ended after 10 of 100 body bytes"},
      // nghttp2 drops a DATA frame from the piece that takes the body past its length, so
      // the frame is dropped whole whatever the pieces.
      {"body_over_its_length",
       headers(1, {{":status", "200"}, {"content-length", "12"}}, false) +
           data(1, "0123456789", false) + data(1, "0123456789", true),
       false, 200, "0123456789", "the server sent more body bytes than its content-length of 12"},
      {"body_over_its_length_then_connection_ends",
       headers(1, {{":status", "200"}, {"content-length", "12"}}, false) +
           data(1, "0123456789", false) + data(1, "0123456789", true).substr(0, 9 + 5),
       true, 200, "0123456789", "the server sent more body bytes than its content-length of 12"},
      // Padding hides a padded frame's payload until its end: over or short, it is one error.
      {"padded_body_over_its_length",
       headers(1, {{":status", "200"}, {"content-length", "12"}}, false) +
           data(1, "0123456789", false) + paddedEnd,
       false, 200, "0123456789", "the stream's body does not match its content-length of 12"},
      {"padded_body_short_of_its_length",
       headers(1, {{":status", "200"}, {"content-length", "100"}}, false) +
           data(1, "0123456789", false) + paddedEnd,
       false, 200, "0123456789abcdef", "stream ended after 16 of 100 body bytes"},
      {"connection_ends_in_body",
       headers(1, {{":status", "200"}, {"content-length", "20"}}, false) + data(1, "01234", false),
       true, 200, "01234", "connection closed after 5 of 20 body bytes"},
      {"connection_ends_without_length", headers(1, {{":status", "200"}}, false), true, 200, "",
       "connection closed before the end of the stream"},
      {"connection_ends_before_reply", "", true, 0, "",
       "server closed the connection without replying"},
      {"reset_before_reply", rstStream(1, 1), false, 0, "",
       "stream 1 reset by the server: PROTOCOL_ERROR"},
      {"reset_in_body",
       headers(1, {{":status", "200"}}, false) + data(1, "ab", false) + rstStream(1, 2), false, 200,
       "ab", "stream 1 reset by the server: INTERNAL_ERROR"},
      {"status_below_100", headers(1, {{":status", "081"}}, true), false, 0, "",
       "malformed HTTP/2 reply: status \"081\""},
      {"refused", rstStream(1, 7), false, 0, "", "stream 1 refused by the server (REFUSED_STREAM)"},
      {"reset_unknown_code", rstStream(1, 0x99), false, 0, "",
       "stream 1 reset by the server: error 0x99"},
      {"goaway_before_stream", goaway(0, 11), true, 0, "",
       "the server sent GOAWAY (last stream 0, ENHANCE_YOUR_CALM)"},
      {"goaway_with_debug_text", goaway(0, 1, "bad\nthing"), true, 0, "",
       R"(the server sent GOAWAY (last stream 0, PROTOCOL_ERROR))"},
      {"goaway_then_close", goaway(1, 0), true, 0, "",
       "the server sent GOAWAY (last stream 1, NO_ERROR)"},
      {"header_block_over_limit", headers(1, bigHead, true), false, 0, "",
       "the reply's header block is over the limit of 16384 bytes"},
  };
}

// Runs the case's bytes through a session, `piece` bytes at a time.
h2::StreamReply run(const Case& c, std::size_t piece) {
  h2::ClientSession::Settings settings;
  settings.maxHeaderListBytes = 16384;
  auto session = h2::ClientSession::create(settings);
  EXPECT_TRUE(session.ok());
  h2::ClientSession& client = *session.value;
  auto id = client.submit(kRequest, "{}", false, true);
  EXPECT_TRUE(id.ok());
  EXPECT_EQ(id.value, 1);
  std::string out;
  EXPECT_FALSE(client.takeOutput(out));
  EXPECT_TRUE(out.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_TRUE(client.requestSent(1));
  std::string bytes = h2frames::settings() + h2frames::settingsAck() + c.serverBytes;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (client.receive(std::string_view(bytes).substr(at, piece))) break;
    out.clear();
    static_cast<void>(client.takeOutput(out));
  }
  if (c.endConnection) client.connectionEnded();
  const h2::StreamReply* reply = client.reply(1);
  return reply != nullptr ? *reply : h2::StreamReply();
}

class ClientSessionTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClientSessionTest, ReadsTheReplyAsItArrives) {
  const Case& c = GetParam();
  for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1}, std::size_t{7}}) {
    // Fed a byte at a time, the ignored rest of a refused header block trips nghttp2's own
    // count of CONTINUATION frames first: a connection error, also one line.
    if (c.name == "header_block_over_limit" && piece == 1) continue;
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    h2::StreamReply reply = run(c, piece);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.complete);
      EXPECT_FALSE(reply.error) << reply.error.message();
    } else {
      EXPECT_FALSE(reply.complete);
      EXPECT_TRUE(reply.error.message().starts_with(c.error)) << reply.error.message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, ClientSessionTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ClientSession, KeepsTheHeadsForTheWireView) {
  Case c{"",
         h2frames::headers(1, {{":status", "103"}}, false) +
             h2frames::headers(1, {{":status", "200"}, {"content-type", "text/plain"}}, false) +
             h2frames::data(1, "x", true),
         false,
         200,
         "x",
         ""};
  h2::StreamReply reply = run(c, 1 << 20);
  EXPECT_EQ(reply.headText,
            "HTTP/2 stream 1\n:status: 103\n\nHTTP/2 stream 1\n:status: 200\n"
            "content-type: text/plain\n\n");
  ASSERT_EQ(reply.fields.size(), 1U);
  EXPECT_EQ(reply.fields[0].name, "content-type");
  ASSERT_NE(reply.findField("Content-Type"), nullptr);
}

// A session whose request on stream 1 has gone into its output.
std::unique_ptr<h2::ClientSession> sessionWithARequest() {
  auto session = h2::ClientSession::create();
  EXPECT_TRUE(session.ok());
  EXPECT_TRUE(session.value->submit(kRequest, "{}", false, false).ok());
  std::string out;
  EXPECT_FALSE(session.value->takeOutput(out));
  return std::move(session.value);
}

TEST(ClientSession, NotHttp2IsAConnectionError) {
  // An HTTP/1.1 server's answer to the preface, whole or a byte at a time, is named as such.
  for (std::size_t piece : {std::size_t{1000}, std::size_t{1}}) {
    std::unique_ptr<h2::ClientSession> session = sessionWithARequest();
    h2::ClientSession& client = *session;
    std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    Error error;
    for (std::size_t at = 0; at < reply.size() && !error; at += piece)
      error = client.receive(reply.substr(at, piece));
    EXPECT_EQ(error.message(),
              R"(the server answered "HTTP/1.1 400 Bad Request": it does not speak HTTP/2 on )"
              "this connection");
    ASSERT_NE(client.reply(1), nullptr);
    EXPECT_EQ(client.reply(1)->error.kind(), ErrorKind::protocol);
    EXPECT_EQ(client.reply(1)->error.message(), error.message());
  }
  // Bytes that are neither HTTP/2 nor HTTP/1.x are nghttp2's to judge.
  std::unique_ptr<h2::ClientSession> session = sessionWithARequest();
  h2::ClientSession& client = *session;
  std::string out;
  Error error = client.receive("SSH-2.0-OpenSSH_9.2\r\n\r\n\r\n\r\n");
  if (!error) {
    // nghttp2 may answer with GOAWAY and stop reading instead of failing the call.
    out.clear();
    static_cast<void>(client.takeOutput(out));
    EXPECT_FALSE(client.wantsRead());
    client.connectionEnded();
  }
  const h2::StreamReply* reply = client.reply(1);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->error.kind(), ErrorKind::protocol);
  EXPECT_TRUE(reply->error.message().starts_with("HTTP/2 connection error: "))
      << reply->error.message();
}

// Flow control: a body waits for the server's window and goes when the window opens, as much
// as the window allows.
TEST(ClientSession, SendsTheBodyAsTheWindowOpens) {
  auto session = h2::ClientSession::create();
  ASSERT_TRUE(session.ok());
  h2::ClientSession& client = *session.value;
  std::string out;
  ASSERT_FALSE(client.takeOutput(out));
  // A stream opened after the server's SETTINGS has its window: none.
  ASSERT_FALSE(client.receive(h2frames::settings(4, 0)));
  ASSERT_TRUE(client.submit(kRequest, "0123456789", false, false).ok());
  out.clear();
  ASSERT_FALSE(client.takeOutput(out));
  EXPECT_FALSE(client.requestSent(1));
  EXPECT_EQ(out.find("0123"), std::string::npos);

  out.clear();
  ASSERT_FALSE(client.receive(h2frames::windowUpdate(1, 4)));
  ASSERT_FALSE(client.takeOutput(out));
  EXPECT_NE(out.find(h2frames::data(1, "0123", false)), std::string::npos);
  EXPECT_FALSE(client.requestSent(1));

  out.clear();
  ASSERT_FALSE(client.receive(h2frames::windowUpdate(1, 100)));
  ASSERT_FALSE(client.takeOutput(out));
  EXPECT_NE(out.find(h2frames::data(1, "456789", true)), std::string::npos);
  EXPECT_TRUE(client.requestSent(1));
}

TEST(ClientSession, NamesTheErrorCodes) {
  EXPECT_EQ(h2::errorCodeName(0), "NO_ERROR");
  EXPECT_EQ(h2::errorCodeName(7), "REFUSED_STREAM");
  EXPECT_EQ(h2::errorCodeName(13), "HTTP_1_1_REQUIRED");
  EXPECT_EQ(h2::errorCodeName(14), "error 0xe");
}

}  // namespace
