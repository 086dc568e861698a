// device_login load and merge, the real binary against scripted servers and the stand-in
// server on the test's own loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripts/envelope_cipher.h"
#include "sys/file_descriptor.h"
#include "tests/support/page_svg.h"
#include "tests/support/run_client.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_file.h"
#include "tests/support/tls_peers.h"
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
                           "protocol", "reset", "too_large", "other"}) {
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
      {{"--batch-window", "2", "--rate", "10"},
       "device_login load: --batch-window: must be > 0 and at most 1, got '2'\n"},
      {{"--batch-window", "0", "--rate", "10"},
       "device_login load: --batch-window: must be > 0 and at most 1, got '0'\n"},
      {{"--batch-window", "0.01", "--requests", "5"},
       "device_login load: --batch-window needs --rate or --stages (an open loop)\n"},
      {{"--rate", "1e9"},
       "device_login load: --rate: 1000000000 requests per second for this generator, at most "
       "1000000 (spread the run over generators with --segment)\n"},
      {{"--stages", "1s:3000000", "--segment", "0/2"},
       "device_login load: --stages: 1500000 requests per second for this generator, at most "
       "1000000 (spread the run over generators with --segment)\n"},
      // Durations, rates and sizes with their units: refused with the form expected, or
      // out of range; accepted, the run goes on to its next check.
      {{"--duration", "5x"},
       "device_login load: --duration: expected a duration such as 30s, 1m30s or 500ms, got "
       "'5x'\n"},
      {{"--duration", "1m30"},
       "device_login load: --duration: expected a duration such as 30s, 1m30s or 500ms, got "
       "'1m30'\n"},
      {{"--duration", "-5s"}, "device_login load: --duration: must be > 0, got '-5s'\n"},
      {{"--rate", "500/d"},
       "device_login load: --rate: expected a rate such as 500/s, 30000/m or 100, got "
       "'500/d'\n"},
      {{"--rate", "0/s"}, "device_login load: --rate: must be > 0, got '0/s'\n"},
      {{"--timeout", "soon"},
       "device_login load: --timeout: expected a duration such as 30s, 1m30s or 500ms, got "
       "'soon'\n"},
      {{"--batch-window", "2s", "--rate", "10"},
       "device_login load: --batch-window: must be > 0 and at most 1, got '2s'\n"},
      {{"--max-body", "10XB"},
       "device_login load: --max-body: expected a size such as 1048576, 512K or 10MB, got "
       "'10XB'\n"},
      {{"--rate", "60000000000/m"},
       "device_login load: --rate: 1000000000 requests per second for this generator, at most "
       "1000000 (spread the run over generators with --segment)\n"},
      {{"--rate", "600/m", "--duration", "1m30s", "--batch-window", "10ms", "--timeout", "500ms",
        "--max-body", "10MB", "--segment", "3/3"},
       "device_login load: --segment 3/3: not K/N with K from 0 to N-1, nor auto/N\n"},
      {{"--stages", "1m30s:6000/m,500ms:0", "--segment", "3/3"},
       "device_login load: --segment 3/3: not K/N with K from 0 to N-1, nor auto/N\n"},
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

// Debian's chromium, headless, in this test's network namespace (so with no network at all),
// with a profile of its own in `folder`.
e2e::RunResult chromium(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--no-first-run",
                                  "--hide-scrollbars",
                                  "--user-data-dir=" + folder + "/profile"};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::Process("/usr/bin/chromium",
                      e2e::environment({"PATH=/usr/bin:/bin", "HOME=" + folder}), all)
      .finish(std::chrono::minutes(3));
}

