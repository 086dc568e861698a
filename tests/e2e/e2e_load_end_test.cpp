// How device_login load ends, the real binary against the stand-in server on the test's own
// loopback: the exit status and its one-line cause, thresholds, and interrupts (Ctrl-C through
// a pseudo-terminal, SIGTERM) that still leave the summary, the JSON, the log and the page; on
// a terminal, the progress line.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_file.h"
#include "tests/support/tls_peers.h"
#include "text/json_reader.h"

namespace {

using namespace std::chrono_literals;

const std::string kDeviceLogin = std::string(DLT_BUILD_DIR) + "/device_login";

e2e::RunResult runLoad(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = e2e::clientEnvironment()) {
  std::vector<std::string> all = {"load"};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::Process(kDeviceLogin, env, all).finish(60s);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class StandInServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, 10s)); }
  e2e::Process server_{e2e::kServerPath, e2e::clientEnvironment(), {"--port", "8080"}};
};

struct RefusalCase {
  std::string name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> loadEnvironment;
  std::string code;
  std::string hint;  // how the cause line ends
};

// Every login refused: status 1 and one line whose question fits what the refusal says, so
// that a refusal of a header is not blamed on the secret.
TEST(RefusedRun, StatusOneWithTheCauseTheRefusalNames) {
  const std::vector<RefusalCase> cases = {
      {"WrongSecret",
       {},
       e2e::environment({"DEVICE_LOGIN_SECRET=not-the-server-s-secret"}),
       "401",
       "): does the server share this secret?\n"},
      {"AnotherAppId",
       {"--app-id", "other"},
       e2e::clientEnvironment(),
       "400",
       " (\"header X-App-Id must be \\\"other\\\"\"): does the server want another --app-id, "
       "--login-type or -H header?\n"},
  };
  for (const RefusalCase& c : cases) {
    std::vector<std::string> serverArgs = {"--port", "8080"};
    serverArgs.insert(serverArgs.end(), c.serverArgs.begin(), c.serverArgs.end());
    e2e::Process server(e2e::kServerPath, e2e::clientEnvironment(), serverArgs);
    ASSERT_TRUE(tls_peers::awaitListener(e2e::kClientPort, 10s)) << c.name;
    e2e::RunResult run = runLoad({"--requests", "5", "--connections", "1"}, c.loadEnvironment);
    EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.out.find("\noutcomes   ok 0, refused 5 (code " + c.code), std::string::npos)
        << c.name << "\n"
        << run.out;
    EXPECT_TRUE(
        run.err.starts_with("device_login load: every login was refused with code " + c.code))
        << c.name << "\n"
        << run.err;
    EXPECT_TRUE(run.err.ends_with(c.hint)) << c.name << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << "\n" << run.err;
  }
}

struct ThresholdCase {
  const char* threshold;
  bool holds;
};

// Against a quick server at 100 logins a second for 2 s: each kind of threshold on either
// side of what the run can show.
TEST_F(StandInServer, EachKindOfThresholdHoldsOrFails) {
  const ThresholdCase cases[] = {
      {"p50<5s", true},        {"p50<0.001ms", false},    {"p90<=5000ms", true},
      {"p99<5s", true},        {"p99.9<5s", true},        {"max<0.001ms", false},
      {"max>0ms", true},       {"error_rate<0.1%", true}, {"error_rate>50%", false},
      {"error_rate<=0", true}, {"rate>=80/s", true},      {"rate>=1000/s", false},
  };
  std::vector<std::string> args = {"--rate", "100", "--duration", "2", "--json"};
  for (const ThresholdCase& c : cases) {
    args.push_back("--threshold");
    args.push_back(c.threshold);
  }
  e2e::RunResult run = runLoad(args);
  EXPECT_EQ(run.exitStatus, 3) << run.err;
  std::string_view thresholds;
  ASSERT_FALSE(json::readRecord(run.out, {{"thresholds", &thresholds}})) << run.out;
  for (const ThresholdCase& c : cases) {
    // The JSON writer escapes < and > as \u003c and \u003e.
    std::string name = c.threshold;
    std::string escaped;
    for (char ch : name) {
      escaped += ch == '<' ? "\\u003c" : ch == '>' ? "\\u003e" : std::string(1, ch);
    }
    std::size_t at = thresholds.find("\"threshold\":\"" + escaped + "\"");
    ASSERT_NE(at, std::string_view::npos) << c.threshold << " in " << thresholds;
    std::size_t held = thresholds.find("\"held\":", at);
    EXPECT_EQ(thresholds.substr(held + 7, c.holds ? 4 : 5), c.holds ? "true" : "false")
        << c.threshold;
  }

  // When every threshold holds the run passes, and the text summary shows each verdict.
  e2e::RunResult passing = runLoad({"--rate", "100", "--duration", "1", "--threshold", "p99<5s",
                                    "--threshold", "error_rate<1%"});
  EXPECT_EQ(passing.exitStatus, 0) << passing.err;
  EXPECT_NE(passing.out.find("\nthreshold  p99<5s: "), std::string::npos) << passing.out;
  EXPECT_NE(passing.out.find(" %, held\n"), std::string::npos) << passing.out;
}

