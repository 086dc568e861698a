// The HTTP client against the in-process scripted server on a loopback port of its choosing: the
// exact request bytes, redirects, deadlines, partial bodies and the failure descriptions.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/gzip.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace std::chrono_literals;

using scripted::after;
using scripted::closeUnread;
using scripted::hold;
using scripted::reply;
using scripted::resetAfter;

const std::string kBody = R"({"data":"x","time":"1"})";

std::string okReply(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string redirectReply(int status, std::string_view location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + std::string(location) +
         "\r\nContent-Length: 5\r\n\r\nmoved";
}

http::Options options(std::chrono::milliseconds timeout = 10s) {
  http::Options out;
  out.timeout = timeout;
  out.userAgent = "test-agent/1.0";
  return out;
}

// The login request as the program builds it.
http::Request loginRequest(const std::string& url, std::string body = kBody) {
  Result<http::Request> request = http::newRequest("POST", url, std::move(body));
  EXPECT_TRUE(request.ok()) << request.error.message();
  http::setHeader(request.value, "Content-Type", "application/json");
  http::setHeader(request.value, "Login-Type", "device");
  http::setHeader(request.value, "X-App-Id", "test-script");
  return request.value;
}

const std::string kCallerHeaders =
    "Content-Type: application/json\r\nLogin-Type: device\r\nX-App-Id: test-script\r\n";

std::string expectedPost(const scripted::Server& server, std::string_view target,
                         std::string_view body = kBody, std::string_view referer = "") {
  std::string out = "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + server.hostPort() +
                    "\r\nUser-Agent: test-agent/1.0\r\n" + kCallerHeaders;
  if (!referer.empty()) out += "Referer: " + std::string(referer) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nAccept-Encoding: gzip\r\n\r\n" +
         std::string(body);
  return out;
}

std::string expectedGet(const scripted::Server& server, std::string_view target,
                        std::string_view referer) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + server.hostPort() +
         "\r\nUser-Agent: test-agent/1.0\r\n" + kCallerHeaders +
         "Referer: " + std::string(referer) + "\r\nAccept-Encoding: gzip\r\n\r\n";
}

std::string gzipped(std::string_view text) {
  return gzip::compress(text).value;
}

// A port on which nothing listens: bound once, then released.
std::uint16_t deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(HttpClient, SendsTheRequestExactly) {
  scripted::Server server({reply(okReply(R"({"code":200})"))});
  Result<http::Response> response =
      http::send(loginRequest(server.url("/v1/auth/login/device")), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.status, 200);
  EXPECT_EQ(response.value.body, R"({"code":200})");
  EXPECT_FALSE(response.value.bodyError);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], expectedPost(server, "/v1/auth/login/device"));
}

TEST(HttpClient, HeaderRules) {
  scripted::Server server({reply(okReply(""))});
  Result<http::Request> request = http::newRequest("POST", server.url(""), "");
  ASSERT_TRUE(request.ok());
  http::setHeader(request.value, "x-one", "1");
  http::setHeader(request.value, "X-Two", "2");
  http::setHeader(request.value, "X-ONE", "replaced");     // in place, spelled anew
  http::setHeader(request.value, "Content-Length", "99");  // the client writes its own
  http::setHeader(request.value, "Connection", "keep-alive");
  http::setHeader(request.value, "Accept-Encoding", "br");
  http::setHeader(request.value, "Host", "elsewhere");
  http::setHeader(request.value, "user-agent", "caller/2");  // replaces the default
  http::Options noAgent = options();
  ASSERT_TRUE(http::send(request.value, noAgent).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST / HTTP/1.1\r\nHost: " + server.hostPort() +
                "\r\nX-ONE: replaced\r\nX-Two: 2\r\nuser-agent: caller/2\r\nContent-Length: 0\r\n"
                "Accept-Encoding: gzip\r\n\r\n");
}

