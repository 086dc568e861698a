// One load run across several generators, and runs whose rate ramps: the real binaries
// against the stand-in server on the test's own loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sys/file_descriptor.h"
#include "tests/support/arrival_bursts.h"
#include "tests/support/json_number.h"
#include "tests/support/load_log_counts.h"
#include "tests/support/run_client.h"
#include "tests/support/temp_file.h"
#include "tests/support/tls_peers.h"
#include "text/json_reader.h"

namespace {

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

using load_log::countsPerSecond;
using load_log::readText;

e2e::RunResult run(const std::vector<std::string>& args) {
  return e2e::Process(kDeviceLogin, e2e::clientEnvironment(), args)
      .finish(std::chrono::seconds(60));
}

std::int64_t readRequests(const std::string& json) {
  std::int64_t requests = -1;
  EXPECT_FALSE(json::readRecord(json, {{"requests", &requests}})) << json;
  return requests;
}

// The rate ramps 0 -> 200 over 2 s, stays 2 s, falls to 0 over 2 s: 50, 150, 200, 200, 150
// and 50 requests in its six seconds, 800 in all.
TEST(LoadRun, StagesFollowTheRamp) {
  // The access log is not read: it would fill its pipe and stall the server.
  e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(),
                      {"--port", "8080", "--log-file", "/dev/null"});
  ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, std::chrono::seconds(10)));
  TempFile log("");
  e2e::RunResult ramp = run({"load", "--stages", "2s:200,2s:200,2s:0", "--connections", "4",
                             "--json", "--hdr-log", log.path()});
  ASSERT_EQ(ramp.exitStatus, 0) << ramp.err;
  EXPECT_EQ(readRequests(ramp.out), 800);
  std::map<int, long> counts = countsPerSecond({log.path()});
  const long expected[] = {50, 150, 200, 200, 150, 50};
  for (int second = 0; second < 6; ++second) {
    // A request due just before a second's end may end in the next one.
    EXPECT_NEAR(counts[second], expected[second], 10.0 + static_cast<double>(expected[second]) / 10)
        << second;
  }
  std::string text = readText(log.path());
  EXPECT_NE(text.find("#[Planned duration: 6.000 s]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#[Segment: 0/1]\n"), std::string::npos) << text;
}

using json_number::jsonNumber;

// --batch-window: the requests due within each window reach the server together as it opens,
// and the next burst follows a window later. Each request counts its latency from its send,
// not from its later due time, and the run lasts until its last request was due, so the rate
// it reports is the schedule's. Without the option the requests come one by one, 20 ms apart.
// (The windows are long so that a first burst held up by its connections being made on a
// busy machine still ends well before the next.)
TEST(LoadRun, ABatchWindowSendsEachWindowsRequestsTogether) {
  struct Case {
    std::vector<std::string> window;
    std::vector<std::size_t> bursts;  // requests per burst of arrivals at the server
  };
  const Case cases[] = {
      {{"--batch-window", "1"}, {50, 50, 50}},
      // The grace after the schedule, here the timeout, counts from the last due time.
      {{"--batch-window", "1", "--timeout", "0.5"}, {50, 50, 50}},
      {{}, {150}},
  };
  for (const Case& each : cases) {
    tls_peers::ScratchFolder folder;
    std::string accessLog = folder.file("access.log");
    e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(),
                        {"--port", "8080", "--log-file", accessLog});
    ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, std::chrono::seconds(10)));
    std::vector<std::string> args = {"load", "--rate",        "50", "--duration",
                                     "3",    "--connections", "60", "--json"};
    args.insert(args.end(), each.window.begin(), each.window.end());
    e2e::RunResult load = run(args);
    ASSERT_EQ(load.exitStatus, 0) << load.err;
    server.sendSignal(SIGTERM);
    server.finish(std::chrono::seconds(10));
    EXPECT_EQ(jsonNumber(load.out, "ok"), 150) << load.out;
    EXPECT_EQ(arrivals::burstSizes(accessLog, 0.5), each.bursts) << each.window.size();
    // Counted from its due time, a request sent early would end before it (a latency of 0);
    // sent at the window's end, the first request of each would wait most of it.
    EXPECT_GT(jsonNumber(load.out, "p50"), 0) << load.out;
    EXPECT_LT(jsonNumber(load.out, "max"), 800) << load.out;
    EXPECT_GE(jsonNumber(load.out, "duration_s"), 2.98) << load.out;
    if (each.window.empty()) {
      EXPECT_EQ(load.out.find("batch_window_s"), std::string::npos) << load.out;
    } else {
      EXPECT_EQ(jsonNumber(load.out, "batch_window_s"), std::stod(each.window[1])) << load.out;
    }
  }
}