// Thresholds as people write them, blanks and all, and the metrics beyond the fixed
// percentiles: each named in the JSON without its blanks, with its unit.
TEST_F(StandInServer, ThresholdsAsPeopleWriteThem) {
  struct Case {
    const char* threshold;
    const char* name;  // in the JSON, escaped
    const char* unit;
    bool holds;
  };
  const Case cases[] = {
      {"p95 < 5s", "p95\\u003c5s", "ms", true},
      {"p(99.9)<5s", "p(99.9)\\u003c5s", "ms", true},
      {"avg<5s", "avg\\u003c5s", "ms", true},
      {"avg<1us", "avg\\u003c1us", "ms", false},
      {"med <= 1m", "med\\u003c=1m", "ms", true},
      {"min>=0ms", "min\\u003e=0ms", "ms", true},
      {"count >= 50", "count\\u003e=50", "requests", true},
      {"count<10", "count\\u003c10", "requests", false},
      {"rate >= 4800/m", "rate\\u003e=4800/m", "/s", true},
  };
  std::vector<std::string> args = {"--rate", "6000/m", "--duration", "1s", "--json"};
  for (const Case& c : cases) {
    args.push_back("--threshold");
    args.push_back(c.threshold);
  }
  e2e::RunResult run = runLoad(args);
  EXPECT_EQ(run.exitStatus, 3) << run.err;
  std::string_view thresholds;
  ASSERT_FALSE(json::readRecord(run.out, {{"thresholds", &thresholds}})) << run.out;
  for (const Case& c : cases) {
    std::size_t at = thresholds.find(std::string("\"threshold\":\"") + c.name + "\"");
    ASSERT_NE(at, std::string_view::npos) << c.threshold << " in " << thresholds;
    std::size_t unit = thresholds.find("\"unit\":", at);
    EXPECT_EQ(thresholds.substr(unit, 9 + std::string_view(c.unit).size()),
              std::string("\"unit\":\"") + c.unit + "\"")
        << c.threshold;
    std::size_t held = thresholds.find("\"held\":", at);
    EXPECT_EQ(thresholds.substr(held + 7, c.holds ? 4 : 5), c.holds ? "true" : "false")
        << c.threshold;
  }
}

TEST(LoadUsage, AThresholdThatDoesNotReadIsAUsageError) {
  const char* cases[][2] = {
      {"q98<1s",
       "device_login load: threshold \"q98<1s\": unknown metric \"q98\" (p50, p99.9 or any "
       "pN or p(N), avg, med, min, max, count, error_rate, rate)\n"},
      {"p99 < 10x",
       "device_login load: threshold \"p99 < 10x\": expected a duration such as 30s, 1m30s "
       "or 500ms, got '10x'\n"},
      {"p0<1s",
       "device_login load: threshold \"p0<1s\": a percentile is above 0 and at most 100, as "
       "in p99.9\n"},
      {"p99<250",
       "device_login load: threshold \"p99<250\": a latency limit needs its unit, ms "
       "or s (p99<250ms)\n"},
      {"p99",
       "device_login load: threshold \"p99\": no comparison (<, <=, >, >=), as in "
       "p99<250ms\n"},
      {"error_rate<2",
       "device_login load: threshold \"error_rate<2\": an error rate is a "
       "percentage (0.1%) or a fraction up to 1\n"},
  };
  for (const auto& c : cases) {
    e2e::RunResult run = runLoad({"--threshold", c[0]});
    EXPECT_EQ(run.exitStatus, 64) << c[0];
    EXPECT_EQ(run.err, c[1]);
    EXPECT_EQ(run.out, "");
  }
}

