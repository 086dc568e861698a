// The load report's page for runs of every shape: each plot scales with the window (a viewBox,
// no fixed size), no label can reach past its plot, every colour drawn is in the legend, and
// nothing in the page could fetch anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/page_svg.h"
#include "tools/device_login/load/page.h"

namespace device_login {
namespace {

// `seconds` seconds at `rate` requests each (a second listed in `idle` with none), latencies
// around `ms`, one in `failEvery` not ok (0: none), the schedule's target at `target`.
LoadRecord record(int seconds, std::uint64_t rate, double ms, std::uint64_t failEvery,
                  double target, const std::vector<int>& idle = {}) {
  LoadRecord out;
  out.startTime = 1797541200.25;  // 2026-12-17T21:00:00.250Z
  out.duration = seconds;
  for (int s = 0; s < seconds; ++s) {
    LoadInterval interval;
    interval.index = s;
    bool quiet = std::find(idle.begin(), idle.end(), s) != idle.end();
    std::uint64_t count = quiet ? 0 : rate;
    // The second after a quiet one holds the requests that waited through it.
    bool after = !quiet && s > 0 && std::find(idle.begin(), idle.end(), s - 1) != idle.end();
    if (count > 0) {
      interval.latency.record(static_cast<std::int64_t>(ms * 1000), count - 1);
      interval.latency.record(static_cast<std::int64_t>((after ? 1100 : ms * 3) * 1000));
    }
    std::uint64_t failed = failEvery > 0 ? count / failEvery : 0;
    interval.outcomes.byOutcome[static_cast<std::size_t>(Outcome::ok)] = count - failed;
    interval.outcomes.byOutcome[static_cast<std::size_t>(Outcome::deadline)] = failed;
    out.add(interval);
    out.seconds.back().target = target;
  }
  return out;
}

struct PageCase {
  const char* name;
  LoadRecord record;
  PageRun run;
  std::vector<std::string> legends;  // the classes every page of this case must show
};

PageRun loadRun(const std::string& url, double target) {
  PageRun run;
  run.command = "load";
  run.tool = "device_login 9.9.9";
  run.url = url;
  run.description = "url=" + url + " rate=100 connections=16 threads=1";
  run.targetRate = target;
  return run;
}

std::vector<PageCase> cases() {
  std::vector<PageCase> out;
  out.push_back({"no request at all", LoadRecord(), loadRun("http://127.0.0.1:8080", -1), {}});
  out.push_back({"a stall of one second",
                 record(5, 100, 0.4, 0, 100, {2}),
                 loadRun("http://127.0.0.1:8080/v1/auth/login/device", 100),
                 {"p50", "p99", "max", "idle", "ok", "target", "curve"}});
  // Two hours at 20,000 a second: 144 million latencies reach the percentile axis's last
  // label, the rates need thousands on their axis.
  out.push_back(
      {"two hours, some failing",
       record(7200, 20000, 12, 50, 20000),
       loadRun("https://login.example.internal/v1/auth/login/device?a=<b>&c=\"d\"", 20000),
       {"p50", "p99", "max", "ok", "failed", "target", "curve"}});
  // A closed loop with latencies of minutes.
  out.push_back({"slow closed loop",
                 record(3, 2, 90000, 0, -1),
                 loadRun("http://127.0.0.1:8080", -1),
                 {"p50", "p99", "max", "ok", "curve"}});
  PageRun merged = loadRun("http://server:8080", 300);
  merged.command = "merge";
  merged.runId = "20261217T210000Z-5d41402a";
  merged.note = "partial: segments 2/3 missing";
  merged.inputs = {
      {"/logs/gen-0.hlog", "gen-0", "0/3", 300, 300, 1.5, "+0.4 ms"},
      {"/logs/<gen-1>.hlog", "gen-1", "1/3", 300, 299, 1.7, "+61.0 ms (61.0 ms late)"}};
  out.push_back({"merged, partial",
                 record(3, 200, 1, 0, 300),
                 merged,
                 {"p50", "p99", "max", "ok", "target", "curve"}});
  return out;
}

TEST(LoadPage, EveryPlotScalesFitsItsLabelsAndNamesItsColours) {
  for (const PageCase& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string html = loadPage(c.record, c.run, {});
    std::vector<page_svg::Svg> svgs = page_svg::svgs(html);
    ASSERT_EQ(svgs.size(), 3u);
    EXPECT_EQ(svgs[0].id, "latency-over-time");
    EXPECT_EQ(svgs[1].id, "latency-by-percentile");
    EXPECT_EQ(svgs[2].id, "requests-per-second");
    std::set<std::string> drawn;
    for (const page_svg::Svg& svg : svgs) {
      SCOPED_TRACE(svg.id);
      EXPECT_FALSE(svg.fixedSize);
      EXPECT_GT(svg.width, 0);
      EXPECT_GT(svg.height, 0);
      EXPECT_EQ(page_svg::overflows(svg), std::vector<std::string>{});
      for (const std::string& cls : svg.drawnClasses) {
        EXPECT_TRUE(svg.legendClasses.contains(cls)) << cls << " has no legend";
      }
      drawn.insert(svg.drawnClasses.begin(), svg.drawnClasses.end());
    }
    for (const std::string& legend : c.legends) EXPECT_TRUE(drawn.contains(legend)) << legend;

    // Nothing that a browser would fetch or run; the URL appears only as text.
    for (const char* fetching :
         {"src=", "href=", "url(", "<script", "<link", "@import", "xmlns", "<b>"}) {
      EXPECT_EQ(html.find(fetching), std::string::npos) << fetching;
    }
    std::size_t at = html.find("http");
    for (; at != std::string::npos; at = html.find("http", at + 1)) {
      std::string_view around(html.data() + at, html.size() - at);
      EXPECT_TRUE(around.starts_with("http://127.0.0.1:8080") ||
                  around.starts_with("https://login.example.internal") ||
                  around.starts_with("http://server:8080") || around.starts_with("http_error"))
          << around.substr(0, 60);
    }
  }
}

TEST(LoadPage, SaysWhatRanWhenAndHowFast) {
  std::vector<PageCase> all = cases();
  const PageCase& stall = all[1];
  std::string html = loadPage(stall.record, stall.run, {});
  const std::string url = "http://127.0.0.1:8080/v1/auth/login/device";
  for (const std::string& shown : {
           std::string("<tr><th>started</th><td>2026-12-17T21:00:00.250Z</td></tr>"),
           std::string("<tr><th>tool</th><td>device_login 9.9.9</td></tr>"),
           "<tr><th>URL</th><td class=\"wrap\">" + url + "</td></tr>",
           std::string("<tr><th>target rate</th><td>100.0 per second</td></tr>"),
           std::string("<tr><th>achieved rate</th><td>80.0 per second</td></tr>"),
       }) {
    EXPECT_NE(html.find(shown), std::string::npos) << shown;
  }
  // The maximum of each second, with the stall: nothing ended in second 2, and what waited
  // through it ended in second 3.
  std::vector<page_svg::Svg> svgs = page_svg::svgs(html);
  std::size_t series = svgs[0].source.find("id=\"latency-max\"");
  ASSERT_NE(series, std::string::npos);
  std::string values = page_svg::attribute(svgs[0].source.substr(series - 3), "data-ms");
  std::vector<std::string> each;
  for (std::size_t at = 0; at <= values.size();) {
    std::size_t space = std::min(values.find(' ', at), values.size());
    each.push_back(values.substr(at, space - at));
    at = space + 1;
  }
  ASSERT_EQ(each.size(), 5u) << values;
  EXPECT_EQ(each[0], "1.200");
  EXPECT_EQ(each[1], "1.200");
  EXPECT_EQ(each[2], "-");
  EXPECT_GE(std::stod(each[3]), 1100) << values;
  EXPECT_EQ(each[4], "1.200");

  const PageCase& merged = all.back();
  html = loadPage(merged.record, merged.run, {});
  EXPECT_NE(html.find("<h1>device_login merge</h1>"), std::string::npos);
  EXPECT_NE(html.find("<p id=\"note\"><strong>partial: segments 2/3 missing</strong></p>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td class=\"wrap\">/logs/&lt;gen-1&gt;.hlog</td><td>gen-1</td><td>1/3</"
                      "td><td>300</td><td>299</td><td>1.700 ms</td><td>+61.0 ms (61.0 ms "
                      "late)</td></tr>"),
            std::string::npos)
      << html;
}

TEST(LoadPage, Rfc3339) {
  const std::pair<double, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797541200.25, "2026-12-17T21:00:00.250Z"},
      {1797541200.9996, "2026-12-17T21:00:01.000Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(rfc3339(seconds), text);
}

}  // namespace
}  // namespace device_login