// Three generators, each a segment of one schedule and all starting at the same instant,
// send together exactly what one process would, evenly spread; merge sees one run.
class ThreeGenerators : public ::testing::Test {
 protected:
  static constexpr int kRate = 300;
  static constexpr int kSeconds = 4;

  void SetUp() override {
    ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, std::chrono::seconds(10)));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    char startAt[32];
    std::snprintf(startAt, sizeof startAt, "%.3f",
                  std::chrono::duration<double>(now).count() + 1.5);
    std::vector<std::unique_ptr<e2e::Process>> runs;
    for (int k = 0; k < 3; ++k) {
      runs.push_back(std::make_unique<e2e::Process>(
          kDeviceLogin, e2e::clientEnvironment(),
          std::vector<std::string>{"load", "--rate", std::to_string(kRate), "--duration",
                                   std::to_string(kSeconds), "--segment", std::to_string(k) + "/3",
                                   "--start-at", startAt, "--connections", "4", "--json",
                                   "--hdr-log", logs_[k].path()}));
    }
    for (auto& each : runs) {
      e2e::RunResult result = each->finish(std::chrono::seconds(60));
      ASSERT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(readRequests(result.out), kRate * kSeconds / 3);
    }
  }

  e2e::Process server_{
      e2e::kServerPath, e2e::clientEnvironment(), {"--port", "8080", "--log-file", "/dev/null"}};
  TempFile logs_[3] = {TempFile(""), TempFile(""), TempFile("")};
};

TEST_F(ThreeGenerators, MergeIsTheOneProcessSchedule) {
  e2e::RunResult merged =
      run({"merge", logs_[0].path(), logs_[1].path(), logs_[2].path(), "--json"});
  ASSERT_EQ(merged.exitStatus, 0) << merged.err;
  EXPECT_EQ(readRequests(merged.out), kRate * kSeconds);
  std::string_view rate;
  EXPECT_FALSE(json::readRecord(merged.out, {{"rate", &rate}}));
  // Over the planned window: 4 s.
  EXPECT_NEAR(std::stod(std::string(rate)), kRate, 1) << merged.out;
  std::map<int, long> counts = countsPerSecond({logs_[0].path(), logs_[1].path(), logs_[2].path()});
  for (int second = 0; second < kSeconds; ++second) {
    EXPECT_NEAR(counts[second], kRate, kRate / 20.0) << second;
  }

  e2e::RunResult table = run({"merge", logs_[0].path(), logs_[1].path(), logs_[2].path()});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  for (const char* segment : {"  segment 0/3  requests 400", "  segment 1/3  requests 400",
                              "  segment 2/3  requests 400"}) {
    EXPECT_NE(table.out.find(segment), std::string::npos) << table.out;
  }
  EXPECT_EQ(table.out.find(" ms late)"), std::string::npos) << table.out;
  // Every log's description names the protocol: the merge names it too.
  EXPECT_NE(table.out.find("\nprotocol   HTTP/1.1\n"), std::string::npos) << table.out;
}

// Logs of runs that batched their sends name the window in their description; the merge
// names it only when every log gives the same one.
TEST_F(ThreeGenerators, MergeNamesTheBatchWindowOnlyWhenEveryLogHasIt) {
  auto withWindow = [](const std::string& path, const std::string& window) {
    std::string text = readText(path);
    std::size_t line = text.find("#[device_login load ");
    std::size_t end = text.find("]\n", line);
    EXPECT_NE(line, std::string::npos);
    return window.empty() ? text : text.insert(end, " batch-window=" + window);
  };
  struct Case {
    std::string windows[3];
    std::string shown;  // "" when the merge must not name one
  };
  const Case cases[] = {
      {{"0.01", "0.01", "0.01"}, "0.01"},
      {{"0.01", "0.01", ""}, ""},
      {{"0.01", "0.02", "0.01"}, ""},
  };
  for (const Case& each : cases) {
    TempFile edited[3] = {TempFile(withWindow(logs_[0].path(), each.windows[0])),
                          TempFile(withWindow(logs_[1].path(), each.windows[1])),
                          TempFile(withWindow(logs_[2].path(), each.windows[2]))};
    e2e::RunResult table = run({"merge", edited[0].path(), edited[1].path(), edited[2].path()});
    ASSERT_EQ(table.exitStatus, 0) << table.err;
    e2e::RunResult json =
        run({"merge", edited[0].path(), edited[1].path(), edited[2].path(), "--json"});
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    if (each.shown.empty()) {
      EXPECT_EQ(table.out.find("\nbatches "), std::string::npos) << table.out;
      EXPECT_EQ(json.out.find("batch_window_s"), std::string::npos) << json.out;
    } else {
      EXPECT_NE(table.out.find("\nbatches    requests due within each " + each.shown +
                               " s went together\n"),
                std::string::npos)
          << table.out;
      EXPECT_EQ(jsonNumber(json.out, "batch_window_s"), std::stod(each.shown)) << json.out;
    }
  }
}