// A run's files after an interrupt: the summary names it, the log ends with the interval
// the interrupt closed, the page is whole.
void expectCompleteResults(const std::string& summary, const TempFile& log, const TempFile& page) {
  EXPECT_NE(summary.find("\noutcomes   ok "), std::string::npos) << summary;
  EXPECT_NE(summary.find("\ninterrupted after "), std::string::npos) << summary;
  std::string logText = readFile(log.path());
  EXPECT_NE(logText.find("#[Outcomes at "), std::string::npos) << logText;
  std::string html = readFile(page.path());
  EXPECT_NE(html.find("</html>"), std::string::npos);
}

// Ctrl-C typed on the terminal the run writes its progress to.
TEST_F(StandInServer, CtrlCOnATerminalLeavesEveryResult) {
  TempFile log("");
  TempFile page("");
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string secret = "DEVICE_LOGIN_SECRET=" + std::string(e2e::kTestSecret);
    ::execle(kDeviceLogin.c_str(), kDeviceLogin.c_str(), "load", "--rate", "100", "--duration",
             "30", "--hdr-log", log.path().c_str(), "--html", page.path().c_str(), nullptr,
             std::vector<char*>{secret.data(), nullptr}.data());
    ::_exit(127);
  }
  std::string screen;
  auto readScreen = [&](std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      pollfd fd{master, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(master, chunk, sizeof chunk);
      if (got <= 0) return false;  // the child closed the terminal
      screen.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  };
  readScreen(2500ms);
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // the terminal's interrupt character
  readScreen(10s);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << screen;
  EXPECT_EQ(WEXITSTATUS(status), 130) << screen;
  expectCompleteResults(screen, log, page);
}

// Everything a process writes to its terminal until it closes it, and its exit status.
struct TerminalRun {
  std::string screen;
  int status = -1;
};

