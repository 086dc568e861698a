// The check's reports (table, JSON, JUnit XML, GitHub commands, Markdown) and the counts and
// exit status beneath them, for a fixed set of results; and each report of a check that could
// not run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/device_login/check/github_report.h"
#include "tools/device_login/check/json_report.h"
#include "tools/device_login/check/junit_report.h"
#include "tools/device_login/check/markdown_report.h"
#include "tools/device_login/check/table_report.h"
#include "tools/device_login/check/verdict.h"

namespace {

using check::ScenarioResult;
using check::Verdict;
using std::chrono::milliseconds;

constexpr std::string_view kUrl = "http://127.0.0.1:8080/v1/auth/login/device";

std::vector<ScenarioResult> mixedResults() {
  return {
      {"M1",
       "valid login",
       Verdict::pass,
       R"(HTTP 200, code=200 message="ok")",
       milliseconds(4),
       {}},
      {"M3",
       "wrong secret",
       Verdict::fail,
       R"(HTTP 500, body is not JSON: <html> & "quotes")",
       milliseconds(1250),
       {{"first", "a refusal", true, "HTTP 401, code=401"},
        {"second", "a refusal", false, R"(HTTP 500; body "<html>")"}}},
      {"S1",
       "replay",
       Verdict::warn,
       "second send: HTTP 200, code=200 message=\"ok\"",
       milliseconds(0),
       {}},
      {"I1",
       "latency",
       Verdict::info,
       "20 logins, 20 accepted: median 0.2 ms, slowest 0.9 ms",
       milliseconds(31),
       {}},
  };
}

TEST(CheckVerdicts, CountAndDecideTheExitStatus) {
  std::vector<ScenarioResult> results = mixedResults();
  check::Tally counts = check::tally(results);
  EXPECT_EQ(counts.passed, 1);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.warnings, 1);
  EXPECT_EQ(counts.informational, 1);
  EXPECT_EQ(check::summaryLine(counts), "1 passed, 1 failed, 1 warnings");
  EXPECT_EQ(check::exitStatus(results, false), 1);
  EXPECT_EQ(check::exitStatus(results, true), 1);

  results.erase(results.begin() + 1);  // without the FAIL
  EXPECT_EQ(check::exitStatus(results, false), 0);
  EXPECT_EQ(check::exitStatus(results, true), 1);

  results.erase(results.begin() + 1);  // without the WARN: a PASS and an INFO
  EXPECT_EQ(check::exitStatus(results, false), 0);
  EXPECT_EQ(check::exitStatus(results, true), 0);
  EXPECT_EQ(check::summaryLine(check::tally(results)), "1 passed, 0 failed, 0 warnings");
}

TEST(CheckTable, AlignsTheColumnsAndEndsWithTheSummary) {
  EXPECT_EQ(check::tableReport(kUrl, mixedResults()),
            "check of http://127.0.0.1:8080/v1/auth/login/device\n"
            "\n"
            "id  title         result  evidence\n"
            "M1  valid login   PASS    HTTP 200, code=200 message=\"ok\"\n"
            "M3  wrong secret  FAIL    HTTP 500, body is not JSON: <html> & \"quotes\"\n"
            "S1  replay        WARN    second send: HTTP 200, code=200 message=\"ok\"\n"
            "I1  latency       INFO    20 logins, 20 accepted: median 0.2 ms, slowest 0.9 ms\n"
            "\n"
            "1 passed, 1 failed, 1 warnings\n");
}

TEST(CheckJson, OneObjectWithEveryResultAndTheCounts) {
  EXPECT_EQ(
      check::jsonReport(kUrl, mixedResults(), true),
      R"({"url":"http://127.0.0.1:8080/v1/auth/login/device","strict":true,"results":[)"
      R"({"id":"M1","title":"valid login","result":"PASS","evidence":"HTTP 200, code=200 message=\"ok\"","milliseconds":4,"cases":[]},)"
      R"({"id":"M3","title":"wrong secret","result":"FAIL","evidence":"HTTP 500, body is not JSON: \u003chtml\u003e \u0026 \"quotes\"","milliseconds":1250,)"
      R"("cases":[{"label":"first","expected":"a refusal","as_expected":true,"evidence":"HTTP 401, code=401"},)"
      R"({"label":"second","expected":"a refusal","as_expected":false,"evidence":"HTTP 500; body \"\u003chtml\u003e\""}]},)"
      R"({"id":"S1","title":"replay","result":"WARN","evidence":"second send: HTTP 200, code=200 message=\"ok\"","milliseconds":0,"cases":[]},)"
      R"({"id":"I1","title":"latency","result":"INFO","evidence":"20 logins, 20 accepted: median 0.2 ms, slowest 0.9 ms","milliseconds":31,"cases":[]}],)"
      R"("passed":1,"failed":1,"warnings":1,"skipped":0,"exit_status":1})"
      "\n");
}

