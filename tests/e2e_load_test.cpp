// device_login load and merge, the real binary against scripted servers and the stand-in
// server on the test's own loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_client.h"
#include "scripted_server.h"
#include "scripts/envelope_cipher.h"
#include "sys/file_descriptor.h"
#include "temp_file.h"
#include "tests/tls_peers.h"
#include "text/json_reader.h"

namespace {

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

e2e::RunResult runLoad(const std::vector<std::string>& args,
                       std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::vector<std::string> all = {"load"};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::Process(kDeviceLogin, e2e::clientEnvironment(), all).finish(bound);
}

// Waits up to ten seconds until something accepts connections on 127.0.0.1:`port`.
bool waitForListener(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A keep-alive reply: no Connection header, a Content-Length body.
std::string keptReply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

scripted::Step kept(std::string bytes) {
  scripted::Step step = scripted::reply(std::move(bytes));
  step.keepOpen = true;
  return step;
}

std::string sealedLoginReply() {
  Result<Sealed> sealed =
      aesEncryptWithNonce(R"({"token":"t-1"})", e2e::kTestSecret, "18a2b3c4d5e6f708");
  return R"({"code":200,"message":"ok","data":)" +
         writeEnvelope(Envelope{sealed.value.data, sealed.value.nonce}) + "}";
}

// The summary's "outcomes" object and request count.
struct Summary {
  std::int64_t requests = -1;
  std::string_view outcomes;
  std::string_view refusedByCode;
  std::string_view httpErrorByStatus;
};

Summary readSummary(const std::string& json) {
  Summary summary;
  EXPECT_FALSE(json::readRecord(json, {{"requests", &summary.requests},
                                       {"outcomes", &summary.outcomes},
                                       {"refused_by_code", &summary.refusedByCode},
                                       {"http_error_by_status", &summary.httpErrorByStatus}}))
      << json;
  return summary;
}

std::string outcomesWith(const std::string& name, int count) {
  std::string out = "{";
  for (const char* each : {"ok", "refused", "http_error", "bad_reply", "deadline", "connect", "tls",
                           "protocol", "too_large", "other"}) {
    if (out.size() > 1) out += ',';
    out += "\"" + std::string(each) + "\":" + std::to_string(each == name ? count : 0);
  }
  return out + "}";
}

TEST(Load, PersistentConnectionFreshSealEveryRequest) {
  std::vector<scripted::Step> steps;
  for (int i = 0; i < 20; ++i) steps.push_back(kept(keptReply(200, sealedLoginReply())));
  scripted::Server server(std::move(steps), e2e::kClientPort);
  e2e::RunResult run = runLoad({"--requests", "20", "--connections", "1", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  Summary summary = readSummary(run.out);
  EXPECT_EQ(summary.requests, 20);
  EXPECT_EQ(summary.outcomes, outcomesWith("ok", 20));
  EXPECT_EQ(server.connections(), 1u);

  // Every request is the login request, each with a nonce of its own.
  std::set<std::string> nonces;
  for (const std::string& raw : server.requests()) {
    scripted::ParsedRequest request = scripted::parseRequest(raw);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/auth/login/device");
    EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.values("Login-Type"), std::vector<std::string>{"device"});
    EXPECT_EQ(request.values("X-App-Id"), std::vector<std::string>{"test-script"});
    EXPECT_EQ(request.values("Content-Length"), std::vector<std::string>{"125"});
    Result<Envelope> envelope = readEnvelope(request.body);
    ASSERT_TRUE(envelope.ok()) << request.body;
    Result<std::string> payload =
        aesDecrypt(envelope.value.Data, e2e::kTestSecret, envelope.value.Time);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload.value, R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})");
    nonces.insert(envelope.value.Time);
  }
  EXPECT_EQ(nonces.size(), 20u);
}

TEST(Load, ReconnectsWhenTheServerCloses) {
  // Each reply says "Connection: close": every request needs a new connection.
  std::vector<scripted::Step> steps;
  for (int i = 0; i < 3; ++i) {
    steps.push_back(scripted::reply(scripted::httpReply(200, "OK", sealedLoginReply())));
  }
  scripted::Server server(std::move(steps), e2e::kClientPort);
  e2e::RunResult run = runLoad({"--requests", "3", "--connections", "1", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readSummary(run.out).outcomes, outcomesWith("ok", 3));
  EXPECT_EQ(server.connections(), 3u);
}

TEST(Load, IdleConnectionClosedByTheServerIsRetriedOnce) {
  // The first reply keeps the connection, then the server closes it unannounced: the second
  // request meets a closed connection and goes out again on a new one.
  std::vector<scripted::Step> steps = {
      kept(keptReply(200, sealedLoginReply())), scripted::closeEarly(),
      scripted::reply(scripted::httpReply(200, "OK", sealedLoginReply()))};
  scripted::Server server(std::move(steps), e2e::kClientPort);
  e2e::RunResult run = runLoad({"--requests", "2", "--connections", "1", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(readSummary(run.out).outcomes, outcomesWith("ok", 2));
}

struct OutcomeCase {
  const char* name;
  scripted::Step step;
  const char* outcome;
  const char* detail;  // refused_by_code or http_error_by_status
};

TEST(Load, EachReplyInItsClass) {
  const std::string unsealed = R"({"code":200,"message":"ok","data":{"time":1,"token":"u-1"}})";
  const OutcomeCase cases[] = {
      {"sealed", scripted::reply(scripted::httpReply(200, "OK", sealedLoginReply())), "ok", "{}"},
      {"unsealed", scripted::reply(scripted::httpReply(200, "OK", unsealed)), "ok", "{}"},
      {"refused",
       scripted::reply(scripted::httpReply(401, "Unauthorized", R"({"code":401,"message":"bad"})")),
       "refused", R"({"401":1})"},
      {"error page", scripted::reply(scripted::httpReply(502, "Bad Gateway", "<html>down</html>")),
       "http_error", R"({"502":1})"},
      {"not JSON", scripted::reply(scripted::httpReply(200, "OK", "hello")), "bad_reply", "{}"},
      {"wrong seal",
       scripted::reply(
           scripted::httpReply(200, "OK", R"({"code":200,"data":{"data":"","time":"1"}})")),
       "bad_reply", "{}"},
      {"closed", scripted::closeEarly(), "protocol", "{}"},
      {"garbage", scripted::reply("SMTP ready\r\n\r\n"), "protocol", "{}"},
      {"silent", scripted::silent(), "deadline", "{}"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::Server server({c.step}, e2e::kClientPort);
    e2e::RunResult run =
        runLoad({"--requests", "1", "--connections", "1", "--timeout", "0.5", "--json"});
    // Not one request ended ok: status 1.
    ASSERT_EQ(run.exitStatus, std::string_view(c.outcome) == "ok" ? 0 : 1) << run.err;
    Summary summary = readSummary(run.out);
    EXPECT_EQ(summary.requests, 1);
    EXPECT_EQ(summary.outcomes, outcomesWith(c.outcome, 1));
    std::string_view detail = std::string_view(c.outcome) == "refused" ? summary.refusedByCode
                                                                       : summary.httpErrorByStatus;
    EXPECT_EQ(detail, c.detail);
  }
}

TEST(Load, NoServerIsAConnectFailure) {
  e2e::RunResult run = runLoad({"--requests", "3", "--connections", "1"});
  ASSERT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.err,
            "device_login load: no connection to the server (connect 127.0.0.1:8080: connection "
            "refused): is it there?\n");
  EXPECT_NE(run.out.find("\noutcomes   ok 0, connect 3\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nfirst error  connect 127.0.0.1:8080: connection refused\n"),
            std::string::npos)
      << run.out;
}

TEST(Load, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--url", "ftp://x"},
       "device_login load: --url: invalid URL \"ftp://x/v1/auth/login/device\": unsupported "
       "protocol scheme \"ftp\"\n"},
      {{"--rate", "0"}, "device_login load: --rate: must be > 0, got '0'\n"},
      {{"--duration", "1e400"}, "device_login load: --duration: must be > 0, got '1e400'\n"},
      {{"--connections", "0"}, "device_login load: --connections: must be 1 to 100000, got '0'\n"},
      {{"--threads", "300"}, "device_login load: --threads: must be 1 to 256, got '300'\n"},
      {{"--requests", "-1"},
       "device_login load: --requests: must be 1 to 1099511627776, got '-1'\n"},
  };
  for (const Case& c : cases) {
    e2e::RunResult run = runLoad(c.args);
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  e2e::RunResult both = runLoad({"--requests", "5", "--duration", "1"});
  EXPECT_EQ(both.exitStatus, 64);
}

// Several load processes at once against the stand-in server, each a segment of one run
// writing its log; merge sums them, and a merged single log reports what its run reported.
TEST(Load, MergeOfSeveralProcesses) {
  e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(), {"--port", "8080"});
  ASSERT_TRUE(waitForListener(e2e::kClientPort));
  TempFile logs[3] = {TempFile(""), TempFile(""), TempFile("")};
  std::vector<std::unique_ptr<e2e::Process>> runs;
  for (int k = 0; k < 3; ++k) {
    runs.push_back(std::make_unique<e2e::Process>(
        kDeviceLogin, e2e::clientEnvironment(),
        std::vector<std::string>{"load", "--rate", "120", "--requests", "180", "--segment",
                                 std::to_string(k) + "/3", "--run-id", "several", "--connections",
                                 "2", "--json", "--hdr-log", logs[k].path()}));
  }
  std::vector<std::string> outs;
  for (auto& run : runs) {
    e2e::RunResult result = run->finish(std::chrono::seconds(60));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(readSummary(result.out).outcomes, outcomesWith("ok", 60));
    outs.push_back(result.out);
  }
  e2e::RunResult merged =
      e2e::Process(kDeviceLogin, e2e::clientEnvironment(),
                   {"merge", logs[0].path(), logs[1].path(), logs[2].path(), "--json"})
          .finish(std::chrono::seconds(30));
  ASSERT_EQ(merged.exitStatus, 0) << merged.err;
  Summary summary = readSummary(merged.out);
  EXPECT_EQ(summary.requests, 180);
  EXPECT_EQ(summary.outcomes, outcomesWith("ok", 180));

  // One log merged alone gives its run's figures (the duration aside: the log knows whole
  // intervals only).
  e2e::RunResult single = e2e::Process(kDeviceLogin, e2e::clientEnvironment(),
                                       {"merge", logs[0].path(), "--json", "--allow-partial"})
                              .finish(std::chrono::seconds(30));
  std::string_view runLatency;
  std::string_view mergedLatency;
  EXPECT_FALSE(json::readRecord(outs[0], {{"latency_ms", &runLatency}}));
  EXPECT_FALSE(json::readRecord(single.out, {{"latency_ms", &mergedLatency}}));
  EXPECT_EQ(mergedLatency, runLatency);
}

// The page, opened in Debian's chromium (headless, in this test's network namespace, so
// with no network at all), holds both plots and the outcome table.
TEST(Load, HtmlPageInAHeadlessBrowser) {
  std::vector<scripted::Step> steps;
  for (int i = 0; i < 8; ++i) steps.push_back(kept(keptReply(200, sealedLoginReply())));
  for (int i = 0; i < 2; ++i)
    steps.push_back(kept(keptReply(403, R"({"code":403,"message":"no"})")));
  scripted::Server server(std::move(steps), e2e::kClientPort);
  // The browser's profile and the page (named .html, so that it is read as HTML) share a
  // fresh folder.
  char profile[] = "/tmp/device_login_chromium_XXXXXX";
  ASSERT_NE(::mkdtemp(profile), nullptr);
  const std::string page = std::string(profile) + "/report.html";
  e2e::RunResult run = runLoad({"--requests", "10", "--connections", "1", "--html", page});
  ASSERT_EQ(run.exitStatus, 0) << run.err;

  // Nothing in the page could fetch anything.
  std::ifstream file(page);
  std::string html((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const char* fetching : {"src=", "href=", "url(", "<script", "<link", "@import"}) {
    EXPECT_EQ(html.find(fetching), std::string::npos) << fetching;
  }

  e2e::RunResult browser =
      e2e::Process(
          "/usr/bin/chromium",
          e2e::environment({"PATH=/usr/bin:/bin", std::string("HOME=") + profile}),
          {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run",
           std::string("--user-data-dir=") + profile, "--dump-dom", "file://" + page})
          .finish(std::chrono::minutes(3));
  std::filesystem::remove_all(profile);
  ASSERT_EQ(browser.exitStatus, 0) << browser.err;
  const std::string& dom = browser.out;
  auto count = [&dom](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = dom.find(what); at != std::string::npos; at = dom.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<svg id=\"latency-by-percentile\""), 1u);
  EXPECT_EQ(count("<polyline id=\"latency-curve\""), 1u);
  EXPECT_EQ(count("<svg id=\"requests-per-second\""), 1u);
  EXPECT_GE(count("<rect class=\"ok\""), 1u);
  EXPECT_GE(count("<rect class=\"failed\""), 1u);
  EXPECT_EQ(count("<table id=\"outcomes\">"), 1u);
  EXPECT_EQ(count("<tr class=\"ok\"><td>ok</td><td>8</td></tr>"), 1u);
  EXPECT_EQ(count("<tr class=\"refused\"><td>refused</td><td>2</td></tr>"), 1u);
  EXPECT_EQ(count("<tr><td>refused, code 403</td><td>2</td></tr>"), 1u);
  // The percentile axis reaches 90 %; the curve has a point per percentile step.
  EXPECT_EQ(count(">90%</text>"), 1u);
  std::size_t points = dom.find("points=\"");
  ASSERT_NE(points, std::string::npos);
  std::string list = dom.substr(points + 8, dom.find('"', points + 8) - points - 8);
  EXPECT_GE(std::count(list.begin(), list.end(), ','), 10);
}

TEST(Merge, Errors) {
  TempFile bad("#[StartTime: 1000 (seconds since epoch)]\n0.000,1.000,2.000,HISTF*\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"merge", "/nonexistent.hlog"},
       "device_login merge: /nonexistent.hlog: No such file or directory\n"},
      {{"merge", bad.path()},
       "device_login merge: " + bad.path() + ": line 2: illegal base64 data at input byte 5\n"},
  };
  for (const Case& c : cases) {
    e2e::RunResult run = e2e::Process(kDeviceLogin, e2e::clientEnvironment(), c.args)
                             .finish(std::chrono::seconds(30));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace

namespace {

// https through nginx (certificates made at test time) in front of the stand-in server.
TEST(Load, HttpsThroughNginx) {
  tls_peers::ScratchFolder folder;
  tls_peers::Certificates certificates(folder);
  e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(), {"--port", "8080"});
  ASSERT_TRUE(tls_peers::awaitListener(8080, std::chrono::seconds(10)));
  tls_peers::Nginx nginx(folder, certificates.key(),
                         {tls_peers::Site{8443, certificates.certificate("good")},
                          tls_peers::Site{8444, certificates.certificate("untrusted")}});

  e2e::RunResult good = runLoad({"--url", "https://localhost:8443", "--cacert", certificates.ca(),
                                 "--requests", "40", "--connections", "2", "--json"});
  ASSERT_EQ(good.exitStatus, 0) << good.err;
  EXPECT_EQ(readSummary(good.out).outcomes, outcomesWith("ok", 40));

  e2e::RunResult untrusted = runLoad({"--url", "https://127.0.0.1:8444", "--cacert",
                                      certificates.ca(), "--requests", "2", "--connections", "1"});
  ASSERT_EQ(untrusted.exitStatus, 1) << untrusted.err;
  EXPECT_NE(untrusted.out.find("\noutcomes   ok 0, tls 2\nfirst error  tls: certificate signed by "
                               "unknown authority"),
            std::string::npos)
      << untrusted.out;
}

}  // namespace
