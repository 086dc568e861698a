// The check's three reports (table, JSON, JUnit XML) and the counts and exit status beneath
// them, for a fixed set of results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/device_login/check/json_report.h"
#include "tools/device_login/check/junit_report.h"
#include "tools/device_login/check/table_report.h"
#include "tools/device_login/check/verdict.h"

namespace {

using check::ScenarioResult;
using check::Verdict;
using std::chrono::milliseconds;

constexpr std::string_view kUrl = "http://127.0.0.1:8080/v1/auth/login/device";

std::vector<ScenarioResult> mixedResults() {
  return {
      {"M1", "valid login", Verdict::pass, R"(HTTP 200, code=200 message="ok")", milliseconds(4)},
      {"M3", "wrong secret", Verdict::fail, R"(HTTP 500, body is not JSON: <html> & "quotes")",
       milliseconds(1250)},
      {"S1", "replay", Verdict::warn, "second send: HTTP 200, code=200 message=\"ok\"",
       milliseconds(0)},
      {"I1", "latency", Verdict::info, "20 logins, 20 accepted: median 0.2 ms, slowest 0.9 ms",
       milliseconds(31)},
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
      R"({"id":"M1","title":"valid login","result":"PASS","evidence":"HTTP 200, code=200 message=\"ok\"","milliseconds":4},)"
      R"({"id":"M3","title":"wrong secret","result":"FAIL","evidence":"HTTP 500, body is not JSON: \u003chtml\u003e \u0026 \"quotes\"","milliseconds":1250},)"
      R"({"id":"S1","title":"replay","result":"WARN","evidence":"second send: HTTP 200, code=200 message=\"ok\"","milliseconds":0},)"
      R"({"id":"I1","title":"latency","result":"INFO","evidence":"20 logins, 20 accepted: median 0.2 ms, slowest 0.9 ms","milliseconds":31}],)"
      R"("passed":1,"failed":1,"warnings":1,"exit_status":1})"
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

}  // namespace