TEST(HttpClient, GetWithoutBodyAndWithoutUserAgent) {
  scripted::Server server({reply(okReply("x"))});
  Result<http::Request> request = http::newRequest("GET", server.url("/a%20b?q=1#frag"), "");
  ASSERT_TRUE(request.ok());
  http::Options noAgent = options();
  noAgent.userAgent.clear();
  ASSERT_TRUE(http::send(request.value, noAgent).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /a%20b?q=1 HTTP/1.1\r\nHost: " + server.hostPort() +
                                      "\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(HttpClient, Ipv6Literal) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool available =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (probe >= 0) ::close(probe);
  if (!available) GTEST_SKIP() << "no IPv6 loopback";
  scripted::Server server({reply(okReply("six"))}, 0, scripted::Family::kIpv6);
  Result<http::Response> response = http::send(loginRequest(server.url("/p")), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.body, "six");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], expectedPost(server, "/p"));
}

TEST(HttpClient, IgnoresProxySettings) {
  scripted::Server server({reply(okReply("direct"))});
  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, dead.c_str(), 1);
  ::setenv("no_proxy", "", 1);
  Result<http::Response> response = http::send(loginRequest(server.url("/")), options());
  for (const char* name : names) ::unsetenv(name);
  ::unsetenv("no_proxy");
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.body, "direct");
}

TEST(HttpClient, RepliesOfEveryStatusAreReplies) {
  scripted::Server server(
      {reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops")});
  Result<http::Response> response = http::send(loginRequest(server.url("/")), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.status, 500);
  EXPECT_EQ(response.value.body, "oops");
}

TEST(HttpClient, BodyForms) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4099);
  struct Case {
    std::string name;
    std::string reply;
    std::string body;
  };
  const Case cases[] = {
      {"empty", okReply(""), ""},
      {"nul_and_percent", okReply(std::string("a\0%s%d", 6)), std::string("a\0%s%d", 6)},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
       "{\"a\":1}"},
      {"close_delimited", "HTTP/1.0 200 OK\r\n\r\nuntil close", "until close"},
      {"gzip", okReply(gzipped(kBody), "Content-Encoding: gzip\r\n"), kBody},
      {"interim_first", "HTTP/1.1 100 Continue\r\n\r\n" + okReply("final"), "final"},
      {"three_mebibytes", okReply(big), big},
      {"three_mebibytes_gzip", okReply(gzipped(big), "Content-Encoding: gzip\r\n"), big},
  };
  for (const Case& c : cases) {
    scripted::Server server({reply(c.reply)});
    Result<http::Response> response = http::send(loginRequest(server.url("/")), options());
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error.message();
    EXPECT_EQ(response.value.status, 200) << c.name;
    EXPECT_TRUE(response.value.body == c.body)
        << c.name << ": " << response.value.body.size() << " bytes";
    EXPECT_FALSE(response.value.bodyError) << c.name << ": " << response.value.bodyError.message();
  }
}

TEST(HttpClient, PartialBodies) {
  std::string text(100000, 'z');
  std::string packed = gzipped(text);
  struct Case {
    std::string name;
    scripted::Step answer;
    std::string body;
    std::string bodyError;
  };
  const Case cases[] = {
      {"cut_short", reply("HTTP/1.1 200 OK\r\nContent-Length: 125\r\n\r\n0123456789"), "0123456789",
       "connection closed after 10 of 125 body bytes"},
      {"cut_mid_chunk", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123"),
       "0123", "connection closed inside the chunked body"},
      {"bad_chunk_size",
       reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n"), "ab",
       "malformed chunked body: invalid chunk size \"zz\""},
      {"corrupt_gzip",
       reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed.substr(0, 10) +
             std::string(50, '\xff')),
       "", "corrupt gzip data: invalid block type"},
      {"gzip_cut_off",
       reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
             packed.substr(0, packed.size() - 8)),
       text, "gzip data cut short"},
      {"deadline_in_body", hold("HTTP/1.1 200 OK\r\nContent-Length: 125\r\n\r\n0123456789"),
       "0123456789", "deadline exceeded (300ms) while reading the body"},
      {"reset_in_body", resetAfter("HTTP/1.1 200 OK\r\nContent-Length: 125\r\n\r\n0123456789"),
       "0123456789", "reading the body: connection reset by peer"},
  };
  for (const Case& c : cases) {
    scripted::Server server({c.answer});
    Result<http::Response> response = http::send(loginRequest(server.url("/")), options(300ms));
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error.message();
    EXPECT_EQ(response.value.status, 200) << c.name;
    EXPECT_EQ(response.value.body, c.body) << c.name;
    EXPECT_EQ(response.value.bodyError.message(), c.bodyError) << c.name;
  }
}