std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Appended to a copy of the page (the page itself runs no script): the browser's own layout
// of every plot's text against the plot, each plot's width, and whether the page is wider
// than the window, as lines of a <pre id="measured">.
constexpr const char* kMeasure = R"(<script>
const out = [];
for (const svg of document.querySelectorAll('svg')) {
  const box = svg.getBoundingClientRect();
  out.push('plot ' + svg.id + ' width ' + Math.round(box.width));
  for (const text of svg.querySelectorAll('text')) {
    const r = text.getBoundingClientRect();
    if (r.width === 0 || r.left < box.left - 0.5 || r.right > box.right + 0.5 ||
        r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
      out.push('outside ' + svg.id + ' [' + text.textContent + ']');
    }
  }
  const legend = [...svg.querySelectorAll('.legend text')].map(t => t.getBoundingClientRect());
  for (let i = 1; i < legend.length; ++i) {
    if (legend[i].left < legend[i - 1].right) out.push('legend overlaps in ' + svg.id);
  }
}
if (document.documentElement.scrollWidth > window.innerWidth) out.push('page wider than window');
const pre = document.createElement('pre');
pre.id = 'measured';
pre.textContent = out.join('\n');
document.body.appendChild(pre);
</script>)";

// What the browser made of `page` in a window `width` pixels wide: its DOM (with kMeasure's
// additions) and the lines kMeasure wrote.
struct Measured {
  std::string dom;
  std::vector<std::string> lines;
};

Measured measureInBrowser(const std::string& folder, const std::string& page, int width) {
  std::string html = readWhole(page);
  std::size_t body = html.rfind("</body>");
  EXPECT_NE(body, std::string::npos);
  const std::string copy = folder + "/measure.html";
  std::ofstream(copy) << html.substr(0, body) << kMeasure << html.substr(body);
  e2e::RunResult run = chromium(
      folder, {"--window-size=" + std::to_string(width) + ",1000", "--dump-dom", "file://" + copy});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  Measured measured{run.out, {}};
  std::size_t at = run.out.find("<pre id=\"measured\">");
  EXPECT_NE(at, std::string::npos) << run.out;
  if (at == std::string::npos) return measured;
  at += 19;
  std::string text = run.out.substr(at, run.out.find("</pre>", at) - at);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    measured.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return measured;
}

// The widths of the plots among the measured lines ("plot ID width N").
std::vector<int> plotWidths(const std::vector<std::string>& measured) {
  std::vector<int> widths;
  for (const std::string& line : measured) {
    if (line.starts_with("plot ")) widths.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
  }
  return widths;
}

// What the browser shows of a page: a screenshot at each of two window widths, the plots
// following the window's width, and no text outside its plot (by the browser's own layout)
// at either. Returns the DOM the browser made of it in the narrower window.
std::string expectPageInBrowser(const std::string& folder, const std::string& page) {
  std::string dom;
  for (int width : {600, 1400}) {
    SCOPED_TRACE(width);
    const std::string shot = folder + "/page-" + std::to_string(width) + ".png";
    e2e::RunResult run = chromium(folder, {"--window-size=" + std::to_string(width) + ",3200",
                                           "--screenshot=" + shot, "file://" + page});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(readWhole(shot).starts_with("\x89PNG\r\n\x1a\n")) << shot;

    Measured measured = measureInBrowser(folder, page, width);
    if (width == 600) dom = measured.dom;
    std::vector<int> widths = plotWidths(measured.lines);
    EXPECT_EQ(widths.size(), 3u);
    for (int plot : widths) {
      // Narrower than a narrow window; wide (up to the page's limit) in a wide one.
      if (width == 600) {
        EXPECT_LT(plot, 600);
      } else {
        EXPECT_GT(plot, 900);
      }
    }
    for (const std::string& line : measured.lines) {
      EXPECT_TRUE(line.starts_with("plot ")) << line;
    }
  }
  return dom;
}