const char kJunitHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<testsuite name=\"device_login check\" tests=\"4\" failures=\"%FAILURES%\" errors=\"0\" "
    "skipped=\"0\" time=\"1.285\">\n"
    "  <properties>\n"
    "    <property name=\"url\" value=\"http://127.0.0.1:8080/v1/auth/login/device\"/>\n"
    "  </properties>\n"
    "  <testcase classname=\"device_login.check\" name=\"M1 valid login\" time=\"0.004\">\n"
    "    <system-out>PASS HTTP 200, code=200 message=&quot;ok&quot;</system-out>\n"
    "  </testcase>\n"
    "  <testcase classname=\"device_login.check\" name=\"M3 wrong secret\" time=\"1.250\">\n"
    "    <failure message=\"HTTP 500, body is not JSON: &lt;html&gt; &amp; &quot;quotes&quot;\" "
    "type=\"FAIL\">HTTP 500, body is not JSON: &lt;html&gt; &amp; &quot;quotes&quot;</failure>\n"
    "    <system-out>FAIL HTTP 500, body is not JSON: &lt;html&gt; &amp; "
    "&quot;quotes&quot;</system-out>\n"
    "  </testcase>\n"
    "  <testcase classname=\"device_login.check\" name=\"S1 replay\" time=\"0.000\">\n";

std::string junitHead(int failures) {
  std::string head = kJunitHead;
  head.replace(head.find("%FAILURES%"), 10, std::to_string(failures));
  return head;
}

const char kJunitTail[] =
    "    <system-out>WARN second send: HTTP 200, code=200 "
    "message=&quot;ok&quot;</system-out>\n"
    "  </testcase>\n"
    "  <testcase classname=\"device_login.check\" name=\"I1 latency\" time=\"0.031\">\n"
    "    <system-out>INFO 20 logins, 20 accepted: median 0.2 ms, slowest 0.9 ms</system-out>\n"
    "  </testcase>\n"
    "</testsuite>\n";

TEST(CheckJunit, AFailureElementForEachFail) {
  EXPECT_EQ(check::junitReport(kUrl, mixedResults(), false), junitHead(1) + kJunitTail);
}

TEST(CheckJunit, UnderStrictAWarningIsAFailureToo) {
  EXPECT_EQ(check::junitReport(kUrl, mixedResults(), true),
            junitHead(2) +
                "    <failure message=\"second send: HTTP 200, code=200 message=&quot;ok&quot;\" "
                "type=\"WARN\">second send: HTTP 200, code=200 "
                "message=&quot;ok&quot;</failure>\n" +
                kJunitTail);
}

