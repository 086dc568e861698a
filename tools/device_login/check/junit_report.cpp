#include "tools/device_login/check/junit_report.h"

#include <chrono>
#include <cstdio>

#include "text/xml_escape.h"

namespace check {

namespace {

std::string secondsText(std::chrono::milliseconds elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(elapsed.count()) / 1000.0);
  return text;
}

}  // namespace

std::string junitReport(std::string_view url, const std::vector<ScenarioResult>& results,
                        bool strict) {
  int failures = 0;
  int skipped = 0;
  std::chrono::milliseconds total{0};
  for (const ScenarioResult& result : results) {
    if (failsCheck(result.verdict, strict)) ++failures;
    if (result.verdict == Verdict::skip) ++skipped;
    total += result.elapsed;
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuite name=\"device_login check\" tests=\"" + std::to_string(results.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
         std::to_string(skipped) + "\" time=\"" + secondsText(total) + "\">\n";
  out += "  <properties>\n    <property name=\"url\" value=\"";
  xml::appendEscaped(out, url);
  out += "\"/>\n  </properties>\n";
  for (const ScenarioResult& result : results) {
    out += "  <testcase classname=\"device_login.check\" name=\"";
    xml::appendEscaped(out, result.id + " " + result.title);
    out += "\" time=\"" + secondsText(result.elapsed) + "\">\n";
    if (failsCheck(result.verdict, strict)) {
      out += "    <failure message=\"";
      xml::appendEscaped(out, result.evidence);
      out += "\" type=\"";
      out += verdictName(result.verdict);
      out += "\">";
      xml::appendEscaped(out, result.evidence);
      out += "</failure>\n";
    }
    if (result.verdict == Verdict::skip) {
      out += "    <skipped message=\"";
      xml::appendEscaped(out, result.evidence);
      out += "\"/>\n";
    }
    out += "    <system-out>";
    out += verdictName(result.verdict);
    out += ' ';
    xml::appendEscaped(out, result.evidence);
    out += "</system-out>\n  </testcase>\n";
  }
  out += "</testsuite>\n";
  return out;
}

std::string junitCouldNotRun(std::string_view url, std::string_view why,
                             std::chrono::milliseconds elapsed) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<testsuite name=\"device_login check\" tests=\"1\" failures=\"0\" errors=\"1\" "
      "skipped=\"0\" time=\"" +
      secondsText(elapsed) + "\">\n";
  out += "  <properties>\n    <property name=\"url\" value=\"";
  xml::appendEscaped(out, url);
  out += "\"/>\n  </properties>\n";
  out += "  <testcase classname=\"device_login.check\" name=\"could not run\" time=\"" +
         secondsText(elapsed) + "\">\n";
  out += "    <error message=\"";
  xml::appendEscaped(out, why);
  out += "\" type=\"could not run\">";
  xml::appendEscaped(out, why);
  out += "</error>\n  </testcase>\n</testsuite>\n";
  return out;
}

}  // namespace check
