// A load run watched from outside: a real Prometheus (Debian's package) scrapes the stand-in
// server and a running `device_login load`, and what it computes must agree with what the run
// reports; the server stopped with SIGTERM in the middle of a run answers every request that
// reached it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_get.h"
#include "tests/support/json_number.h"
#include "tests/support/run_client.h"
#include "tests/support/temp_file.h"
#include "tests/support/tls_peers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

// The body of a GET of `path` on 127.0.0.1:`port`; empty when nothing answered.
std::string fetchBody(std::uint16_t port, const std::string& path) {
  std::string reply = e2e::httpGet(port, path);
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

using json_number::jsonNumber;

// The value of the one sample a Prometheus instant query returned, or -1.
double queryValue(const std::string& query) {
  std::string encoded;
  for (char c : query) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  std::string answer = fetchBody(9090, "/api/v1/query?query=" + encoded);
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[t,"v"]}]}}
  std::size_t at = answer.find("\"value\":[");
  if (at == std::string::npos) return -1;
  at = answer.find(",\"", at);
  if (at == std::string::npos) return -1;
  return std::strtod(answer.c_str() + at + 2, nullptr);
}

// The value of the sample `name` (with its labels) in an exposition, or -1.
double sampleValue(const std::string& exposition, const std::string& name) {
  std::size_t at = exposition.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(exposition.c_str() + at + name.size() + 2, nullptr);
}

bool promtoolAccepts(const std::string& exposition, std::string& output) {
  TempFile file(exposition);
  e2e::Process promtool("/usr/bin/sh", e2e::environment({}),
                        {"-c", "promtool check metrics < " + file.path()});
  e2e::RunResult checked = promtool.finish(seconds(30));
  output = checked.out + checked.err;
  return checked.exited && checked.exitStatus == 0;
}

TEST(LoadObservabilityTest, PrometheusSeesTheRateTheRunReports) {
  tls_peers::ScratchFolder folder;
  e2e::Process server(
      e2e::kServerPath, e2e::clientEnvironment(),
      {"--metrics-listen", "127.0.0.1:9464", "--log-file", folder.file("access.log")});
  for (int i = 0; i < 500 && !e2e::clientPortOpen(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  tls_peers::writeText(folder.file("prometheus.yml"),
                       "global:\n  scrape_interval: 1s\n"
                       "scrape_configs:\n  - job_name: device_login\n"
                       "    static_configs:\n"
                       "      - targets: ['127.0.0.1:9464', '127.0.0.1:9465']\n");
  e2e::Process prometheus(
      "/usr/bin/prometheus", e2e::environment({}),
      {"--config.file=" + folder.file("prometheus.yml"),
       "--storage.tsdb.path=" + folder.file("data"), "--web.listen-address=127.0.0.1:9090"});
  for (int i = 0; i < 300 && fetchBody(9090, "/-/ready").empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }

  Clock::time_point start = Clock::now();
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    {"load", "--rate", "200", "--duration", "20", "--connections", "8", "--json",
                     "--metrics-listen", "127.0.0.1:9465"});
  // Both expositions while the run goes on, and the rates over ten seconds in the middle of it.
  std::this_thread::sleep_for(seconds(3));
  std::string loadExposition = fetchBody(9465, "/metrics");
  std::string serverExposition = fetchBody(9464, "/metrics");
  std::this_thread::sleep_until(start + seconds(15));
  double loadRate = queryValue("sum(rate(device_login_load_requests_total[10s]))");
  double serverRate = queryValue("sum(rate(device_login_server_logins_total[10s]))");
  e2e::RunResult run = load.finish(seconds(60));
  ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.out << run.err;

  double reported = jsonNumber(run.out, "rate");
  ASSERT_GT(reported, 0) << run.out;
  EXPECT_NEAR(loadRate, reported, reported * 0.1) << "Prometheus on the generator";
  EXPECT_NEAR(serverRate, reported, reported * 0.1) << "Prometheus on the server";

  std::string output;
  EXPECT_NE(loadExposition.find("\ndevice_login_load_target_rate 200\n"), std::string::npos)
      << loadExposition;
  EXPECT_TRUE(promtoolAccepts(loadExposition, output)) << output << loadExposition;
  // Every request that ended is in the histogram, and on loopback at this rate in the
  // buckets below ten seconds: latencies are counted in seconds, not in microseconds.
  double ended = 0;
  for (const char* outcome : {"ok", "refused", "http_error", "bad_reply", "deadline", "connect",
                              "tls", "protocol", "reset", "too_large", "other"}) {
    ended += sampleValue(loadExposition, "device_login_load_requests_total{outcome=\"" +
                                             std::string(outcome) + "\"}");
  }
  EXPECT_GT(ended, 0) << loadExposition;
  EXPECT_EQ(sampleValue(loadExposition, "device_login_load_request_duration_seconds_count"), ended);
  EXPECT_EQ(
      sampleValue(loadExposition, "device_login_load_request_duration_seconds_bucket{le=\"10\"}"),
      ended)
      << loadExposition;
  EXPECT_TRUE(promtoolAccepts(serverExposition, output)) << output << serverExposition;

  prometheus.sendSignal(SIGTERM);
  prometheus.finish(seconds(30));
  server.sendSignal(SIGTERM);
  e2e::RunResult stopped = server.finish(seconds(60));
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
}

// SIGTERM in the middle of a run: the server stops accepting, answers what it has and ends
// with status 0 within its drain time. The run sees connect failures from then on, and no
// request that the server had taken ends without its answer: every token in the server's
// log reached the client, and the log has no request left unanswered.
TEST(LoadObservabilityTest, TheServerStoppedMidRunAnswersWhatItTook) {
  tls_peers::ScratchFolder folder;
  e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(),
                      {"--drain", "3", "--log-file", folder.file("access.log")});
  for (int i = 0; i < 500 && !e2e::clientPortOpen(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  e2e::Process load(kDeviceLogin, e2e::clientEnvironment(),
                    {"load", "--rate", "500", "--duration", "6", "--connections", "16", "--json",
                     "--timeout", "2"});
  std::this_thread::sleep_for(seconds(3));
  Clock::time_point signalled = Clock::now();
  server.sendSignal(SIGTERM);
  e2e::RunResult stopped = server.finish(seconds(60));
  double stopSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  EXPECT_TRUE(stopped.exited && stopped.exitStatus == 0) << stopped.signal << stopped.err;
  EXPECT_LT(stopSeconds, 3.5);

  e2e::RunResult run = load.finish(seconds(60));
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_GT(jsonNumber(run.out, "ok"), 1000) << run.out;
  EXPECT_GT(jsonNumber(run.out, "connect"), 0) << run.out;
  for (const char* lost : {"deadline", "bad_reply", "http_error", "other"}) {
    EXPECT_EQ(jsonNumber(run.out, lost), 0) << lost << "\n" << run.out;
  }
  // A client whose connection the kernel completes between the server's last accept and
  // the close of its listener is reset without the server having seen it: a moment of
  // microseconds, which one of the run's reconnections may hit.
  EXPECT_LE(jsonNumber(run.out, "protocol"), 1) << run.out;

  std::ifstream log(folder.file("access.log"));
  double tokens = 0;
  std::string unanswered;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" POST /v1/auth/login/device HTTP/1.1 200 ") != std::string::npos) ++tokens;
    if (line.find("no answer") != std::string::npos) unanswered += line + "\n";
  }
  EXPECT_EQ(tokens, jsonNumber(run.out, "ok")) << run.out;
  EXPECT_EQ(unanswered, "");
}

}  // namespace