// The values (ms, NaN for a second in which nothing ended) of one series of the latency over
// time: "p50", "p99" or "max".
std::vector<double> latencySeries(const std::string& html, const std::string& series) {
  std::size_t at = html.find("<g id=\"latency-" + series + "\"");
  if (at == std::string::npos) return {};
  std::string tag = html.substr(at, html.find('>', at) - at);
  std::string values = page_svg::attribute(tag, "data-ms");
  std::vector<double> out;
  std::istringstream in(values);
  for (std::string value; in >> value;) {
    out.push_back(value == "-" ? std::nan("") : std::stod(value));
  }
  return out;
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
  tls_peers::ScratchFolder scratch;
  const std::string& folder = scratch.path();
  const std::string page = scratch.file("merged.html");
  e2e::RunResult merged = e2e::Process(kDeviceLogin, e2e::clientEnvironment(),
                                       {"merge", logs[0].path(), logs[1].path(), logs[2].path(),
                                        "--json", "--html", page})
                              .finish(std::chrono::seconds(30));
  ASSERT_EQ(merged.exitStatus, 0) << merged.err;
  Summary summary = readSummary(merged.out);
  EXPECT_EQ(summary.requests, 180);
  EXPECT_EQ(summary.outcomes, outcomesWith("ok", 180));

  // The merged page lists its inputs (file, host, segment, requests) and has the plots of a
  // run's page, the whole run's target among them.
  std::string html = readWhole(page);
  for (int k = 0; k < 3; ++k) {
    std::string input = "<tr><td class=\"wrap\">" + logs[k].path() + "</td><td>";
    std::size_t at = html.find(input);
    ASSERT_NE(at, std::string::npos) << input << html;
    EXPECT_NE(html.find("</td><td>" + std::to_string(k) + "/3</td><td>60</td><td>60</td>", at),
              std::string::npos)
        << html.substr(at, 200);
  }
  EXPECT_NE(html.find("<tr><th>run id</th><td>several</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<tr><th>target rate</th><td>120.0 per second</td></tr>"), std::string::npos);
  std::vector<page_svg::Svg> svgs = page_svg::svgs(html);
  ASSERT_EQ(svgs.size(), 3u);
  EXPECT_TRUE(svgs[0].drawnClasses.contains("max"));
  EXPECT_TRUE(svgs[2].drawnClasses.contains("target"));
  Measured measured = measureInBrowser(folder, page, 600);
  EXPECT_EQ(plotWidths(measured.lines).size(), 3u);
  for (const std::string& line : measured.lines) EXPECT_TRUE(line.starts_with("plot ")) << line;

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

// A server that stops answering for a second in the middle of a run: the page, opened in
// Debian's chromium, shows the latency over time with the maximum rising through the stall,
// the latency by percentile, the requests per second, the thresholds and the outcomes; it
// fetches nothing.
TEST(Load, HtmlPageWithAStallInAHeadlessBrowser) {
  std::vector<scripted::Step> steps;
  for (int i = 0; i < 200; ++i) {
    if (i == 10 || i == 11) {
      steps.push_back(kept(keptReply(403, R"({"code":403,"message":"no"})")));
    } else if (i == 40) {
      steps.push_back(scripted::after(std::chrono::milliseconds(1100),
                                      kept(keptReply(200, sealedLoginReply()))));
    } else {
      steps.push_back(kept(keptReply(200, sealedLoginReply())));
    }
  }
  scripted::Server server(std::move(steps), e2e::kClientPort);
  // The browser's profile, the page (named .html, so that it is read as HTML) and the
  // screenshots share a fresh folder, removed at the end.
  tls_peers::ScratchFolder scratch;
  const std::string& folder = scratch.path();
  const std::string page = scratch.file("report.html");
  e2e::RunResult run = runLoad({"--rate", "40", "--duration", "3", "--connections", "1", "--html",
                                page, "--threshold", "p99<5s", "--threshold", "max<500ms"});
  ASSERT_EQ(run.exitStatus, 3) << run.err;
  std::string html = readWhole(page);

  // Nothing in the page could fetch anything; the only URL is the target's, as text.
  for (const char* fetching : {"src=", "href=", "url(", "<script", "<link", "@import", "xmlns"}) {
    EXPECT_EQ(html.find(fetching), std::string::npos) << fetching;
  }
  for (std::size_t at = html.find("http"); at != std::string::npos;
       at = html.find("http", at + 1)) {
    std::string_view here(html.data() + at, html.size() - at);
    EXPECT_TRUE(here.starts_with("http://127.0.0.1:8080") || here.starts_with("http_error"))
        << here.substr(0, 40);
  }

  // The maximum rises through the stall: the first second's requests were quick, those that
  // waited for the stalled one took about a second.
  std::vector<double> max = latencySeries(html, "max");
  ASSERT_GE(max.size(), 3u) << html;
  EXPECT_LT(max[0], 500);
  double highest = 0;
  for (std::size_t i = 1; i < max.size(); ++i) {
    if (!std::isnan(max[i])) highest = std::max(highest, max[i]);
  }
  EXPECT_GE(highest, 1000);
  EXPECT_EQ(latencySeries(html, "p50").size(), max.size());
  EXPECT_EQ(latencySeries(html, "p99").size(), max.size());

  // As the browser shows and reads it: both latency plots, the rate plot, each colour in its
  // legend, the tables.
  std::string dom = expectPageInBrowser(folder, page);
  std::vector<page_svg::Svg> svgs = page_svg::svgs(dom);
  ASSERT_EQ(svgs.size(), 3u) << dom;
  EXPECT_EQ(svgs[0].id, "latency-over-time");
  EXPECT_EQ(svgs[1].id, "latency-by-percentile");
  EXPECT_EQ(svgs[2].id, "requests-per-second");
  EXPECT_EQ(svgs[0].legendClasses.count("max"), 1u);
  EXPECT_EQ(svgs[2].drawnClasses, (std::set<std::string>{"ok", "failed", "target"}));
  for (const page_svg::Svg& svg : svgs) {
    EXPECT_FALSE(svg.fixedSize) << svg.id;
    EXPECT_EQ(page_svg::overflows(svg), std::vector<std::string>{}) << svg.id;
    for (const std::string& cls : svg.drawnClasses) {
      EXPECT_TRUE(svg.legendClasses.contains(cls)) << svg.id << ": " << cls;
    }
  }
  for (const char* shown :
       {"<tr class=\"held\"><td>p99&lt;5s</td>", "<tr class=\"failed\"><td>max&lt;500ms</td>",
        "<table id=\"outcomes\">", "<tr class=\"ok\"><td>ok</td><td>118</td></tr>",
        "<tr><td>refused, code 403</td><td>2</td></tr>", "<tr><th>target rate</th><td>40.0 per",
        "<tr><th>tool</th><td>device_login "}) {
    EXPECT_NE(dom.find(shown), std::string::npos) << shown;
  }
}

// One file given as both --hdr-log and --html (by the same name, "./" before it, or a hard
// link), or a merge's page given the name of one of its logs: refused before anything is
// written, and a file that was there keeps its content. Devices may be named twice.
TEST(Load, OutputsThatAreOneFileAreRefused) {
  tls_peers::ScratchFolder folder;
  const std::string kept = folder.file("kept.hlog");
  std::ofstream(kept) << "#[StartTime: 1000 (seconds since epoch)]\n";
  const std::string linked = folder.file("linked.hlog");
  ASSERT_EQ(::link(kept.c_str(), linked.c_str()), 0);
  const std::string fresh = folder.file("fresh.out");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"load", "--hdr-log", fresh, "--html", fresh},
       "device_login load: --html " + fresh + ": the same file as --hdr-log\n"},
      {{"load", "--hdr-log", kept, "--html", linked},
       "device_login load: --html " + linked + ": the same file as --hdr-log\n"},
      {{"load", "--hdr-log", kept, "--html", folder.path() + "/./kept.hlog"},
       "device_login load: --html " + folder.path() + "/./kept.hlog: the same file as --hdr-log\n"},
      {{"merge", kept, "--html", linked},
       "device_login merge: --html " + linked + ": that is " + kept +
           ", one of the logs to merge\n"},
  };
  for (const Case& c : cases) {
    e2e::RunResult run = e2e::Process(kDeviceLogin, e2e::clientEnvironment(), c.args)
                             .finish(std::chrono::seconds(30));
    EXPECT_EQ(run.exitStatus, 64) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(readWhole(kept), "#[StartTime: 1000 (seconds since epoch)]\n");
  }
  e2e::RunResult devices =
      runLoad({"--requests", "1", "--hdr-log", "/dev/null", "--html", "/dev/null"});
  EXPECT_NE(devices.exitStatus, 64) << devices.err;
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
