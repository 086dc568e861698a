// The stand-in server (build/device_login_server) through its binary: the client against each
// of its reply forms, with gzip and with redirects; the checks it makes on a login request;
// its command line, its log and its shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "net/http_reply.h"
#include "scripts/envelope_cipher.h"
#include "sys/file_io.h"
#include "tests/support/client_transcript.h"
#include "tests/support/http_get.h"
#include "tests/support/run_client.h"
#include "tests/support/temp_file.h"
#include "tests/support/tls_peers.h"
#include "text/base64.h"
#include "text/json_reader.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The raw reply to `request` sent on a fresh connection to 127.0.0.1:8080, read until the
// server closes; empty when nothing listens.
std::string exchange(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      reply.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

// The server running with `args` and the test secret until the end of the scope; then it is
// stopped with SIGTERM and must end cleanly with status 0.
class RunningServer {
 public:
  explicit RunningServer(const std::vector<std::string>& args,
                         const std::string& secret = std::string(e2e::kTestSecret))
      : process_(e2e::kServerPath, e2e::environment({"DEVICE_LOGIN_SECRET=" + secret}), args) {
    for (int i = 0; i < 500 && !e2e::clientPortOpen(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer() {
    if (!stopped_) stop();
  }

  // Sends `sig` to the server.
  void signal(int sig) { process_.sendSignal(sig); }

  // Stops the server and returns its run: standard error holds its log.
  e2e::RunResult stop() {
    stopped_ = true;
    process_.sendSignal(SIGTERM);
    e2e::RunResult run = process_.finish(seconds(30));
    EXPECT_TRUE(run.exited) << "signal " << run.signal << "; its log:\n" << run.err;
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find(e2e::kTestSecret), std::string::npos) << "the secret was logged";
    return run;
  }

 private:
  e2e::Process process_;
  bool stopped_ = false;
};

// The raw reply as printed on the "原始响应:   " line.
std::string printedReply(std::string_view out) {
  constexpr std::string_view kPrefix = "\n原始响应:   ";
  std::size_t start = out.find(kPrefix);
  if (start == std::string_view::npos) return "";
  start += kPrefix.size();
  return std::string(out.substr(start, out.find('\n', start) - start));
}

std::vector<std::string> rawLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(log.substr(start, end - start));
  }
  return lines;
}

// An access log line in text form, split into its fields.
const std::regex kAccessLine(
    R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (127\.0\.0\.1:\d+) (\S+) (\S+) (\S+) )"
    R"((\d{3}|-) (\d{3}|-) (\d+\.\d{3})ms in=(\d+) out=(\d+) (.*))");

// The log's lines, each access line as "METHOD TARGET STATUS REASON" (the fields that do not
// change from run to run), the server's other lines as they are.
std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines = rawLines(log);
  for (std::string& line : lines) {
    std::smatch fields;
    if (std::regex_match(line, fields, kAccessLine)) {
      line = fields.str(3) + " " + fields.str(4) + " " + fields.str(6) + " " + fields.str(11);
    }
  }
  return lines;
}

const std::string kListening = "device_login_server: listening on http://127.0.0.1:8080";
const std::string kStopped = "device_login_server: stopped";

// The client's whole output for a sealed reply, which it must have opened with the secret.
void expectSealedSuccess(const std::string& out, std::string* token) {
  std::string sealedBody = e2e::printedSealedBody(out);
  std::string reply = printedReply(out);
  std::string_view data;
  std::int64_t code = 0;
  ASSERT_FALSE(json::readRecord(reply, {{"code", &code}, {"data", &data}}));
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(std::regex_match(
      reply,
      std::regex(
          R"(\{"code":200,"message":"ok","data":\{"data":"[A-Za-z0-9+/]{64}","time":"[0-9a-f]{16}"\}\})")))
      << reply;
  Result<Envelope> envelope = readEnvelope(data);
  ASSERT_TRUE(envelope.ok());
  Result<std::string> plain =
      aesDecrypt(envelope.value.Data, e2e::kTestSecret, envelope.value.Time);
  ASSERT_TRUE(plain.ok()) << plain.error.message();
  ASSERT_TRUE(std::regex_match(plain.value, std::regex(R"(\{"token":"[0-9a-f]{32}"\})")))
      << plain.value;
  *token = plain.value.substr(10, 32);
  EXPECT_EQ(out, e2e::expectedHead(sealedBody) + e2e::expectedReply(200, reply) +
                     "解密后响应: " + plain.value + "\n\n[OK] Token: " + *token + "\n");
}

TEST(ServerFormTest, SealedReplyGivesTheToken) {
  RunningServer server({});
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string token;
  expectSealedSuccess(run.out, &token);
  std::string log = server.stop().err;
  EXPECT_EQ(logLines(log),
            (std::vector<std::string>{
                kListening, "POST /v1/auth/login/device 200 token issued, sealed", kStopped}));
  EXPECT_EQ(log.find(token), std::string::npos) << "the token was logged";
}

TEST(ServerFormTest, TokensDifferPerRequest) {
  RunningServer server({"--reply", "sealed"});
  std::string first;
  std::string second;
  expectSealedSuccess(e2e::runClient().out, &first);
  expectSealedSuccess(e2e::runClient().out, &second);
  EXPECT_NE(first, second);
}

TEST(ServerFormTest, UnsealedReplyGivesTheTokenOnTheUnsealedPath) {
  RunningServer server({"--reply", "unsealed"});
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string reply = printedReply(run.out);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      reply, match,
      std::regex(
          R"re(\{"code":200,"message":"ok","data":(\{"time":[0-9]+,"token":"([0-9a-f]{32})"\})\})re")))
      << reply;
  EXPECT_EQ(run.out, e2e::expectedHead(e2e::printedSealedBody(run.out)) +
                         e2e::expectedReply(200, reply) + "响应 data 非加密格式，直接解析: " +
                         match[1].str() + "\n[OK] Token: " + match[2].str() + "\n");
  EXPECT_EQ(logLines(server.stop().err),
            (std::vector<std::string>{
                kListening, "POST /v1/auth/login/device 200 token issued, unsealed", kStopped}));
}

TEST(ServerFormTest, RefusedReplyGivesTheFailLine) {
  RunningServer server({"--reply", "refused"});
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  constexpr std::string_view kReply = R"({"code":403,"message":"device login refused"})";
  EXPECT_EQ(run.out, e2e::expectedHead(e2e::printedSealedBody(run.out)) +
                         e2e::expectedReply(403, kReply) +
                         "[FAIL] 登录失败: code=403 message=device login refused\n");
  EXPECT_EQ(
      logLines(server.stop().err),
      (std::vector<std::string>{
          kListening, "POST /v1/auth/login/device 403 refused: device login refused", kStopped}));
}

TEST(ServerFormTest, AnotherSecretIsRefusedWithCode401) {
  RunningServer server({}, "the-server-secret-01");
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string reply = printedReply(run.out);
  EXPECT_TRUE(reply.starts_with(R"({"code":401,"message":")")) << reply;
  std::string tail = e2e::expectedReply(401, reply) + "[FAIL] 登录失败: code=401 message=";
  ASSERT_NE(run.out.find(tail), std::string::npos) << run.out;
  std::vector<std::string> log = logLines(server.stop().err);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[1].starts_with("POST /v1/auth/login/device 401 refused: ")) << log[1];
}

TEST(ServerFormTest, GzipRepliesAreDecodedByTheClient) {
  RunningServer server({"--gzip"});
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string token;
  expectSealedSuccess(run.out, &token);
  EXPECT_EQ(
      logLines(server.stop().err),
      (std::vector<std::string>{
          kListening, "POST /v1/auth/login/device 200 token issued, sealed, gzip", kStopped}));
}

struct RedirectCase {
  int redirects;
  std::vector<std::string> log;  // between the listening and the stopped line
};

class ServerRedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(ServerRedirectTest, TheClientFollowsTheRedirectsToTheToken) {
  const RedirectCase& c = GetParam();
  RunningServer server({"--redirect", std::to_string(c.redirects), "--gzip"});
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string token;
  expectSealedSuccess(run.out, &token);
  std::vector<std::string> expected{kListening};
  expected.insert(expected.end(), c.log.begin(), c.log.end());
  expected.push_back(kStopped);
  EXPECT_EQ(logLines(server.stop().err), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ServerRedirectTest,
    ::testing::Values(
        RedirectCase{1,
                     {"POST /v1/auth/login/device 307 redirect 1 of 1",
                      "POST /v1/auth/login/device?redirect=1 200 token issued, sealed, gzip"}},
        RedirectCase{3,
                     {"POST /v1/auth/login/device 307 redirect 1 of 3",
                      "POST /v1/auth/login/device?redirect=1 307 redirect 2 of 3",
                      "POST /v1/auth/login/device?redirect=2 307 redirect 3 of 3",
                      "POST /v1/auth/login/device?redirect=3 200 token issued, sealed, gzip"}}));

TEST(ServerRedirectTest, TenRedirectsEndTheClientsRun) {
  RunningServer server({"--redirect", "10"});
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  EXPECT_EQ(run.out, e2e::expectedHead(e2e::printedSealedBody(run.out)) +
                         e2e::requestFailed("/v1/auth/login/device?redirect=10",
                                            "stopped after 10 redirects"));
  EXPECT_EQ(logLines(server.stop().err).size(), 12u);
}

// Login requests that the server refuses, sent raw.
struct RefusalCase {
  const char* name;
  std::string headers;  // header lines, each ending in CRLF
  std::string body;     // "" = a correctly sealed login payload
  std::string statusLine;
  std::string reply;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

std::string sealedPayload(std::string_view plaintext) {
  Result<Sealed> sealed = aesEncrypt(plaintext, e2e::kTestSecret);
  return writeEnvelope(Envelope{sealed.value.data, sealed.value.nonce});
}

TEST_P(ServerRefusalTest, AnswersWithTheCodeAndMessage) {
  const RefusalCase& c = GetParam();
  RunningServer server({});
  std::string body = c.body.empty() ? sealedPayload(e2e::kPayload) : c.body;
  std::string reply = exchange("POST /v1/auth/login/device HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
                               c.headers + "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.reply) << reply;
}

const std::string kGoodHeaders =
    "Content-Type: application/json\r\nLogin-Type: device\r\nX-App-Id: test-script\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, ServerRefusalTest,
    ::testing::Values(
        RefusalCase{"NoLoginType", "Content-Type: application/json\r\nX-App-Id: test-script\r\n",
                    "", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"header Login-Type must be \"device\""})"},
        RefusalCase{"WrongAppId",
                    "Content-Type: application/json\r\nLogin-Type: device\r\nX-App-Id: other\r\n",
                    "", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"header X-App-Id must be \"test-script\""})"},
        RefusalCase{"WrongContentType",
                    "Content-Type: text/plain\r\nLogin-Type: device\r\nX-App-Id: test-script\r\n",
                    "", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"header Content-Type must be \"application/json\""})"},
        RefusalCase{"NoContentType", "Login-Type: device\r\nX-App-Id: test-script\r\n", "",
                    "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"header Content-Type must be \"application/json\""})"},
        RefusalCase{"NoAppId", "Content-Type: application/json\r\nLogin-Type: device\r\n", "",
                    "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"header X-App-Id must be \"test-script\""})"},
        RefusalCase{
            "OtherLoginType",
            "Content-Type: application/json\r\nLogin-Type: user\r\nX-App-Id: test-script\r\n", "",
            "HTTP/1.1 400 Bad Request",
            R"({"code":400,"message":"header Login-Type must be \"device\""})"},
        RefusalCase{"LoginTypeTwice",
                    "Content-Type: application/json\r\nLogin-Type: device\r\nLogin-Type: device\r\n"
                    "X-App-Id: test-script\r\n",
                    "", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"header Login-Type must be \"device\""})"},
        RefusalCase{"BlankBody", kGoodHeaders, " ", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"request body is not an envelope: )"
                    R"(unexpected end of JSON input"})"},
        RefusalCase{"NotJson", kGoodHeaders, "hello", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"request body is not an envelope: )"
                    R"(invalid character 'h' looking for beginning of value"})"},
        RefusalCase{"NotAnEnvelope", kGoodHeaders, "[1]", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"request body is not an envelope: )"
                    R"(cannot read JSON array into an object record"})"},
        RefusalCase{"EmptyEnvelope", kGoodHeaders, "{}", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"envelope time \"\" is not a nonce text )"
                    R"re((lowercase hexadecimal nanoseconds)"})re"}),
    [](const auto& info) { return std::string(info.param.name); });

// A login sealed under a nonce text of the test's choosing.
std::string sealedWithNonce(std::string_view nonce) {
  Result<Sealed> sealed = aesEncryptWithNonce(e2e::kPayload, e2e::kTestSecret, nonce);
  return writeEnvelope(Envelope{sealed.value.data, sealed.value.nonce});
}

std::string loginRequest(std::string_view body, std::string_view connection = "close") {
  return "POST /v1/auth/login/device HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + kGoodHeaders +
         "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: " + std::string(connection) + "\r\n\r\n" + std::string(body);
}