TEST(HttpClient, Failures) {
  struct Case {
    std::string name;
    scripted::Step answer;
    std::string cause;
  };
  const Case cases[] = {
      {"no_reply", reply(""), "server closed the connection without replying"},
      {"closed_mid_headers", reply("HTTP/1.1 200 OK\r\nContent-Le"),
       "connection closed before the end of the reply headers"},
      {"garbage", reply("<html>hello</html>\r\n"),
       "malformed HTTP reply: invalid status line \"<html>hello</html>\""},
      {"conflicting_lengths",
       reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
       "malformed HTTP reply: conflicting Content-Length values \"1,2\""},
      {"deadline_before_headers", hold(), "deadline exceeded (300ms) while awaiting headers"},
      {"deadline_mid_headers", hold("HTTP/1.1 200 OK\r\n"),
       "deadline exceeded (300ms) while awaiting headers"},
      {"reset", resetAfter(""), "reading the reply: connection reset by peer"},
  };
  for (const Case& c : cases) {
    scripted::Server server({c.answer});
    std::string target = server.url("/v1/auth/login/device");
    Result<http::Response> response = http::send(loginRequest(target), options(300ms));
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error.message(), "Post \"" + target + "\": " + c.cause) << c.name;
  }
}

TEST(HttpClient, ConnectionRefused) {
  std::uint16_t port = deadPort();
  std::string target = "http://127.0.0.1:" + std::to_string(port) + "/v1/auth/login/device";
  Result<http::Response> response = http::send(loginRequest(target), options());
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error.message(), "Post \"" + target + "\": connect 127.0.0.1:" +
                                          std::to_string(port) + ": connection refused");
}

TEST(HttpClient, NoSuchHost) {
  std::string target = "http://no-such-host.invalid/x";
  Result<http::Response> response = http::send(loginRequest(target), options());
  ASSERT_FALSE(response.ok());
  std::string prefix = "Post \"" + target + "\": lookup no-such-host.invalid: ";
  // Without a reachable resolver the lookup fails as a temporary failure instead.
  EXPECT_TRUE(response.error.message() == prefix + "no such host" ||
              response.error.message() == prefix + "temporary failure in name resolution")
      << response.error.message();
}

TEST(HttpClient, LooksUpNamesWithinTheDeadline) {
  // "localhost" goes through the resolver; when it names ::1 first, that address refuses
  // and the next one is tried.
  scripted::Server server({reply(okReply("by name"))});
  std::string port = server.hostPort().substr(server.hostPort().rfind(':') + 1);
  std::string target = "http://localhost:" + port + "/x";
  Result<http::Response> response = http::send(loginRequest(target), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.body, "by name");
  ASSERT_EQ(server.requests().size(), 1u);
  std::string expected = expectedPost(server, "/x");
  expected.replace(expected.find(server.hostPort()), server.hostPort().size(), "localhost:" + port);
  EXPECT_EQ(server.requests()[0], expected);
}

TEST(HttpClient, PeerClosingWhileWeSendRaisesNoSignal) {
  // The server closes, unread, while eight mebibytes are on their way: the write fails with
  // a reset (or EPIPE), and no SIGPIPE ends this program.
  scripted::Server server({closeUnread(50ms)});
  std::string target = server.url("/");
  Result<http::Response> response =
      http::send(loginRequest(target, std::string(8 << 20, 'b')), options());
  ASSERT_FALSE(response.ok());
  std::string prefix = "Post \"" + target + "\": ";
  const std::string causes[] = {"writing the request: broken pipe",
                                "writing the request: connection reset by peer",
                                "reading the reply: connection reset by peer",
                                "server closed the connection without replying"};
  EXPECT_TRUE(std::any_of(std::begin(causes), std::end(causes), [&](const std::string& cause) {
    return response.error.message() == prefix + cause;
  })) << response.error.message();
}

