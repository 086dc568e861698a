// device_login load over HTTP/2 through nghttpx in front of the stand-in server: many
// streams on one connection, each request sealed afresh (the server's replay guard refuses a
// nonce seen before, so "every request ok" shows that no two were alike), the protocol named
// in the summary, and a stall of the server that shows in the 99th percentile while the
// median stays that of a healthy server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/arrival_bursts.h"
#include "tests/support/h2_frames.h"
#include "tests/support/h2_stream_server.h"
#include "tests/support/json_number.h"
#include "tests/support/run_client.h"
#include "tests/support/tls_peers.h"

namespace {

using namespace std::chrono_literals;

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

constexpr std::uint16_t kNghttpxTls = 8543;
constexpr std::uint16_t kNghttpxPlain = 8580;

using json_number::jsonNumber;

class LoadHttp2Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls_peers::awaitListener(8080, std::chrono::seconds(10))); }

  std::vector<std::string> loadArgs(const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> args = {"load",  "--url", url, "--cacert", certificates_.ca(),
                                     "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  tls_peers::ScratchFolder folder_;
  tls_peers::Certificates certificates_{folder_};
  // The access log goes to a file: a pipe nobody reads would stop the server once full.
  std::string accessLog_ = folder_.file("access.log");
  e2e::Process server_{e2e::kServerPath, e2e::clientEnvironment(), {"--log-file", accessLog_}};
  tls_peers::Nghttpx nghttpx_{folder_, certificates_.key(), certificates_.certificate("good"),
                              kNghttpxTls, kNghttpxPlain};
};

struct ProtocolCase {
  std::string name;
  std::string url;
  std::vector<std::string> flags;
  std::string protocol;  // what the summary names
};

class LoadHttp2Protocol : public LoadHttp2Test,
                          public ::testing::WithParamInterface<ProtocolCase> {};

// 1000 requests at 1000 per second on one connection, up to 100 streams at once: every one
// a token, so every nonce was new to the server.
TEST_P(LoadHttp2Protocol, EveryRequestOkOnOneConnection) {
  const ProtocolCase& c = GetParam();
  std::vector<std::string> extra = {"--connections", "1",    "--streams",  "100",
                                    "--rate",        "1000", "--requests", "1000"};
  extra.insert(extra.end(), c.flags.begin(), c.flags.end());
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(), loadArgs(c.url, extra));
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(jsonNumber(run.out, "requests"), 1000) << run.out;
  EXPECT_EQ(jsonNumber(run.out, "ok"), 1000) << run.out;
  EXPECT_NE(run.out.find("\"protocol\":\"" + c.protocol + "\""), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, LoadHttp2Protocol,
    ::testing::Values(
        ProtocolCase{"h2_by_alpn", "https://localhost:8543", {}, "HTTP/2"},
        ProtocolCase{"h2_required", "https://localhost:8543", {"--http2"}, "HTTP/2"},
        ProtocolCase{"h2c", "http://127.0.0.1:8580", {"--http2-prior-knowledge"}, "HTTP/2"},
        ProtocolCase{"http1_forced", "https://localhost:8543", {"--http1.1"}, "HTTP/1.1"}),
    [](const auto& info) { return info.param.name; });

// The server stops for a second in the middle of a run at 500 per second: the requests due
// meanwhile wait, on their streams or for one, and their latency counts from when they were
// due, so the 99th percentile shows the stall; the median is that of the other requests.
TEST_F(LoadHttp2Test, AStallOfTheServerShowsInTheP99) {
  e2e::Process load(
      kDeviceLogin, e2e::clientEnvironment(),
      loadArgs("http://127.0.0.1:8580", {"--http2-prior-knowledge", "--connections", "1",
                                         "--streams", "100", "--rate", "500", "--duration", "3"}));
  std::this_thread::sleep_for(1s);
  server_.sendSignal(SIGSTOP);
  std::this_thread::sleep_for(1s);
  server_.sendSignal(SIGCONT);
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(jsonNumber(run.out, "ok"), jsonNumber(run.out, "requests")) << run.out;
  EXPECT_GE(jsonNumber(run.out, "p99"), 800) << run.out;
  EXPECT_LT(jsonNumber(run.out, "p50"), 5) << run.out;
}

// --batch-window over HTTP/2: each window's requests go out together on the one connection,
// as many streams at once, and reach the server (through nghttpx) in one burst per window.
TEST_F(LoadHttp2Test, ABatchWindowSendsEachWindowsStreamsTogether) {
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    loadArgs("http://127.0.0.1:8580",
                             {"--http2-prior-knowledge", "--connections", "1", "--streams", "100",
                              "--rate", "50", "--duration", "3", "--batch-window", "1"}));
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(jsonNumber(run.out, "ok"), 150) << run.out;
  EXPECT_EQ(jsonNumber(run.out, "batch_window_s"), 1) << run.out;
  EXPECT_GT(jsonNumber(run.out, "p50"), 0) << run.out;    // counted from the send, not before
  EXPECT_LT(jsonNumber(run.out, "max"), 800) << run.out;  // not held to the window's end
  server_.sendSignal(SIGTERM);
  server_.finish(10s);
  EXPECT_EQ(arrivals::burstSizes(accessLog_, 0.5), (std::vector<std::size_t>{50, 50, 50}));
}

