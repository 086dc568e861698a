// One request's exchange without a socket: its framing is judged before its route, so a
// framing fault gets the same bytes on the login path, another path and /healthz, and the
// connection ends after them; the refusal of a HEAD request is the head without the body.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/device_login_server/options.h"
#include "tools/device_login_server/request_exchange.h"

namespace server {
namespace {

// What an exchange needs of the server: no log file is opened (lines stay in a string).
class Services {
 public:
  Services() : endpoint_(settings_, "unit-test-secret", "") {
    Result<std::unique_ptr<AccessLog>> opened = AccessLog::open(LogFormat::text, "");
    log_ = std::move(opened.value);
  }
  ExchangeServices exchange() { return ExchangeServices{&endpoint_, log_.get(), &metrics_, false}; }

 private:
  Settings settings_;
  LoginEndpoint endpoint_;
  std::unique_ptr<AccessLog> log_;
  Metrics metrics_;
};

struct Reply {
  std::string bytes;  // "(no answer)" while the exchange waits for more
  bool closes = false;
};

// The reply to the bytes of `request`, all received at once; its Date field says "DATE".
Reply answer(Services& services, const std::string& request) {
  std::string input = request;
  std::string out;
  RequestExchange exchange("127.0.0.1:40000");
  bool answered = exchange.advance(input, out, services.exchange(), false, "DATE");
  std::string logLines;
  exchange.finish(services.exchange(), logLines);
  return Reply{answered ? out : "(no answer)", exchange.closesConnection()};
}

// The refusal's bytes: status line, fields and, unless `head`, the JSON body.
std::string refusalBytes(const std::string& statusLine, const std::string& body, bool head) {
  return statusLine +
         "\r\nConnection: close\r\nDate: DATE\r\nContent-Type: application/json; "
         "charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + (head ? "" : body);
}

struct FaultCase {
  const char* name;
  std::string fields;  // after Host, each ending in CRLF
  std::string body;
  std::string statusLine;
  std::string replyBody;
};

const FaultCase kFaults[] = {
    {"LengthOverSixtyFourBits", "Content-Length: 100000000000000000000000\r\n", "abc",
     "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"Content-Length too large"})"},
    {"LengthOneOverTheLargest", "Content-Length: 18446744073709551616\r\n", "abc",
     "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"Content-Length too large"})"},
    {"LengthNotANumber", "Content-Length: 1x\r\n", "abc", "HTTP/1.1 400 Bad Request",
     R"({"code":400,"message":"invalid Content-Length header"})"},
    {"TwoDifferentLengths", "Content-Length: 3\r\nContent-Length: 5\r\n", "abcde",
     "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"conflicting Content-Length headers"})"},
    {"UnknownTransferCoding", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n",
     "HTTP/1.1 501 Not Implemented",
     R"({"code":501,"message":"transfer coding not supported: gzip"})"},
    {"BadChunkSize", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n",
     "HTTP/1.1 400 Bad Request",
     R"({"code":400,"message":"malformed chunked body: malformed chunk size"})"},
};

const std::vector<std::string> kTargets = {"POST /v1/auth/login/device",
                                           "GET /v1/auth/login/device", "POST /nowhere",
                                           "GET /healthz", "POST /healthz"};

TEST(RequestExchangeFramingTest, AFaultIsRefusedAlikeOnEveryPath) {
  Services services;
  for (const FaultCase& fault : kFaults) {
    for (const std::string& target : kTargets) {
      Reply reply = answer(
          services, target + " HTTP/1.1\r\nHost: x\r\n" + fault.fields + "\r\n" + fault.body);
      EXPECT_EQ(reply.bytes, refusalBytes(fault.statusLine, fault.replyBody, false))
          << fault.name << ", " << target;
      EXPECT_TRUE(reply.closes) << fault.name << ", " << target;
    }
  }
}

TEST(RequestExchangeFramingTest, ARefusedHeadRequestGetsTheHeadAlone) {
  Services services;
  for (const FaultCase& fault : kFaults) {
    for (const char* path : {"/v1/auth/login/device", "/healthz"}) {
      Reply reply = answer(services, "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
                                         fault.fields + "\r\n" + fault.body);
      EXPECT_EQ(reply.bytes, refusalBytes(fault.statusLine, fault.replyBody, true))
          << fault.name << ", " << path;
      EXPECT_TRUE(reply.closes) << fault.name;
    }
  }
  Reply noHost = answer(services, "HEAD /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(noHost.bytes, refusalBytes("HTTP/1.1 400 Bad Request",
                                       R"({"code":400,"message":"no Host header"})", true));
}

// Unharmed requests keep their routes: the judgement comes before them, not instead.
TEST(RequestExchangeFramingTest, AGoodFramingStillReachesTheRoute) {
  Services services;
  Reply health = answer(services, "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(health.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << health.bytes;
  EXPECT_TRUE(health.bytes.ends_with("\r\n\r\nok")) << health.bytes;
  EXPECT_FALSE(health.closes);
  Reply nowhere =
      answer(services, "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(nowhere.bytes.starts_with("HTTP/1.1 404 Not Found\r\n")) << nowhere.bytes;
  EXPECT_FALSE(nowhere.closes);
}

}  // namespace
}  // namespace server