std::string replyBody(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

constexpr std::int64_t kSecond = 1'000'000'000;

// Nonce texts that the server refuses although the envelope opens under them.
struct NonceCase {
  const char* name;
  std::function<std::string(std::int64_t now)> nonce;
  std::string statusLine;
  std::function<std::string(const std::string& nonce)> message;
};

void PrintTo(const NonceCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerNonceTest : public ::testing::TestWithParam<NonceCase> {};

TEST_P(ServerNonceTest, RefusesTheLogin) {
  const NonceCase& c = GetParam();
  RunningServer server({});
  std::string nonce = c.nonce(unixNanosNow());
  std::string reply = exchange(loginRequest(sealedWithNonce(nonce)));
  EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << reply;
  std::string expected = std::string(R"({"code":)") + c.statusLine.substr(9, 3) +
                         R"(,"message":")" + c.message(nonce) + "\"}";
  EXPECT_EQ(replyBody(reply), expected);
}

std::string notANonce(const std::string& nonce) {
  return "envelope time \\\"" + nonce +
         "\\\" is not a nonce text (lowercase hexadecimal nanoseconds)";
}

INSTANTIATE_TEST_SUITE_P(
    Nonces, ServerNonceTest,
    ::testing::Values(
        NonceCase{"AnHourOld", [](std::int64_t now) { return nonceText(now - 3600 * kSecond); },
                  "HTTP/1.1 401 Unauthorized",
                  [](const std::string&) {
                    return "nonce time is 3600 s in the past (more than 300 s)";
                  }},
        NonceCase{"AnHourAhead",
                  [](std::int64_t now) { return nonceText(now + 3600 * kSecond + kSecond / 2); },
                  "HTTP/1.1 401 Unauthorized",
                  [](const std::string&) {
                    return "nonce time is 3600 s in the future (more than 300 s)";
                  }},
        NonceCase{"Uppercase",
                  [](std::int64_t now) {
                    std::string text = nonceText(now);
                    for (char& c : text) c = ascii::toUpper(c);
                    return text;
                  },
                  "HTTP/1.1 400 Bad Request", notANonce},
        NonceCase{"Empty", [](std::int64_t) { return std::string(); }, "HTTP/1.1 400 Bad Request",
                  notANonce},
        NonceCase{"NotHexadecimal", [](std::int64_t) { return std::string("not-a-nonce"); },
                  "HTTP/1.1 400 Bad Request", notANonce},
        NonceCase{"LeadingZero", [](std::int64_t now) { return "0" + nonceText(now); },
                  "HTTP/1.1 400 Bad Request", notANonce}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerNonceTest, AStaleNonceIsRefusedBeforeTheEnvelopeIsOpened) {
  RunningServer server({});
  std::string stale = nonceText(unixNanosNow() - 3600 * kSecond);
  std::string reply = exchange(loginRequest(R"({"data":"%%%%","time":")" + stale + "\"}"));
  EXPECT_EQ(replyBody(reply),
            R"re({"code":401,"message":"nonce time is 3600 s in the past (more than 300 s)"})re");
}

// Envelopes under a fresh, well-formed nonce that do not yield a login payload. Each gets the
// same refusal, so that a client cannot learn whether the base64, the blocks, the padding or
// the payload failed (with CBC and no MAC that would let it decrypt sealed texts byte by
// byte); only the log line names the reason.
struct EnvelopeFaultCase {
  const char* name;
  std::function<std::string(const std::string& nonce)> data;
  std::string reason;  // the log line's reason; "" when it depends on the nonce
};

void PrintTo(const EnvelopeFaultCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerEnvelopeFaultTest : public ::testing::TestWithParam<EnvelopeFaultCase> {};

std::string sealedData(std::string_view plaintext, const std::string& nonce,
                       std::string_view secret = e2e::kTestSecret) {
  return aesEncryptWithNonce(plaintext, secret, nonce).value.data;
}

// The login payload sealed with its padding length byte turned into 0xff: in CBC a byte
// flipped in the next-to-last ciphertext block flips the same byte of the last plaintext block.
std::string withBadPadding(const std::string& nonce) {
  std::string ciphertext = base64::decode(sealedData(e2e::kPayload, nonce)).value;
  auto padding = static_cast<unsigned char>(16 - e2e::kPayload.size() % 16);
  char& flipped = ciphertext[ciphertext.size() - 17];
  flipped = static_cast<char>(static_cast<unsigned char>(flipped) ^ padding ^ 0xffU);
  return base64::encode(ciphertext);
}

const std::string kUnopenedReply =
    "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
    "Content-Type: application/json; charset=utf-8\r\nContent-Length: 86\r\n\r\n"
    R"({"code":401,"message":"envelope does not hold a login sealed under the shared secret"})";

// The reply without its Date header, the one line that may differ between two answers.
std::string withoutDate(const std::string& reply) {
  std::size_t start = reply.find("\r\nDate: ");
  if (start == std::string::npos) return reply;
  return reply.substr(0, start) + reply.substr(reply.find("\r\n", start + 2));
}

TEST_P(ServerEnvelopeFaultTest, GetsTheOneRefusalAndTheLogNamesTheReason) {
  const EnvelopeFaultCase& c = GetParam();
  RunningServer server({});
  std::string nonce = nonceText(unixNanosNow());
  std::string body = writeEnvelope(Envelope{c.data(nonce), nonce});
  EXPECT_EQ(withoutDate(exchange(loginRequest(body))), kUnopenedReply);
  std::vector<std::string> log = logLines(server.stop().err);
  ASSERT_EQ(log.size(), 3u);
  const std::string prefix =
      "POST /v1/auth/login/device 401 refused: envelope does not hold a login sealed under the "
      "shared secret: ";
  if (c.reason.empty()) {
    EXPECT_TRUE(log[1].starts_with(prefix)) << log[1];
  } else {
    EXPECT_EQ(log[1], prefix + c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerEnvelopeFaultTest,
    ::testing::Values(
        EnvelopeFaultCase{"DataNotBase64", [](const std::string&) { return std::string("%%%%"); },
                          "illegal base64 data at input byte 0"},
        EnvelopeFaultCase{"DataEmpty", [](const std::string&) { return std::string(); },
                          "UnPadding error"},
        EnvelopeFaultCase{"NotWholeBlocks",
                          [](const std::string&) { return base64::encode(std::string(20, 'a')); },
                          "ciphertext is not a multiple of the block size"},
        EnvelopeFaultCase{"BadPadding", withBadPadding, "UnPadding error"},
        EnvelopeFaultCase{"AnotherSecret",
                          [](const std::string& nonce) {
                            return sealedData(e2e::kPayload, nonce, "another-secret-0002");
                          },
                          ""},
        EnvelopeFaultCase{"PayloadNotJson",
                          [](const std::string& nonce) { return sealedData("hello", nonce); },
                          "sealed payload is not a JSON object (wrong shared secret?)"},
        EnvelopeFaultCase{
            "PayloadNotAnObject",
            [](const std::string& nonce) { return sealedData(R"(["identifier"])", nonce); },
            "sealed payload is not a JSON object (wrong shared secret?)"},
        EnvelopeFaultCase{
            "PayloadWithoutIdentifier",
            [](const std::string& nonce) { return sealedData(R"({"user_agent":"x"})", nonce); },
            "login payload has no identifier"},
        EnvelopeFaultCase{"EmptyIdentifier",
                          [](const std::string& nonce) {
                            return sealedData(R"({"user_agent":"x","identifier":""})", nonce);
                          },
                          "login payload has no identifier"},
        EnvelopeFaultCase{
            "IdentifierNotAText",
            [](const std::string& nonce) { return sealedData(R"({"identifier":7})", nonce); },
            R"(login payload: cannot read JSON number into field "identifier" of type text)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerNonceTest, TheWindowFollowsMaxSkew) {
  RunningServer server({"--max-skew", "5"});
  std::string stale =
      exchange(loginRequest(sealedWithNonce(nonceText(unixNanosNow() - 10 * kSecond))));
  EXPECT_EQ(replyBody(stale),
            R"re({"code":401,"message":"nonce time is 10 s in the past (more than 5 s)"})re");
  std::string fresh = exchange(loginRequest(sealedWithNonce(nonceText(unixNanosNow() - kSecond))));
  EXPECT_TRUE(fresh.starts_with("HTTP/1.1 200 OK\r\n")) << fresh;
}

TEST(ServerReplayTest, TheSameEnvelopeSentAgainIsRefused) {
  RunningServer server({});
  std::string body = sealedPayload(e2e::kPayload);
  std::string first = exchange(loginRequest(body));
  std::string second = exchange(loginRequest(body));
  std::string third = exchange(loginRequest(body));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  constexpr std::string_view kReplay =
      R"({"code":401,"message":"nonce already used: the request is a replay"})";
  EXPECT_TRUE(second.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << second;
  EXPECT_EQ(replyBody(second), kReplay);
  EXPECT_EQ(replyBody(third), kReplay);
  EXPECT_TRUE(exchange(loginRequest(sealedPayload(e2e::kPayload))).starts_with("HTTP/1.1 200 OK"));
  const std::string refusedReplay =
      "POST /v1/auth/login/device 401 refused: nonce already used: the request is a replay";
  EXPECT_EQ(logLines(server.stop().err),
            (std::vector<std::string>{
                kListening, "POST /v1/auth/login/device 200 token issued, sealed", refusedReplay,
                refusedReplay, "POST /v1/auth/login/device 200 token issued, sealed", kStopped}));
}

TEST(ServerLoginTest, TheAppIdFollowsTheOption) {
  RunningServer server({"--app-id", "other-app"});
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  EXPECT_EQ(printedReply(run.out),
            R"({"code":400,"message":"header X-App-Id must be \"other-app\""})");
  std::string body = sealedPayload(e2e::kPayload);
  std::string reply = exchange(
      "POST /v1/auth/login/device HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Login-Type: device\r\nX-App-Id: other-app\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

TEST(ServerReplayTest, AllowReplaysAcceptsTheSameEnvelopeAgain) {
  RunningServer server({"--allow-replays"});
  std::string body = sealedPayload(e2e::kPayload);
  for (int round = 0; round < 3; ++round) {
    std::string reply = exchange(loginRequest(body));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << round << ": " << reply;
  }
}

TEST(ServerReplayTest, ARedirectedLoginCountsOnceAtItsEnd) {
  RunningServer server({"--redirect", "2"});
  std::string token;
  expectSealedSuccess(e2e::runClient().out, &token);
}

// Requests that are not a POST on the login path, and bodies over the limit.
struct RouteCase {
  const char* name;
  std::string request;  // sent as is
  std::string statusLine;
  std::string reply;
  std::string allow;  // the Allow header's value, "" when it must be absent
  std::string log;    // the request's log line
};

void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerRouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ServerRouteTest, AnswersWithAJsonRefusal) {
  const RouteCase& c = GetParam();
  RunningServer server({});
  std::string reply = exchange(c.request);
  EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << reply;
  EXPECT_EQ(replyBody(reply), c.reply);
  std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos)
      << head;
  if (c.allow.empty()) {
    EXPECT_EQ(head.find("\r\nAllow:"), std::string::npos) << head;
  } else {
    EXPECT_NE(head.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos) << head;
  }
  EXPECT_EQ(logLines(server.stop().err), (std::vector<std::string>{kListening, c.log, kStopped}));
}

std::string withBody(std::string_view head, std::size_t size) {
  return std::string(head) + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
         std::string(size, 'x');
}

std::string chunked(std::string_view head, std::size_t size) {
  std::string request(head);
  request += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < size; sent += 16384) {
    request += "4000\r\n" + std::string(16384, 'x') + "\r\n";
  }
  return request + "0\r\n\r\n";
}

const std::string kPostHead =
    "POST /v1/auth/login/device HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kGoodHeaders;
const std::string kNotFound = R"({"code":404,"message":"no such endpoint"})";
const std::string kTooLarge = R"({"code":413,"message":"request body over 65536 bytes"})";

INSTANTIATE_TEST_SUITE_P(
    Requests, ServerRouteTest,
    ::testing::Values(
        RouteCase{"GetOnTheLoginPath",
                  "GET /v1/auth/login/device HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                  "HTTP/1.1 405 Method Not Allowed",
                  R"({"code":405,"message":"method GET not allowed, use POST"})", "POST",
                  "GET /v1/auth/login/device 405 method not allowed"},
        RouteCase{"PutOnTheLoginPath",
                  withBody("PUT /v1/auth/login/device HTTP/1.1\r\nHost: x\r\nConnection: "
                           "close\r\n",
                           5),
                  "HTTP/1.1 405 Method Not Allowed",
                  R"({"code":405,"message":"method PUT not allowed, use POST"})", "POST",
                  "PUT /v1/auth/login/device 405 method not allowed"},
        RouteCase{"DeleteOnTheLoginPath",
                  "DELETE /v1/auth/login/device HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                  "HTTP/1.1 405 Method Not Allowed",
                  R"({"code":405,"message":"method DELETE not allowed, use POST"})", "POST",
                  "DELETE /v1/auth/login/device 405 method not allowed"},
        RouteCase{"PostToAnUnknownPath",
                  withBody("POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", 9),
                  "HTTP/1.1 404 Not Found", kNotFound, "",
                  "POST /v1/auth/login 404 no such endpoint"},
        RouteCase{"TrailingSlash",
                  "POST /v1/auth/login/device/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Length: 0\r\n\r\n",
                  "HTTP/1.1 404 Not Found", kNotFound, "",
                  "POST /v1/auth/login/device/ 404 no such endpoint"},
        RouteCase{"GetTheRoot", "GET /?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                  "HTTP/1.1 404 Not Found", kNotFound, "", "GET /?a=1 404 no such endpoint"},
        RouteCase{"OneMebibyteBody", withBody(kPostHead, 1 << 20), "HTTP/1.1 413 Content Too Large",
                  kTooLarge, "",
                  "POST /v1/auth/login/device 413 refused: request body over 65536 bytes"},
        RouteCase{"OneMebibyteChunked", chunked(kPostHead, 1 << 20),
                  "HTTP/1.1 413 Content Too Large", kTooLarge, "",
                  "POST /v1/auth/login/device 413 refused: request body over 65536 bytes"},
        RouteCase{"WaitsForContinue",
                  kPostHead + "Content-Length: 1048576\r\nExpect: 100-continue\r\n\r\n",
                  "HTTP/1.1 413 Content Too Large", kTooLarge, "",
                  "POST /v1/auth/login/device 413 refused: request body over 65536 bytes"},
        RouteCase{"AnnouncesAGibibyte", kPostHead + "Content-Length: 1073741824\r\n\r\n",
                  "HTTP/1.1 413 Content Too Large", kTooLarge, "",
                  "POST /v1/auth/login/device 413 refused: request body over 65536 bytes"},
        RouteCase{"LargestBodyIsRead", withBody(kPostHead, 65536), "HTTP/1.1 400 Bad Request",
                  R"({"code":400,"message":"request body is not an envelope: )"
                  R"(invalid character 'x' looking for beginning of value"})",
                  "",
                  "POST /v1/auth/login/device 400 refused: request body is not an envelope: "
                  "invalid character 'x' looking for beginning of value"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection to the server that stays open for several requests.
class KeptConnection {
 public:
  KeptConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads one whole reply, byte by byte so that nothing of the next one is taken.
  struct Reply {
    bool complete = false;
    std::string error;
    int status = 0;
    std::string body;
  };
  Reply readReply() {
    http::ReplyParser parser;
    char byte;
    while (!parser.complete() && !parser.error()) {
      if (::recv(fd_, &byte, 1, 0) != 1) {
        parser.finish();
        break;
      }
      parser.feed(std::string_view(&byte, 1));
    }
    return Reply{parser.complete(), parser.error().message(), parser.status(),
                 std::move(parser.body())};
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The token in a sealed reply, opened with the test secret; "" when there is none.
std::string sealedToken(const KeptConnection::Reply& reply) {
  std::string_view data;
  std::int64_t code = 0;
  if (json::readRecord(reply.body, {{"code", &code}, {"data", &data}}) || code != 200) return "";
  Result<Envelope> envelope = readEnvelope(data);
  if (!envelope.ok()) return "";
  Result<std::string> plain =
      aesDecrypt(envelope.value.Data, e2e::kTestSecret, envelope.value.Time);
  std::string token;
  if (!plain.ok() || json::readRecord(plain.value, {{"token", &token}})) return "";
  return token;
}

TEST(ServerConnectionTest, OneConnectionCarriesLoginsAndRefusalsInTurn) {
  RunningServer server({});
  KeptConnection connection;
  ASSERT_TRUE(connection.connected());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(connection.send(loginRequest(sealedPayload(e2e::kPayload), "keep-alive")));
    KeptConnection::Reply login = connection.readReply();
    ASSERT_TRUE(login.complete) << login.error;
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(sealedToken(login).size(), 32u);
    ASSERT_TRUE(connection.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
    KeptConnection::Reply missing = connection.readReply();
    ASSERT_TRUE(missing.complete) << missing.error;
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, kNotFound);
  }
}

TEST(ServerConnectionTest, PipelinedLoginsAreAnsweredInOrder) {
  RunningServer server({});
  KeptConnection connection;
  ASSERT_TRUE(connection.connected());
  std::string body = sealedPayload(e2e::kPayload);
  ASSERT_TRUE(connection.send(loginRequest(body, "keep-alive") + loginRequest(body, "keep-alive")));
  KeptConnection::Reply first = connection.readReply();
  EXPECT_EQ(first.status, 200);
  KeptConnection::Reply second = connection.readReply();
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, R"({"code":401,"message":"nonce already used: the request is a replay"})");
}

// Lets this process hold many sockets: the soft limit of open descriptors raised to the hard.
void allowManyDescriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ServerConnectionTest, AThousandIdleConnectionsDoNotHoldUpALogin) {
  allowManyDescriptors();
  RunningServer server({});
  std::vector<std::unique_ptr<KeptConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<KeptConnection>());
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Every other one stops in the middle of a request head.
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->send("POST /v1/auth/login/device HTTP/1.1\r\nHo"));
    }
  }
  e2e::RunResult run = e2e::runClient();
  e2e::expectCleanEnd(run);
  std::string token;
  expectSealedSuccess(run.out, &token);
}

TEST(ServerConnectionTest, AThousandLoginsArrivingAtOnceAreAllAnswered) {
  allowManyDescriptors();
  // A thousand log lines would fill the pipe that holds standard error until the end.
  RunningServer server({"--log-file", "/dev/null"});
  std::vector<std::unique_ptr<KeptConnection>> connections;
  for (int i = 0; i < 1000; ++i) {
    connections.push_back(std::make_unique<KeptConnection>());
    ASSERT_TRUE(connections.back()->connected()) << i;
    ASSERT_TRUE(connections.back()->send(loginRequest(sealedPayload(e2e::kPayload), "keep-alive")));
  }
  int tokens = 0;
  for (auto& connection : connections) {
    KeptConnection::Reply reply = connection->readReply();
    if (reply.status == 200 && sealedToken(reply).size() == 32) ++tokens;
  }
  EXPECT_EQ(tokens, 1000);
}

TEST(ServerLoginTest, AWellFormedLoginIsAnsweredWithASealedToken) {
  RunningServer server({});
  std::string body = sealedPayload(e2e::kPayload);
  std::string reply = exchange("POST /v1/auth/login/device HTTP/1.1\r\nHost: x\r\n" + kGoodHeaders +
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
  std::string json = reply.substr(reply.find("\r\n\r\n") + 4);
  std::string_view data;
  ASSERT_FALSE(json::readRecord(json, {{"data", &data}}));
  Result<Envelope> envelope = readEnvelope(data);
  ASSERT_TRUE(envelope.ok());
  Result<std::string> plain =
      aesDecrypt(envelope.value.Data, e2e::kTestSecret, envelope.value.Time);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(std::regex_match(plain.value, std::regex(R"(\{"token":"[0-9a-f]{32}"\})")))
      << plain.value;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

TEST(ServerGzipTest, CompressesOnlyForRequestsThatAcceptGzip) {
  RunningServer server({"--gzip"});
  auto send = [&](std::string_view acceptEncoding) {
    // A fresh seal each time: the server refuses a nonce it has seen.
    std::string body = sealedPayload(e2e::kPayload);
    return exchange("POST /v1/auth/login/device HTTP/1.1\r\nHost: x\r\n" + kGoodHeaders +
                    std::string(acceptEncoding) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
  };
  std::string gzipped = send("Accept-Encoding: gzip\r\n");
  std::string plain = send("");
  std::string other = send("Accept-Encoding: identity\r\n");
  EXPECT_NE(gzipped.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << gzipped;
  EXPECT_EQ(gzipped.substr(gzipped.find("\r\n\r\n") + 4, 2), "\x1f\x8b");
  EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos) << plain;
  EXPECT_TRUE(plain.ends_with("\"}}")) << plain;
  EXPECT_EQ(other.find("Content-Encoding"), std::string::npos) << other;
}

TEST(ServerGzipTest, WithoutTheOptionRepliesAreNotCompressed) {
  RunningServer server({});
  std::string body = sealedPayload(e2e::kPayload);
  std::string reply =
      exchange("POST /v1/auth/login/device HTTP/1.1\r\nHost: x\r\n" + kGoodHeaders +
               "Accept-Encoding: gzip, br\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(reply.find("Content-Encoding"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\"}}")) << reply;
}

// The command line: the result of each form of it, before any request.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string outStart;  // standard output starts with this
  std::string err;       // standard error is exactly this
};

void PrintTo(const CommandCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ServerCommandTest, EndsWithItsStatus) {
  const CommandCase& c = GetParam();
  e2e::Process process(e2e::kServerPath, e2e::environment(c.env), c.args);
  e2e::RunResult run = process.finish(seconds(10));
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, c.status);
  EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
  // A usage error is one line, as device_login writes it: no help text after it.
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.err.find("hidden-secret"), std::string::npos);
}