TEST(HttpClient, RedirectKinds) {
  struct Case {
    int status;
    bool keepsPost;
  };
  const Case cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const Case& c : cases) {
    scripted::Server server(
        {reply(redirectReply(c.status, "/v2/next?x=1")), reply(okReply("landed"))});
    std::string first = server.url("/v1/auth/login/device");
    Result<http::Response> response = http::send(loginRequest(first), options());
    ASSERT_TRUE(response.ok()) << c.status << ": " << response.error.message();
    EXPECT_EQ(response.value.status, 200);
    EXPECT_EQ(response.value.body, "landed");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    EXPECT_EQ(requests[0], expectedPost(server, "/v1/auth/login/device")) << c.status;
    EXPECT_EQ(requests[1], c.keepsPost ? expectedPost(server, "/v2/next?x=1", kBody, first)
                                       : expectedGet(server, "/v2/next?x=1", first))
        << c.status;
  }
}

TEST(HttpClient, LocationsResolveAgainstTheCurrentUrl) {
  // The absolute Location points at a second server.
  scripted::Server second({reply(okReply("absolute"))});
  scripted::Server chain({reply(redirectReply(302, "../b/./c?q#frag")),
                          reply(redirectReply(307, "d")),
                          reply(redirectReply(308, second.url("/abs"))), reply(okReply("unused"))});
  std::string first = chain.url("/a/x/y");
  Result<http::Response> response = http::send(loginRequest(first), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.body, "absolute");
  std::vector<std::string> requests = chain.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], expectedGet(chain, "/a/b/c?q", first));
  // A 307 after a 303-style switch keeps GET and sends no body.
  EXPECT_EQ(requests[2], expectedGet(chain, "/a/b/d", chain.url("/a/b/c?q")));
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0], "GET /abs HTTP/1.1\r\nHost: " + second.hostPort() +
                                      "\r\nUser-Agent: test-agent/1.0\r\n" + kCallerHeaders +
                                      "Referer: " + chain.url("/a/b/d") +
                                      "\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(HttpClient, RedirectWithoutLocationIsFinal) {
  scripted::Server server(
      {reply("HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nstay"), reply(okReply("unused"))});
  Result<http::Response> response = http::send(loginRequest(server.url("/")), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.status, 302);
  EXPECT_EQ(response.value.body, "stay");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, OtherThreeHundredsAreFinal) {
  scripted::Server server(
      {reply("HTTP/1.1 300 Multiple\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nmc")});
  Result<http::Response> response = http::send(loginRequest(server.url("/")), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.status, 300);
  EXPECT_EQ(response.value.body, "mc");
}