// `args` run by device_login on a pseudo-terminal `columns` wide.
TerminalRun runOnATerminal(const std::vector<std::string>& args, unsigned short columns) {
  TerminalRun run;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  EXPECT_GE(child, 0);
  if (child < 0) return run;
  if (child == 0) {
    std::string secret = "DEVICE_LOGIN_SECRET=" + std::string(e2e::kTestSecret);
    std::vector<char*> argv = {const_cast<char*>(kDeviceLogin.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execve(kDeviceLogin.c_str(), argv.data(), std::vector<char*>{secret.data(), nullptr}.data());
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(master, chunk, sizeof chunk);
    if (got <= 0) break;  // the child closed the terminal
    run.screen.append(chunk, static_cast<std::size_t>(got));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// On a terminal the progress line rewrites itself in place (a carriage return, then erase to
// the end of the line) each second, never wider than the terminal, and one line of it stays
// above the summary.
TEST_F(StandInServer, ProgressLineRewritesItselfOnATerminal) {
  for (unsigned short columns : {200, 40}) {
    SCOPED_TRACE(columns);
    TerminalRun run =
        runOnATerminal({"load", "--rate", "50", "--duration", "3", "--connections", "2"}, columns);
    EXPECT_EQ(run.status, 0) << run.screen;
    // The summary's first line ("requests   150 in 3.001 s, ...") follows the progress.
    std::size_t summary = run.screen.find("requests   ");
    ASSERT_NE(summary, std::string::npos) << run.screen;
    std::string progress = run.screen.substr(0, summary);
    EXPECT_TRUE(progress.ends_with("\r\n")) << progress;  // the terminal writes \n as \r\n
    EXPECT_EQ(std::count(progress.begin(), progress.end(), '\n'), 1) << progress;
    // Each second's state, after the first's "\r\033[K".
    std::vector<std::string> states;
    const std::string rewrite = "\r\033[K";
    EXPECT_TRUE(progress.starts_with(rewrite)) << progress;
    for (std::size_t at = progress.find(rewrite); at != std::string::npos;) {
      std::size_t next = progress.find(rewrite, at + rewrite.size());
      std::size_t end = next == std::string::npos ? progress.size() - 2 : next;
      states.push_back(progress.substr(at + rewrite.size(), end - at - rewrite.size()));
      at = next;
    }
    ASSERT_GE(states.size(), 3u) << progress;
    for (const std::string& state : states) {
      EXPECT_LT(state.size(), columns) << state;
      EXPECT_TRUE(state.find(" s  requests ") != std::string::npos) << state;
    }
    if (columns == 200) {
      EXPECT_NE(states.back().find("  target 50/s"), std::string::npos) << states.back();
    }
  }
}

TEST_F(StandInServer, SigtermLeavesEveryResultAndTheJson) {
  TempFile log("");
  TempFile page("");
  e2e::Process run(kDeviceLogin, e2e::clientEnvironment(),
                   {"load", "--rate", "100", "--duration", "30", "--json", "--hdr-log", log.path(),
                    "--html", page.path(), "--threshold", "p99<10s"});
  std::this_thread::sleep_for(2s);
  run.sendSignal(SIGTERM);
  e2e::RunResult result = run.finish(20s);
  EXPECT_EQ(result.exitStatus, 143) << result.err;
  std::int64_t requests = 0;
  std::string_view interrupted;
  ASSERT_FALSE(json::readRecord(result.out,
                                {{"requests", &requests}, {"interrupted_after_s", &interrupted}}))
      << result.out;
  EXPECT_GT(requests, 100);
  EXPECT_NE(interrupted, "null");
  EXPECT_NE(readFile(log.path()).find("#[Outcomes at "), std::string::npos);
  std::string html = readFile(page.path());
  EXPECT_NE(html.find("</html>"), std::string::npos);
  EXPECT_NE(html.find("<p id=\"note\"><strong>interrupted after "), std::string::npos);
  EXPECT_NE(html.find("<tr class=\"held\"><td>p99&lt;10s</td>"), std::string::npos) << html;
}

TEST(LoadInterrupt, ASecondSignalEndsAtOnce) {
  // A silent peer keeps the request in flight: the first signal begins the wind-down (up to
  // a second), the second ends the process before it is over.
  scripted::Server server({scripted::silent()}, e2e::kClientPort);
  e2e::Process run(kDeviceLogin, e2e::clientEnvironment(),
                   {"load", "--rate", "5", "--connections", "1", "--duration", "30"});
  std::this_thread::sleep_for(1s);
  run.sendSignal(SIGINT);
  std::this_thread::sleep_for(200ms);
  run.sendSignal(SIGINT);
  e2e::RunResult result = run.finish(20s);
  EXPECT_FALSE(result.exited) << result.out;
  EXPECT_EQ(result.signal, SIGINT);
}

TEST(LoadWindDown, ADurationRunEndsOneSecondAfterItsScheduleWithWhatWasInFlightAbandoned) {
  // Every request meets a silent peer: without the wind-down the run would wait out the
  // 5-second timeout after its 2 seconds.
  std::vector<scripted::Step> silent(40, scripted::silent());
  scripted::Server server(std::move(silent), e2e::kClientPort);
  e2e::Process run(
      kDeviceLogin, e2e::clientEnvironment(),
      {"load", "--rate", "10", "--connections", "30", "--duration", "2", "--timeout", "5"});
  e2e::RunResult result = run.finish(30s);
  EXPECT_LT(run.elapsedSeconds(), 2 + 1 + 1.5) << result.out;
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.out.find("\nabandoned  20 at the end (0 never sent, 20 in flight)\n"),
            std::string::npos)
      << result.out;
}

TEST_F(StandInServer, MergeHoldsItsThresholdsOverTheMergedLogs) {
  TempFile log("");
  ASSERT_EQ(runLoad({"--rate", "50", "--duration", "2", "--hdr-log", log.path()}).exitStatus, 0);
  auto merge = [&log](const char* threshold) {
    return e2e::Process(kDeviceLogin, e2e::clientEnvironment(),
                        {"merge", log.path(), "--threshold", threshold})
        .finish(30s);
  };
  e2e::RunResult held = merge("error_rate<1%");
  EXPECT_EQ(held.exitStatus, 0) << held.err;
  EXPECT_NE(held.out.find("\nthreshold  error_rate<1%: 0.000 %, held\n"), std::string::npos)
      << held.out;
  e2e::RunResult failed = merge("p50<0.001ms");
  EXPECT_EQ(failed.exitStatus, 3) << failed.err;
  EXPECT_NE(failed.out.find(", FAILED\n"), std::string::npos) << failed.out;
}

}  // namespace