// Closed loop: each stream's next request as soon as its reply is in. The summary and the
// page name the protocol.
TEST_F(LoadHttp2Test, ClosedLoopOnTwoConnectionsNamesTheProtocol) {
  std::string page = folder_.file("run.html");
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    {"load", "--url", "https://localhost:8543", "--cacert", certificates_.ca(),
                     "--connections", "2", "--streams", "10", "--requests", "500", "--html", page});
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("requests   500 in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nprotocol   HTTP/2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\noutcomes   ok 500\n"), std::string::npos) << run.out;
  std::ifstream file(page);
  std::string html((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("protocol   HTTP/2"), std::string::npos);
  EXPECT_NE(html.find("streams=10"), std::string::npos);
}

// A server that resets every stream: each request ends as reset, in the summary, the JSON
// and the line that says why nothing was ok.
TEST(LoadHttp2Reset, EveryStreamResetIsCountedAndExplained) {
  h2script::StreamServer server({}, [](h2script::Connection& connection) {
    std::string out;
    for (std::uint32_t id : connection.waiting) out += h2frames::rstStream(id, 11);
    connection.waiting.clear();
    return h2script::Answer{out};
  });
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    {"load", "--url", "http://127.0.0.1:" + std::to_string(server.port()),
                     "--http2-prior-knowledge", "--rate", "100", "--requests", "10", "--json"});
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(jsonNumber(run.out, "reset"), 10) << run.out;
  EXPECT_EQ(run.err,
            "device_login load: the server reset the requests' streams (stream 1 reset by the "
            "server: ENHANCE_YOUR_CALM): does it log why (a proxy's limits, an upstream that "
            "failed)?\n");
}

// h2c to a server that speaks HTTP/1.1 only (the stand-in server without nghttpx): every
// request fails as protocol, and the line that says why names the option to leave out.
TEST_F(LoadHttp2Test, PriorKnowledgeToAnHttp11ServerSaysItDoesNotSpeakHttp2) {
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    loadArgs("http://127.0.0.1:8080",
                             {"--http2-prior-knowledge", "--rate", "50", "--requests", "5"}));
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(jsonNumber(run.out, "protocol"), 5) << run.out;
  EXPECT_EQ(run.err,
            "device_login load: the server does not speak HTTP/2 (the server answered "
            "\"HTTP/1.1 505 HTTP Version Not Supported\": it does not speak HTTP/2 on this "
            "connection): leave out --http2-prior-knowledge or --http2 to speak HTTP/1.1\n");
}

TEST_F(LoadHttp2Test, NoServerCountsConnectFailures) {
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    loadArgs("http://127.0.0.1:8581", {"--http2-prior-knowledge", "--rate", "50",
                                                       "--requests", "20", "--connections", "2"}));
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(jsonNumber(run.out, "connect"), 20) << run.out;
  EXPECT_NE(run.err.find("connect 127.0.0.1:8581: connection refused"), std::string::npos)
      << run.err;
}

// h2c cannot go through a proxy: a proxy forwards plain http requests one by one.
TEST_F(LoadHttp2Test, PriorKnowledgeThroughAProxyIsRefused) {
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    loadArgs("http://device.example:8580",
                             {"--http2-prior-knowledge", "--proxy", "http://127.0.0.1:3128",
                              "--resolve", "device.example:8580:127.0.0.1", "--requests", "1"}));
  e2e::RunResult run = load.finish(30s);
  EXPECT_EQ(run.exitStatus, 64);
  EXPECT_EQ(run.err,
            "device_login load: --http2-prior-knowledge: HTTP/2 with prior knowledge cannot go "
            "through an HTTP proxy (--noproxy, or an https URL)\n");
}

}  // namespace