TEST(HttpClient, TenthRedirectFails) {
  std::vector<scripted::Step> script;
  for (int i = 1; i <= 12; ++i)
    script.push_back(reply(redirectReply(i == 1 ? 303 : 302, "/r/" + std::to_string(i))));
  scripted::Server server(std::move(script));
  Result<http::Response> response = http::send(loginRequest(server.url("/start")), options());
  ASSERT_FALSE(response.ok());
  // The method word is the original request's, although the follow-ups were GETs, and the
  // URL is the last Location exactly as the server sent it.
  EXPECT_EQ(response.error.message(), "Post \"/r/10\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(HttpClient, TenthRedirectQuotesTheLastLocationAsSent) {
  struct Case {
    std::string location;
    std::string shown;
  };
  const Case cases[] = {
      {"/hop/10", "/hop/10"},
      {"../hop/./10", "../hop/./10"},
      {"/h\xc3\xbcp/\xe7\x99\xbb", "/h\xc3\xbcp/\xe7\x99\xbb"},  // valid UTF-8 stands
      {"/a b\"c\\d", "/a b\\\"c\\\\d"},
      {"/raw\xff", "/raw\\xff"},
      {"http://user:pw@127.0.0.1:1/x", "http://user:***@127.0.0.1:1/x"},
      // Characters that would hide or reorder what a person reads are escaped by number.
      {"/\xe2\x80\xaetxt.exe10", "/\\u202etxt.exe10"},  // right-to-left override
      {"/a\xe2\x80\x8b"
       "b",
       "/a\\u200bb"},  // zero-width space
      {"/a\xe2\x80\xa8"
       "b",
       "/a\\u2028b"},  // line separator
      {"/a\xc2\x85"
       "b",
       "/a\\u0085b"},  // C1 next line
  };
  for (const Case& c : cases) {
    std::vector<scripted::Step> script;
    for (int i = 1; i < 10; ++i)
      script.push_back(reply(redirectReply(307, "/r/" + std::to_string(i))));
    script.push_back(reply(redirectReply(302, c.location)));
    scripted::Server server(std::move(script));
    Result<http::Response> response = http::send(loginRequest(server.url("/start")), options());
    ASSERT_FALSE(response.ok()) << c.location;
    EXPECT_EQ(response.error.message(), "Post \"" + c.shown + "\": stopped after 10 redirects");
    EXPECT_EQ(response.error.kind(), ErrorKind::redirect);
  }
}

TEST(HttpClient, FollowUpsNameTheirUrlsInTheEscapedForm) {
  // A Location with a blank, non-ASCII UTF-8, "|", "{", "\\" and a raw byte: the next request
  // line and the Referer after it are percent-encoded, never raw bytes.
  scripted::Server server({reply(redirectReply(302, "/a b/\xc3\xbc|{\\\xff?q=\xc3\xa9 x")),
                           reply(redirectReply(307, "/done")), reply(okReply("end"))});
  std::string first = server.url("/start");
  http::Trace trace;
  http::Options observed = options();
  observed.trace = &trace;
  Result<http::Response> response = http::send(loginRequest(first), observed);
  ASSERT_TRUE(response.ok()) << response.error.message();
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string escaped = "/a%20b/%C3%BC%7C%7B%5C%FF?q=%C3%A9%20x";
  EXPECT_EQ(requests[1], expectedGet(server, escaped, first));
  EXPECT_EQ(requests[2], expectedGet(server, "/done", server.url(escaped)));
  EXPECT_EQ(trace.redirects, (std::vector<std::string>{server.url(escaped), server.url("/done")}));
}

TEST(HttpClient, AFailingHopAfterARedirectIsNamedInTheEscapedForm) {
  std::string dead = "127.0.0.1:" + std::to_string(deadPort());
  scripted::Server server({reply(redirectReply(302, "http://" + dead + "/x y/\xc3\xbc"))});
  Result<http::Response> response = http::send(loginRequest(server.url("/start")), options());
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error.message(),
            "Post \"http://" + dead + "/x%20y/%C3%BC\": connect " + dead + ": connection refused");
  EXPECT_EQ(response.error.kind(), ErrorKind::connect);
}

TEST(HttpClient, PasswordsInShownUrlsAreHidden) {
  std::string dead = "127.0.0.1:" + std::to_string(deadPort());
  // The caller's URL.
  Result<http::Response> first =
      http::send(loginRequest("http://me:secret@" + dead + "/x"), options());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error.message(),
            "Post \"http://me:***@" + dead + "/x\": connect " + dead + ": connection refused");
  // A hop after a redirect, and the redirect list.
  scripted::Server server({reply(redirectReply(302, "http://you:pw@" + dead + "/y"))});
  http::Trace trace;
  http::Options observed = options();
  observed.trace = &trace;
  Result<http::Response> hop = http::send(loginRequest(server.url("/start")), observed);
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(hop.error.message(),
            "Post \"http://you:***@" + dead + "/y\": connect " + dead + ": connection refused");
  EXPECT_EQ(trace.redirects, std::vector<std::string>{"http://you:***@" + dead + "/y"});
  // The Referer carries no user information at all.
  scripted::Server second({reply(okReply("ok"))});
  scripted::Server chain({reply(redirectReply(307, second.url("/z")))});
  std::string withUser = "http://me:secret@" + chain.hostPort() + "/a";
  Result<http::Response> landed = http::send(loginRequest(withUser), options());
  ASSERT_TRUE(landed.ok()) << landed.error.message();
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_NE(second.requests()[0].find("\r\nReferer: " + chain.url("/a") + "\r\n"),
            std::string::npos)
      << second.requests()[0];
}