TEST_F(ThreeGenerators, MergeRefusesWhatIsNotOneRun) {
  const std::string& a = logs_[0].path();
  const std::string& b = logs_[1].path();
  const std::string& c = logs_[2].path();
  // Another run: the same log under another id; the same segment, copied.
  std::string other = readText(a);
  std::size_t id = other.find("#[Run id: ");
  ASSERT_NE(id, std::string::npos);
  TempFile otherRun(other.substr(0, id) + "#[Run id: another]" +
                    other.substr(other.find('\n', id)));
  TempFile copy(readText(b));
  std::string split = readText(c);
  std::size_t segment = split.find("#[Segment: 2/3]");
  ASSERT_NE(segment, std::string::npos);
  TempFile otherSplit(split.replace(segment, 15, "#[Segment: 1/2]"));

  struct Case {
    std::vector<std::string> files;
    std::string err;
  };
  std::string runId = readText(a).substr(id + 10);
  runId = runId.substr(0, runId.find(']'));
  const Case cases[] = {
      {{a, b, c, a}, a + " and " + a + " are the same file"},
      {{a, b, copy.path()}, b + " and " + copy.path() + " are both segment 1/3"},
      {{a, b, otherRun.path()},
       a + " and " + otherRun.path() + " are different runs (" + runId + ", another)"},
      {{a, b, otherSplit.path()},
       a + " (segment 0/3) and " + otherSplit.path() + " (segment 1/2) split the run differently"},
      {{a, c},
       "segments missing: 1/3 (given " + a + ", " + c + "); --allow-partial merges them anyway"},
  };
  for (const Case& each : cases) {
    std::vector<std::string> args = {"merge"};
    args.insert(args.end(), each.files.begin(), each.files.end());
    e2e::RunResult refused = run(args);
    EXPECT_EQ(refused.exitStatus, 2) << each.err;
    EXPECT_EQ(refused.err, "device_login merge: " + each.err + "\n");
    EXPECT_EQ(refused.out, "");
  }

  e2e::RunResult partial = run({"merge", a, c, "--allow-partial"});
  EXPECT_EQ(partial.exitStatus, 0) << partial.err;
  EXPECT_NE(partial.out.find("requests   800 in 4.000 s, 200.0 per second\n"), std::string::npos)
      << partial.out;
  EXPECT_NE(partial.out.find("\npartial: segments 1/3 missing\n"), std::string::npos)
      << partial.out;
}

TEST(LoadRun, StartAtInThePastAndBadSegments) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--rate", "10", "--start-at", "2020-01-01T00:00:00Z"}, ""},
      {{"--rate", "10", "--segment", "3/3"},
       "device_login load: --segment 3/3: not K/N with K from 0 to N-1, nor auto/N\n"},
      {{"--segment", "0/3"},
       "device_login load: --segment needs --rate or --stages (an open loop)\n"},
      {{"--rate", "10", "--segment", "auto/3"},
       "device_login load: --segment auto/3: JOB_COMPLETION_INDEX is not set\n"},
      {{"--stages", "30x:100"},
       "device_login load: --stages: \"30x:100\": the duration is not 30s, 2m or 1h\n"},
  };
  for (const Case& each : cases) {
    std::vector<std::string> args = {"load"};
    args.insert(args.end(), each.args.begin(), each.args.end());
    e2e::RunResult refused = run(args);
    EXPECT_EQ(refused.exitStatus, 64) << refused.err;
    if (each.err.empty()) {
      EXPECT_TRUE(refused.err.starts_with("device_login load: --start-at 2020-01-01T00:00:00Z: "))
          << refused.err;
      EXPECT_TRUE(refused.err.ends_with(" s in the past\n")) << refused.err;
    } else {
      EXPECT_EQ(refused.err, each.err);
    }
  }
}

}  // namespace