TEST(CheckJunit, ASkippedElementForEachSkip) {
  std::vector<ScenarioResult> results = {
      {"M1", "valid login", Verdict::fail, "HTTP 400", milliseconds(2), {}},
      {"M3",
       "wrong secret",
       Verdict::skip,
       "needs a working login (M1 failed)",
       milliseconds(0),
       {}},
  };
  std::string junit = check::junitReport(kUrl, results, false);
  EXPECT_NE(junit.find("tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos)
      << junit;
  EXPECT_NE(junit.find("name=\"M3 wrong secret\" time=\"0.000\">\n"
                       "    <skipped message=\"needs a working login (M1 failed)\"/>\n"
                       "    <system-out>SKIP needs a working login (M1 failed)</system-out>\n"),
            std::string::npos)
      << junit;
  EXPECT_EQ(check::summaryLine(check::tally(results)), "0 passed, 1 failed, 0 warnings, 1 skipped");
}

// The runner reads %, CR and LF as its own syntax everywhere, and : and , in properties too.
TEST(CheckGithub, EscapesDataAndPropertiesAsTheRunnerReadsThem) {
  struct Case {
    std::string_view text;
    std::string_view data;
    std::string_view property;
  };
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {"100%", "100%25", "100%25"},
      {"%0A stays text", "%250A stays text", "%250A stays text"},
      {"a\r\nb", "a%0D%0Ab", "a%0D%0Ab"},
      {"a: b, c", "a: b, c", "a%3A b%2C c"},
      {"::error::x", "::error::x", "%3A%3Aerror%3A%3Ax"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check::escapeWorkflowData(c.text), c.data) << c.text;
    EXPECT_EQ(check::escapeWorkflowProperty(c.text), c.property) << c.text;
  }
}

TEST(CheckGithub, AnErrorForEachFailAndAWarningForEachWarn) {
  std::vector<ScenarioResult> results = mixedResults();
  results.push_back(
      {"X9", "odd: title, 100%\r\n", Verdict::fail, "line\nbreak 5%: a, b", milliseconds(0), {}});
  results.push_back(
      {"S9", "skipped", Verdict::skip, "needs a working login (M1 failed)", milliseconds(0), {}});
  EXPECT_EQ(check::githubCommands(results),
            "::error title=M3 wrong secret::HTTP 500, body is not JSON: <html> & \"quotes\"\n"
            "::warning title=S1 replay::second send: HTTP 200, code=200 message=\"ok\"\n"
            "::error title=X9 odd%3A title%2C 100%25%0D%0A::line%0Abreak 5%25: a, b\n");
}

TEST(CheckMarkdown, TheTableWithMarkupCharactersAsReferences) {
  std::vector<ScenarioResult> results = mixedResults();
  results[1].evidence = "a | b <i>*c*</i> _d_ `e` \\ ~~f~~ [g](h) # &amp;";
  EXPECT_EQ(check::markdownReport(kUrl, results),
            "### device_login check of http://127.0.0.1:8080/v1/auth/login/device\n"
            "\n"
            "| id | title | result | evidence |\n"
            "| --- | --- | --- | --- |\n"
            "| M1 | valid login | PASS | HTTP 200, code=200 message=\"ok\" |\n"
            "| M3 | wrong secret | FAIL | a &#124; b &#60;i&#62;&#42;c&#42;&#60;/i&#62; "
            "&#95;d&#95; &#96;e&#96; &#92; &#126;&#126;f&#126;&#126; &#91;g&#93;(h) &#35; "
            "&#38;amp; |\n"
            "| S1 | replay | WARN | second send: HTTP 200, code=200 message=\"ok\" |\n"
            "| I1 | latency | INFO | 20 logins, 20 accepted: median 0.2 ms, slowest 0.9 ms |\n"
            "\n"
            "1 passed, 1 failed, 1 warnings\n");
}

// A check that could not run still gives each report, saying why, so that a CI job that
// collects them finds the cause rather than no file, or an empty one.
constexpr std::string_view kWhy =
    "could not run: Post \"http://127.0.0.1:8080/v1/auth/login/device\": connect "
    "127.0.0.1:8080: connection refused";

TEST(CheckCouldNotRun, JunitHasOneTestcaseWithAnError) {
  EXPECT_EQ(check::junitCouldNotRun(kUrl, kWhy, milliseconds(12)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuite name=\"device_login check\" tests=\"1\" failures=\"0\" errors=\"1\" "
            "skipped=\"0\" time=\"0.012\">\n"
            "  <properties>\n"
            "    <property name=\"url\" value=\"http://127.0.0.1:8080/v1/auth/login/device\"/>\n"
            "  </properties>\n"
            "  <testcase classname=\"device_login.check\" name=\"could not run\" time=\"0.012\">\n"
            "    <error message=\"could not run: Post &quot;http://127.0.0.1:8080/v1/auth/login/"
            "device&quot;: connect 127.0.0.1:8080: connection refused\" type=\"could not run\">"
            "could not run: Post &quot;http://127.0.0.1:8080/v1/auth/login/device&quot;: connect "
            "127.0.0.1:8080: connection refused</error>\n"
            "  </testcase>\n"
            "</testsuite>\n");
}

TEST(CheckCouldNotRun, JsonHasTheErrorAndNoResults) {
  EXPECT_EQ(
      check::jsonCouldNotRun(kUrl, kWhy, true),
      R"({"url":"http://127.0.0.1:8080/v1/auth/login/device","strict":true,)"
      R"("error":"could not run: Post \"http://127.0.0.1:8080/v1/auth/login/device\": connect 127.0.0.1:8080: connection refused",)"
      R"("results":[],"passed":0,"failed":0,"warnings":0,"skipped":0,"exit_status":2})"
      "\n");
}

TEST(CheckCouldNotRun, MarkdownHasTheHeadingAndTheCause) {
  EXPECT_EQ(check::markdownCouldNotRun(kUrl, "could not run: no such host <a|b>"),
            "### device_login check of http://127.0.0.1:8080/v1/auth/login/device\n"
            "\n"
            "could not run: no such host &#60;a&#124;b&#62;\n");
}

TEST(CheckCouldNotRun, GithubHasOneError) {
  EXPECT_EQ(check::githubCouldNotRun("could not run: 100%\nbroken"),
            "::error title=device_login check::could not run: 100%25%0Abroken\n");
}

}  // namespace