TEST(HttpClient, WireViewShowsEveryHopsHeads) {
  scripted::Server server(
      {reply(redirectReply(303, "/next")),
       reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  std::vector<std::string> seen;
  http::Options observed = options();
  observed.onRequestHead = [&seen](std::string_view head) {
    seen.push_back("> " + std::string(head));
  };
  observed.onReplyHead = [&seen](std::string_view head) {
    seen.push_back("< " + std::string(head));
  };
  Result<http::Response> response = http::send(loginRequest(server.url("/first")), observed);
  ASSERT_TRUE(response.ok()) << response.error.message();
  std::string post = expectedPost(server, "/first");
  std::string get = expectedGet(server, "/next", server.url("/first"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "> " + post.substr(0, post.size() - kBody.size()),
                      "< HTTP/1.1 303 Moved\nLocation: /next\nContent-Length: 5\n\n",
                      "> " + get,
                      "< HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 2\n\n",
                  }));
}

TEST(HttpClient, StageTimingsAddUp) {
  scripted::Server server({after(200ms, reply(okReply("slow")))});
  http::Trace trace;
  http::Options observed = options();
  observed.trace = &trace;
  Result<http::Response> response = http::send(loginRequest(server.url("/")), observed);
  ASSERT_TRUE(response.ok()) << response.error.message();
  const http::Timings& t = trace.timings;
  EXPECT_EQ(t.tls.count(), 0);  // plain http
  // The server's delay starts once it has the request, so it lies between the connection
  // and the first byte whatever the scheduler does...
  EXPECT_GE(t.send + t.firstByte, 200ms);
  // ...and is spent waiting for the first byte: the send ends when its bytes are handed over,
  // give or take the moment the client thread may wait for a core before it reads the clock.
  EXPECT_GE(t.firstByte, 150ms);
  EXPECT_LE(t.resolve + t.connect + t.send + t.firstByte + t.body, t.total);
  EXPECT_TRUE(trace.redirects.empty());
}

TEST(HttpClient, NinthRedirectIsFollowed) {
  std::vector<scripted::Step> script;
  for (int i = 1; i <= 9; ++i)
    script.push_back(reply(redirectReply(307, "/r/" + std::to_string(i))));
  script.push_back(reply(okReply("ten requests")));
  scripted::Server server(std::move(script));
  Result<http::Response> response = http::send(loginRequest(server.url("/start")), options());
  ASSERT_TRUE(response.ok()) << response.error.message();
  EXPECT_EQ(response.value.body, "ten requests");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(HttpClient, BadLocations) {
  struct Case {
    std::string location;
    bool failsAtLocation;  // the quoted URL is the resolved Location, else the current URL
    std::string cause;
  };
  const Case cases[] = {
      {"https://secure.example/login", true, "unsupported protocol scheme \"https\""},
      {"ftp://files.example/x", true, "unsupported protocol scheme \"ftp\""},
      {"HTTPS://secure.example/", true, "unsupported protocol scheme \"HTTPS\""},
      {"mailto:a@b", true, "unsupported protocol scheme \"mailto\""},
      {"ht tp://x", false,
       "invalid redirect Location \"ht tp://x\": invalid protocol scheme \"ht tp\""},
      {"1http://x/", false,
       "invalid redirect Location \"1http://x/\": invalid protocol scheme \"1http\""},
      {"http://[::1/x", false,
       "invalid redirect Location \"http://[::1/x\": invalid IPv6 address \"[::1\""},
      {"http://h:99999/", false,
       "invalid redirect Location \"http://h:99999/\": invalid port \":99999\""},
      {"//bad host/", false,
       "invalid redirect Location \"//bad host/\": invalid host \"bad host\""},
      {"/a%zz", false, "invalid redirect Location \"/a%zz\": invalid URL escape \"%zz\""},
      {"/x\x01y", false,
       "invalid redirect Location \"/x\\x01y\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    scripted::Server server({reply(redirectReply(302, c.location)), reply(okReply("unused"))});
    std::string first = server.url("/v1/auth/login/device");
    Result<http::Response> response = http::send(loginRequest(first), options());
    ASSERT_FALSE(response.ok()) << c.location;
    std::string quotedUrl = c.failsAtLocation ? c.location : first;
    EXPECT_EQ(response.error.message(), "Post \"" + quotedUrl + "\": " + c.cause) << c.location;
    EXPECT_EQ(server.requests().size(), 1u) << c.location;
  }
}

TEST(HttpClient, OneDeadlineCoversEveryRedirect) {
  // Each reply comes after 300 ms; 750 ms allow two of them but not a third, although no
  // single request takes long.
  scripted::Server server({after(300ms, reply(redirectReply(307, "/two"))),
                           after(300ms, reply(redirectReply(307, "/three"))),
                           after(300ms, reply(okReply("late")))});
  Result<http::Response> response = http::send(loginRequest(server.url("/one")), options(750ms));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error.message(), "Post \"" + server.url("/three") +
                                          "\": deadline exceeded (750ms) while awaiting headers");
}

TEST(HttpClient, WhatIsLeftOfALongerDeadlineNamesThatDeadline) {
  // A request given the 299 ms left of a 10-second deadline reports the 10 s that were set,
  // not what happened to be left when it was sent.
  scripted::Server server({hold()});
  http::Options leftOver = options(299ms);
  leftOver.shownTimeout = 10s;
  Result<http::Response> response = http::send(loginRequest(server.url("/one")), leftOver);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error.message(),
            "Post \"" + server.url("/one") + "\": deadline exceeded (10s) while awaiting headers");
}

TEST(NewRequest, ChecksMethodAndUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST", ""},
      {"P OST", "invalid method \"P OST\""},
      {"", "invalid method \"\""},
      {"POST\r\n", "invalid method \"POST\\r\\n\""},
  };
  for (const auto& [method, message] : cases) {
    Result<http::Request> request = http::newRequest(method, "http://127.0.0.1:8080/x", "b");
    EXPECT_EQ(request.error.message(), message) << method;
  }
  const std::pair<std::string, std::string> urls[] = {
      {"http://127.0.0.1:8080/v1/auth/login/device", ""},
      {"127.0.0.1:8080", "invalid URL \"127.0.0.1:8080\": invalid protocol scheme \"127.0.0.1\""},
      {"https://h/", "invalid URL \"https://h/\": unsupported protocol scheme \"https\""},
      {"http://h:x/", "invalid URL \"http://h:x/\": invalid port \":x\""},
      {"/v1", "invalid URL \"/v1\": missing protocol scheme"},
  };
  for (const auto& [text, message] : urls) {
    Result<http::Request> request = http::newRequest("POST", text, "b");
    EXPECT_EQ(request.error.message(), message) << text;
    if (request.ok()) {
      EXPECT_EQ(request.value.method, "POST");
      EXPECT_EQ(request.value.url, text);
      EXPECT_EQ(request.value.body, "b");
      EXPECT_TRUE(request.value.headers.empty());
    }
  }
}

TEST(Send, RefusesHeadersThatWouldBreakTheRequest) {
  scripted::Server server({reply(okReply("unused"))});
  std::string target = server.url("/");
  const std::pair<http::Header, std::string> cases[] = {
      {{"X-Bad", "a\r\nInjected: yes"}, "invalid header field value for \"X-Bad\""},
      {{"X-Nul", std::string("a\0b", 3)}, "invalid header field value for \"X-Nul\""},
      {{"Bad Name", "v"}, "invalid header field name \"Bad Name\""},
      {{"", "v"}, "invalid header field name \"\""},
  };
  for (const auto& [header, cause] : cases) {
    http::Request request = loginRequest(target);
    request.headers.push_back(header);
    Result<http::Response> response = http::send(request, options());
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error.message(), "Post \"" + target + "\": " + cause);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