const std::string kSecretEnv = "DEVICE_LOGIN_SECRET=hidden-secret-0001";

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerCommandTest,
    ::testing::Values(
        CommandCase{"Help", {"--help"}, {}, 0, "usage: device_login_server", ""},
        CommandCase{"NoSecret",
                    {},
                    {},
                    1,
                    "",
                    "device_login_server: no shared secret: set DEVICE_LOGIN_SECRET or "
                    "DEVICE_LOGIN_SECRET_FILE\n"},
        CommandCase{"UnknownOption",
                    {"--verbose"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: unknown option \"--verbose\"\n"},
        CommandCase{"BadReplyForm",
                    {"--reply", "maybe"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: --reply: expected sealed, unsealed or refused, got "
                    "\"maybe\"\n"},
        CommandCase{"PortOutOfRange",
                    {"--port", "65536"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: --port: expected a number from 0 to 65535, got "
                    "\"65536\"\n"},
        CommandCase{"Version", {"--version"}, {}, 0, "device_login_server 0.1.0\n", ""},
        CommandCase{"AddressNotIpv4",
                    {"--address", "localhost"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: --address: expected an IPv4 address such as 0.0.0.0, "
                    "got \"localhost\"\n"},
        CommandCase{"MaxSkewZero",
                    {"--max-skew", "0"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: --max-skew: expected a number from 1 to 86400, got "
                    "\"0\"\n"},
        CommandCase{"ReplyFileMissing",
                    {"--reply-file", "/nonexistent/reply.json"},
                    {kSecretEnv},
                    1,
                    "",
                    "device_login_server: cannot read --reply-file /nonexistent/reply.json: No "
                    "such file or directory\n"},
        // Every listener is open before the server says it listens: a metrics port it cannot
        // have ends it before that line, and a scraper that waited for the line finds the port.
        CommandCase{"MetricsPortTaken",
                    {"--metrics-listen", "127.0.0.1:8080"},
                    {kSecretEnv},
                    1,
                    "",
                    "device_login_server: metrics: cannot listen on 127.0.0.1:8080: Address "
                    "already in use\n"},
        CommandCase{"MissingValue",
                    {"--redirect"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: --redirect needs a value\n"},
        CommandCase{"PriorityWithoutTls",
                    {"--tls-priority", "NORMAL"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: --tls-priority needs --tls-cert and --tls-key\n"},
        CommandCase{"ControlBytesInAnOption",
                    {"--reply", "a\nb\x1b"},
                    {kSecretEnv},
                    64,
                    "",
                    "device_login_server: --reply: expected sealed, unsealed or refused, got "
                    "\"a\\nb\\x1b\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class ServerSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(ServerSignalTest, StopsCleanly) {
  e2e::Process process(e2e::kServerPath, e2e::clientEnvironment(), {});
  for (int i = 0; i < 500 && !e2e::clientPortOpen(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(e2e::clientPortOpen());
  process.sendSignal(GetParam());
  e2e::RunResult run = process.finish(seconds(10));
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, kListening + "\n" + kStopped + "\n");
  EXPECT_FALSE(e2e::clientPortOpen());
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerSignalTest, ::testing::Values(SIGINT, SIGTERM));

TEST(ServerSignalTest, AStopSignalRightAfterStartIsNotLost) {
  for (int round = 0; round < 5; ++round) {
    e2e::Process process(e2e::kServerPath, e2e::clientEnvironment(), {});
    std::this_thread::sleep_for(milliseconds(round * 3));
    process.sendSignal(SIGTERM);
    e2e::RunResult run = process.finish(seconds(10));
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited || run.signal == SIGTERM) << "signal " << run.signal;
  }
}

// --address: the server listens there and nowhere else; the log's first line says where.
TEST(ServerAddressTest, ListensOnTheAddressGiven) {
  e2e::Process process(e2e::kServerPath, e2e::clientEnvironment(), {"--address", "127.0.0.2"});
  auto reachable = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(e2e::kClientPort);
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  };
  for (int i = 0; i < 500 && !reachable(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(reachable());
  EXPECT_FALSE(e2e::clientPortOpen());
  e2e::RunResult login =
      e2e::Process(std::string(DLT_BUILD_DIR) + "/device_login", e2e::clientEnvironment(),
                   {"login", "--url", "http://127.0.0.2:8080"})
          .finish(seconds(10));
  EXPECT_EQ(login.exitStatus, 0) << login.out << login.err;
  process.sendSignal(SIGTERM);
  e2e::RunResult run = process.finish(seconds(10));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(run.err.starts_with("device_login_server: listening on http://127.0.0.2:8080\n"))
      << run.err;
}

// --port 0 and a metrics port 0: the system picks free ports and the start line names them,
// with the scheme and the metrics path.
TEST(ServerAddressTest, PortZeroTakesAFreePortThatTheStartLineNames) {
  e2e::Process process(e2e::kServerPath, e2e::clientEnvironment(),
                       {"--port", "0", "--metrics-listen", "127.0.0.1:0"});
  std::string line = process.readStderrUntil("\n", seconds(10));
  std::smatch ports;
  ASSERT_TRUE(
      std::regex_match(line, ports,
                       std::regex(R"(device_login_server: listening on http://127\.0\.0\.1:)"
                                  R"((\d+) \(metrics on http://127\.0\.0\.1:(\d+)/metrics\)\n)")))
      << line;
  int port = std::stoi(ports.str(1));
  int metricsPort = std::stoi(ports.str(2));
  EXPECT_NE(port, 0);
  EXPECT_NE(metricsPort, 0);
  EXPECT_NE(port, metricsPort);
  e2e::RunResult login =
      e2e::Process(std::string(DLT_BUILD_DIR) + "/device_login", e2e::clientEnvironment(),
                   {"login", "--url", "http://127.0.0.1:" + std::to_string(port)})
          .finish(seconds(10));
  EXPECT_EQ(login.exitStatus, 0) << login.out << login.err;
  EXPECT_TRUE(e2e::httpGet(static_cast<std::uint16_t>(metricsPort), "/metrics")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.finish(seconds(10)).exitStatus, 0);
}

TEST(ServerSecretTest, TheSecretFileIsReadToo) {
  TempFile secretFile(std::string(e2e::kTestSecret) + "\r\n");
  {
    e2e::Process process(e2e::kServerPath,
                         e2e::environment({"DEVICE_LOGIN_SECRET_FILE=" + secretFile.path()}), {});
    for (int i = 0; i < 500 && !e2e::clientPortOpen(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    std::string token;
    expectSealedSuccess(e2e::runClient().out, &token);
    process.sendSignal(SIGTERM);
    EXPECT_EQ(process.finish(seconds(10)).exitStatus, 0);
  }
}

// What came back on a fresh connection, and whether the server closed it (rather than the
// wait running out with the connection still open).
struct Wire {
  std::string bytes;
  bool closed = false;
};

Wire talk(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  Wire wire;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
      wire.bytes.append(chunk, static_cast<std::size_t>(got));
    }
    wire.closed = got == 0;
  }
  ::close(fd);
  return wire;
}

std::size_t statusLines(const std::string& bytes) {
  std::size_t count = 0;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

// Heads whose framing RFC 9112 refuses or distrusts, on a connection the client keeps open.
struct FramingCase {
  const char* name;
  std::string request;
  std::string statusLine;
  std::string body;
  std::string log;
};

void PrintTo(const FramingCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ServerFramingTest, AnswersOnceWithJsonAndCloses) {
  const FramingCase& c = GetParam();
  RunningServer server({});
  Wire wire = talk(c.request);
  EXPECT_TRUE(wire.closed) << "the connection stayed open";
  EXPECT_EQ(statusLines(wire.bytes), 1u) << wire.bytes;
  EXPECT_TRUE(wire.bytes.starts_with(c.statusLine + "\r\n")) << wire.bytes;
  EXPECT_NE(wire.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << wire.bytes;
  EXPECT_NE(wire.bytes.find("\r\nContent-Type: application/json; charset=utf-8\r\n"),
            std::string::npos)
      << wire.bytes;
  EXPECT_EQ(replyBody(wire.bytes), c.body);
  EXPECT_EQ(logLines(server.stop().err), (std::vector<std::string>{kListening, c.log, kStopped}));
}

const std::string kKeptHead = "POST /v1/auth/login/device HTTP/1.1\r\nHost: x\r\n" + kGoodHeaders;

INSTANTIATE_TEST_SUITE_P(
    Heads, ServerFramingTest,
    ::testing::Values(
        FramingCase{"TwoDifferentLengths",
                    kKeptHead + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
                    "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"conflicting Content-Length headers"})",
                    "POST /v1/auth/login/device 400 refused: conflicting Content-Length headers"},
        FramingCase{"LengthBesideChunked",
                    "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    "HTTP/1.1 404 Not Found", kNotFound,
                    "POST /v1/auth/login 404 no such endpoint"},
        FramingCase{"NegativeLength", kKeptHead + "Content-Length: -1\r\n\r\nabc",
                    "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"invalid Content-Length header"})",
                    "POST /v1/auth/login/device 400 refused: invalid Content-Length header"},
        FramingCase{"LengthOfTenToTheTwentyThird",
                    kKeptHead + "Content-Length: 100000000000000000000000\r\n\r\nabc",
                    "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"Content-Length too large"})",
                    "POST /v1/auth/login/device 400 refused: Content-Length too large"},
        FramingCase{"NoTarget", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"malformed request line"})",
                    "GARBAGE - 400 refused: malformed request line"},
        FramingCase{"ObsoleteLineFolding", kKeptHead + "X-Note: a\r\n b\r\n\r\n",
                    "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"obsolete line folding in a header field"})",
                    "POST /v1/auth/login/device 400 refused: obsolete line folding in a header "
                    "field"},
        FramingCase{"HeaderFieldsOverTheLimit",
                    kKeptHead + "X-Note: " + std::string(20000, 'a') + "\r\n\r\n",
                    "HTTP/1.1 431 Request Header Fields Too Large",
                    R"({"code":431,"message":"request header fields over 16384 bytes"})",
                    "POST /v1/auth/login/device 431 refused: request header fields over 16384 "
                    "bytes"},
        FramingCase{"BadChunkSize",
                    kKeptHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
                    "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"malformed chunked body: malformed chunk size"})",
                    "POST /v1/auth/login/device 400 refused: malformed chunked body: malformed "
                    "chunk size"},
        FramingCase{"UnknownTransferCoding",
                    kKeptHead + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                    "HTTP/1.1 501 Not Implemented",
                    R"({"code":501,"message":"transfer coding not supported: gzip"})",
                    "POST /v1/auth/login/device 501 refused: transfer coding not supported: gzip"},
        FramingCase{"NoHost", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    R"({"code":400,"message":"no Host header"})",
                    "GET /healthz 400 refused: no Host header"},
        FramingCase{"AnotherVersion", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 505 HTTP Version Not Supported",
                    R"({"code":505,"message":"HTTP version not supported"})",
                    "GET /healthz 505 refused: HTTP version not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// Equal Content-Length values, leading zeros, a chunked body and HTTP/1.0 with keep-alive
// are all served, each on a connection that stays open for the next request.
TEST(ServerFramingTest, FramingsThatAgreeKeepTheConnection) {
  RunningServer server({});
  KeptConnection connection;
  ASSERT_TRUE(connection.connected());
  const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string requests[] = {
      "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 003, 3\r\n\r\nabc",
      "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2;ext=1\r\nab\r\n1\r\nc\r\n0\r\nX-Trailer: 1\r\n\r\n",
      "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"};
  for (const std::string& request : requests) {
    ASSERT_TRUE(connection.send(request));
    KeptConnection::Reply reply = connection.readReply();
    ASSERT_TRUE(reply.complete) << request << reply.error;
    EXPECT_TRUE(reply.status == 404 || reply.status == 200) << request;
  }
  ASSERT_TRUE(connection.send(kHealth + "\r\n"));
  KeptConnection::Reply last = connection.readReply();
  EXPECT_EQ(last.status, 200) << last.error;
  EXPECT_EQ(last.body, "ok");
  std::vector<std::string> log = logLines(server.stop().err);
  EXPECT_EQ(log, (std::vector<std::string>{
                     kListening, "POST /nowhere 404 no such endpoint",
                     "POST /nowhere 404 no such endpoint", "POST /nowhere 404 no such endpoint",
                     "GET /healthz 200 healthy", "GET /healthz 200 healthy", kStopped}));
}

// A framing fault, and the refusal every path gives it: the framing is judged before the
// route, so the login path, another path and /healthz answer alike.
struct PathFaultCase {
  const char* name;
  std::string fields;  // header fields after Host, each ending in CRLF
  std::string body;    // what follows the head
  std::string statusLine;
  std::string replyBody;
};

TEST(ServerFramingTest, AFaultIsRefusedAlikeOnEveryPath) {
  const PathFaultCase cases[] = {
      {"LengthOverSixtyFourBits", "Content-Length: 100000000000000000000000\r\n", "abc",
       "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"Content-Length too large"})"},
      {"LengthOneOverTheLargest", "Content-Length: 18446744073709551616\r\n", "abc",
       "HTTP/1.1 400 Bad Request", R"({"code":400,"message":"Content-Length too large"})"},
      {"LengthNotANumber", "Content-Length: 12abc\r\n", "abc", "HTTP/1.1 400 Bad Request",
       R"({"code":400,"message":"invalid Content-Length header"})"},
      {"TwoDifferentLengths", "Content-Length: 3\r\nContent-Length: 5\r\n", "abcde",
       "HTTP/1.1 400 Bad Request",
       R"({"code":400,"message":"conflicting Content-Length headers"})"},
      {"UnknownTransferCoding", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       R"({"code":501,"message":"transfer coding not supported: gzip"})"},
      {"BadChunkSize", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       R"({"code":400,"message":"malformed chunked body: malformed chunk size"})"},
  };
  const std::string requestLines[] = {
      "POST /v1/auth/login/device HTTP/1.1", "GET /v1/auth/login/device HTTP/1.1",
      "POST /nowhere HTTP/1.1", "GET /healthz HTTP/1.1", "POST /healthz HTTP/1.1"};
  RunningServer server({});
  for (const PathFaultCase& c : cases) {
    for (const std::string& requestLine : requestLines) {
      Wire wire = talk(requestLine + "\r\nHost: x\r\n" + c.fields + "\r\n" + c.body);
      std::string where = std::string(c.name) + ", " + requestLine;
      EXPECT_TRUE(wire.closed) << where;
      EXPECT_TRUE(wire.bytes.starts_with(c.statusLine + "\r\n")) << where << "\n" << wire.bytes;
      EXPECT_NE(wire.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << where;
      EXPECT_EQ(replyBody(wire.bytes), c.replyBody) << where;
    }
  }
}

// The refusal of a HEAD request has the head of the refusal a GET gets, Content-Length
// included (the length of the body a GET would carry), and no body.
TEST(ServerFramingTest, ARefusedHeadRequestHasNoBody) {
  const std::string requests[] = {
      "HEAD /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000000000000000\r\n\r\n",
      "HEAD /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\n",
      "HEAD /healthz HTTP/1.1\r\n\r\n"};
  const std::string bodies[] = {R"({"code":400,"message":"Content-Length too large"})",
                                R"({"code":400,"message":"conflicting Content-Length headers"})",
                                R"({"code":400,"message":"no Host header"})"};
  RunningServer server({});
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    Wire wire = talk(requests[i]);
    EXPECT_TRUE(wire.closed) << requests[i];
    EXPECT_TRUE(wire.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << wire.bytes;
    EXPECT_NE(wire.bytes.find("\r\nContent-Type: application/json; charset=utf-8\r\n"),
              std::string::npos)
        << wire.bytes;
    EXPECT_NE(wire.bytes.find("\r\nContent-Length: " + std::to_string(bodies[i].size()) + "\r\n"),
              std::string::npos)
        << wire.bytes;
    EXPECT_TRUE(wire.bytes.ends_with("\r\n\r\n")) << "a body came: " << wire.bytes;
  }
  EXPECT_EQ(
      logLines(server.stop().err),
      (std::vector<std::string>{kListening, "HEAD /healthz 400 refused: Content-Length too large",
                                "HEAD /nowhere 400 refused: conflicting Content-Length headers",
                                "HEAD /healthz 400 refused: no Host header", kStopped}));
}

// Targets holding an encoded line feed, an encoded ESC and raw control bytes each make one
// line, with the target as sent (never decoded) and the raw bytes escaped.
TEST(ServerAccessLogTest, EveryRequestIsOneLineWithItsTargetAsSent) {
  RunningServer server({});
  const std::string targets[] = {"/a%0aPOST%20/v1/auth/login/device%20200%20token%20issued",
                                 "/b%1b]52;c;eA==%07", "/c\x1b]0;title\x07?d=\x7f"};
  for (const std::string& target : targets) {
    talk("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(logLines(server.stop().err),
            (std::vector<std::string>{
                kListening,
                "GET /a%0aPOST%20/v1/auth/login/device%20200%20token%20issued 404 no such endpoint",
                "GET /b%1b]52;c;eA==%07 404 no such endpoint",
                R"(GET /c\x1b]0;title\x07?d=\x7f 404 no such endpoint)", kStopped}));
}

// A token, a replay, an envelope that does not open and a 404, in the log of `format`.
std::vector<std::string> fourRequests(const std::string& format, std::string* token,
                                      std::string* envelope) {
  RunningServer server({"--log-format", format});
  *envelope = sealedPayload(e2e::kPayload);
  KeptConnection::Reply first;
  first.body = replyBody(exchange(loginRequest(*envelope)));
  *token = sealedToken(first);
  exchange(loginRequest(*envelope));
  std::string nonce = nonceText(unixNanosNow());
  exchange(loginRequest(writeEnvelope(Envelope{"%%%%", nonce})));
  exchange("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string log = server.stop().err;
  EXPECT_EQ(log.find(*token), std::string::npos) << "the token was logged";
  EXPECT_EQ(log.find(*envelope), std::string::npos) << "an envelope was logged";
  EXPECT_EQ(log.find(e2e::kTestSecret), std::string::npos) << "the secret was logged";
  return rawLines(log);
}

const std::string kUnopened = "envelope does not hold a login sealed under the shared secret";

TEST(ServerAccessLogTest, TextLinesCarryTheFields) {
  std::string token;
  std::string envelope;
  std::vector<std::string> lines = fourRequests("text", &token, &envelope);
  ASSERT_EQ(lines.size(), 6u);
  struct Expected {
    std::string method, target, status, code, in, out, reason;
  };
  const std::string in = std::to_string(envelope.size());
  const Expected expected[] = {
      {"POST", "/v1/auth/login/device", "200", "200", in, "", "token issued, sealed"},
      {"POST", "/v1/auth/login/device", "401", "401", in, "68",
       "refused: nonce already used: the request is a replay"},
      {"POST", "/v1/auth/login/device", "401", "401", "", "86",
       "refused: " + kUnopened + ": illegal base64 data at input byte 0"},
      {"GET", "/nothing", "404", "404", "0", "41", "no such endpoint"}};
  // Lines are written as requests complete, which on different connections need not be in
  // the order sent: each is found by its reason.
  for (std::size_t i = 0; i < 4; ++i) {
    std::smatch fields;
    auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& text) {
      return text.ends_with(" " + expected[i].reason);
    });
    ASSERT_NE(line, lines.end()) << expected[i].reason;
    ASSERT_TRUE(std::regex_match(*line, fields, kAccessLine)) << *line;
    EXPECT_EQ(fields.str(3), expected[i].method);
    EXPECT_EQ(fields.str(4), expected[i].target);
    EXPECT_EQ(fields.str(5), "HTTP/1.1");
    EXPECT_EQ(fields.str(6), expected[i].status);
    EXPECT_EQ(fields.str(7), expected[i].code);
    if (!expected[i].in.empty()) {
      EXPECT_EQ(fields.str(9), expected[i].in);
    }
    if (!expected[i].out.empty()) {
      EXPECT_EQ(fields.str(10), expected[i].out);
    }
    EXPECT_EQ(fields.str(11), expected[i].reason);
  }
}

struct JsonLine {
  std::string time, client, method, path, version, reason;
  std::int64_t status = 0, code = 0, bytesIn = 0, bytesOut = 0;
  std::string_view latency;
};

TEST(ServerAccessLogTest, JsonLinesCarryTheFields) {
  std::string token;
  std::string envelope;
  std::vector<std::string> lines = fourRequests("json", &token, &envelope);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], kListening);
  std::vector<JsonLine> records(4);
  for (std::size_t i = 0; i < 4; ++i) {
    JsonLine r;
    ASSERT_FALSE(json::readRecord(lines[i + 1], {{"time", &r.time},
                                                 {"client", &r.client},
                                                 {"method", &r.method},
                                                 {"path", &r.path},
                                                 {"version", &r.version},
                                                 {"status", &r.status},
                                                 {"code", &r.code},
                                                 {"reason", &r.reason},
                                                 {"latency_ms", &r.latency},
                                                 {"bytes_in", &r.bytesIn},
                                                 {"bytes_out", &r.bytesOut}}))
        << lines[i + 1];
    EXPECT_TRUE(std::regex_match(r.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << r.time;
    EXPECT_TRUE(std::regex_match(r.client, std::regex(R"(127\.0\.0\.1:\d+)"))) << r.client;
    EXPECT_TRUE(std::regex_match(std::string(r.latency), std::regex(R"(\d+\.\d{3})"))) << r.latency;
    EXPECT_EQ(r.version, "HTTP/1.1");
    // In the order sent, which lines of different connections need not keep.
    std::size_t place = r.reason.starts_with("token")                  ? 0
                        : r.reason.find("replay") != std::string::npos ? 1
                        : r.status == 401                              ? 2
                                                                       : 3;
    records[place] = r;
  }
  auto in = static_cast<std::int64_t>(envelope.size());
  EXPECT_EQ(records[0].method + " " + records[0].path, "POST /v1/auth/login/device");
  EXPECT_EQ(std::tie(records[0].status, records[0].code, records[0].bytesIn),
            std::make_tuple(std::int64_t{200}, std::int64_t{200}, in));
  EXPECT_EQ(records[0].reason, "token issued, sealed");
  EXPECT_EQ(std::tie(records[1].status, records[1].code, records[1].bytesIn, records[1].bytesOut),
            std::make_tuple(std::int64_t{401}, std::int64_t{401}, in, std::int64_t{68}));
  EXPECT_EQ(records[1].reason, "refused: nonce already used: the request is a replay");
  EXPECT_EQ(std::tie(records[2].status, records[2].bytesOut),
            std::make_tuple(std::int64_t{401}, std::int64_t{86}));
  EXPECT_EQ(records[2].reason, "refused: " + kUnopened + ": illegal base64 data at input byte 0");
  EXPECT_EQ(records[3].method + " " + records[3].path, "GET /nothing");
  EXPECT_EQ(
      std::tie(records[3].status, records[3].code, records[3].bytesIn, records[3].bytesOut),
      std::make_tuple(std::int64_t{404}, std::int64_t{404}, std::int64_t{0}, std::int64_t{41}));
  EXPECT_EQ(lines[5], kStopped);
}

std::string fileContent(const std::string& path) {
  Result<std::string> content = file_io::readFile(path.c_str());
  return content.ok() ? content.value : "";
}

TEST(ServerAccessLogTest, SighupOpensTheFileAgainAfterARename) {
  TempFile file;
  const std::string rotated = file.path() + ".1";
  RunningServer server({"--log-file", file.path()});
  exchange("GET /first HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(std::rename(file.path().c_str(), rotated.c_str()), 0);
  exchange("GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  server.signal(SIGHUP);
  for (int i = 0; i < 500 && ::access(file.path().c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  exchange("GET /third HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(logLines(server.stop().err), (std::vector<std::string>{kListening, kStopped}));
  EXPECT_EQ(logLines(fileContent(rotated)),
            (std::vector<std::string>{"GET /first 404 no such endpoint",
                                      "GET /second 404 no such endpoint"}));
  EXPECT_EQ(logLines(fileContent(file.path())),
            (std::vector<std::string>{"GET /third 404 no such endpoint"}));
  std::remove(rotated.c_str());
}

TEST(ServerHealthTest, GetHealthzIsOk) {
  RunningServer server({});
  std::string reply = exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(replyBody(reply), "ok");
  std::string post = exchange(
      "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << post;
  EXPECT_NE(post.find("\r\nAllow: GET\r\n"), std::string::npos) << post;
  EXPECT_EQ(replyBody(post), R"({"code":405,"message":"method POST not allowed, use GET"})");
}

// A login whose head and half its body have arrived when the stop signal comes.
class HalfSentLogin {
 public:
  HalfSentLogin() : body_(sealedPayload(e2e::kPayload)) {
    std::string request = loginRequest(body_);
    split_ = request.size() - body_.size() / 2;
    sent_ = connection_.connected() && connection_.send(request.substr(0, split_));
    request_ = std::move(request);
  }
  bool sent() const { return sent_; }
  KeptConnection::Reply finish() {
    connection_.send(std::string_view(request_).substr(split_));
    return connection_.readReply();
  }

 private:
  KeptConnection connection_;
  std::string body_;
  std::string request_;
  std::size_t split_ = 0;
  bool sent_ = false;
};

// The server with `--drain SECONDS`, stopped by the test.
class DrainingServer {
 public:
  explicit DrainingServer(const char* drainSeconds)
      : process_(e2e::kServerPath, e2e::clientEnvironment(), {"--drain", drainSeconds}) {
    for (int i = 0; i < 500 && !e2e::clientPortOpen(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }

  // SIGTERM, then waits until the port takes no more connections.
  void stop() {
    process_.sendSignal(SIGTERM);
    for (int i = 0; i < 500 && e2e::clientPortOpen(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(e2e::clientPortOpen()) << "still accepting after the stop signal";
  }

  void signal(int sig) { process_.sendSignal(sig); }

  // Waits for the end, which must be status 0.
  e2e::RunResult finish() {
    e2e::RunResult run = process_.finish(seconds(30));
    EXPECT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exitStatus, 0);
    return run;
  }

 private:
  e2e::Process process_;
};

TEST(ServerStopTest, ARequestInFlightIsAnsweredAfterTheStopSignal) {
  DrainingServer server("30");
  HalfSentLogin login;
  ASSERT_TRUE(login.sent());
  // The server has the request line once the 404 on a second connection is answered.
  exchange("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  server.stop();
  KeptConnection::Reply reply = login.finish();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_NE(sealedToken(reply), "");
  EXPECT_EQ(
      logLines(server.finish().err),
      (std::vector<std::string>{kListening, "GET /x 404 no such endpoint",
                                "POST /v1/auth/login/device 200 token issued, sealed", kStopped}));
}

// A client that connected before the stop signal and sends its login only after it: the
// server took the connection, so it waits for the request and answers it.
TEST(ServerStopTest, AConnectionMadeBeforeTheStopSignalIsAnsweredAfterIt) {
  DrainingServer server("30");
  KeptConnection early;
  ASSERT_TRUE(early.connected());
  server.stop();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(early.send(loginRequest(sealedPayload(e2e::kPayload))));
  KeptConnection::Reply reply = early.readReply();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_NE(sealedToken(reply), "");
  EXPECT_EQ(logLines(server.finish().err),
            (std::vector<std::string>{
                kListening, "POST /v1/auth/login/device 200 token issued, sealed", kStopped}));
}

TEST(ServerStopTest, ASecondSignalEndsAtOnce) {
  DrainingServer server("600");
  HalfSentLogin login;
  ASSERT_TRUE(login.sent());
  exchange("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  server.stop();
  server.signal(SIGINT);
  std::vector<std::string> lines = logLines(server.finish().err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "device_login_server: stopped at once");
}

}  // namespace

namespace {

TEST(ServerMetricsTest, PromtoolAcceptsTheExpositionAndItCountsWhatHappened) {
  RunningServer server({"--metrics-listen", "127.0.0.1:9464"});
  std::string envelope = sealedPayload(e2e::kPayload);
  exchange(loginRequest(envelope));
  exchange(loginRequest(envelope));
  exchange(loginRequest(writeEnvelope(Envelope{"%%%%", nonceText(unixNanosNow())})));
  exchange("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = e2e::httpGet(9464, "/metrics");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << reply;
  std::string exposition = replyBody(reply);
  e2e::Process versionRun(e2e::kServerPath, e2e::environment({}), {"--version"});
  std::string version = versionRun.finish(seconds(10)).out;  // "device_login_server 0.1.0\n"
  version = version.substr(version.find(' ') + 1);
  version.pop_back();
  for (const std::string& line : std::vector<std::string>{
           "device_login_server_logins_total{outcome=\"ok\"} 1",
           "device_login_server_logins_total{outcome=\"refused\"} 2",
           "device_login_server_refusals_total{reason=\"replay\"} 1",
           "device_login_server_refusals_total{reason=\"envelope\"} 1",
           "device_login_server_refusals_total{reason=\"not_found\"} 1",
           "device_login_server_request_duration_seconds_count 4",
           "device_login_server_request_duration_seconds_bucket{le=\"+Inf\"} 4",
           "device_login_server_requests_in_flight 0", "device_login_server_replay_guard_nonces 1",
           "device_login_server_build_info{version=\"" + version + "\"} 1"}) {
    EXPECT_NE(exposition.find("\n" + line + "\n"), std::string::npos) << line << "\n" << exposition;
  }
  TempFile file(exposition);
  e2e::Process promtool("/usr/bin/sh", e2e::environment({}),
                        {"-c", "promtool check metrics < " + file.path()});
  e2e::RunResult checked = promtool.finish(seconds(30));
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
  EXPECT_TRUE(e2e::httpGet(9464, "/other").starts_with("HTTP/1.1 404 Not Found\r\n"));
  // Three buckets a decade from 10 µs to 10 s, as Prometheus writes their bounds.
  std::string bounds;
  for (std::size_t at = exposition.find("_request_duration_seconds_bucket{le=\"");
       at != std::string::npos;
       at = exposition.find("_request_duration_seconds_bucket{le=\"", at + 1)) {
    std::size_t start = exposition.find('"', at) + 1;
    bounds += exposition.substr(start, exposition.find('"', start) - start) + " ";
  }
  EXPECT_EQ(bounds,
            "1e-05 2.5e-05 5e-05 0.0001 0.00025 0.0005 0.001 0.0025 0.005 0.01 0.025 0.05 0.1 "
            "0.25 0.5 1 2.5 5 10 +Inf ");
  EXPECT_TRUE(server.stop().err.starts_with(
      "device_login_server: listening on http://127.0.0.1:8080 (metrics on "
      "http://127.0.0.1:9464/metrics)\n"));
}

}  // namespace

namespace {

// A real Prometheus (Debian's package) scrapes the metrics listener once a second; its HTTP
// API must then report the logins the server counted.
TEST(ServerMetricsTest, PrometheusScrapesTheServer) {
  RunningServer server({"--metrics-listen", "127.0.0.1:9464"});
  for (int i = 0; i < 3; ++i) exchange(loginRequest(sealedPayload(e2e::kPayload)));
  tls_peers::ScratchFolder folder;
  tls_peers::writeText(folder.file("prometheus.yml"),
                       "global:\n  scrape_interval: 1s\n"
                       "scrape_configs:\n  - job_name: device_login_server\n"
                       "    static_configs:\n      - targets: ['127.0.0.1:9464']\n");
  e2e::Process prometheus(
      "/usr/bin/prometheus", e2e::environment({}),
      {"--config.file=" + folder.file("prometheus.yml"),
       "--storage.tsdb.path=" + folder.file("data"), "--web.listen-address=127.0.0.1:9090"});
  const std::string query =
      "/api/v1/query?query=device_login_server_logins_total%7Boutcome%3D%22ok%22%7D";
  std::string answer;
  for (int i = 0; i < 300 && answer.find(R"(,"3"]}]})") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    answer = replyBody(e2e::httpGet(9090, query));
  }
  EXPECT_NE(answer.find(R"("job":"device_login_server")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"(,"3"]}]})"), std::string::npos) << answer;
  prometheus.sendSignal(SIGTERM);
  prometheus.finish(seconds(30));
}

}  // namespace
