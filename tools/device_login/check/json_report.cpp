#include "tools/device_login/check/json_report.h"

#include "text/json_writer.h"

namespace check {

std::string jsonReport(std::string_view url, const std::vector<ScenarioResult>& results,
                       bool strict) {
  std::string out = "{\"url\":";
  json::appendString(out, url);
  out += ",\"strict\":";
  out += strict ? "true" : "false";
  out += ",\"results\":[";
  bool first = true;
  for (const ScenarioResult& result : results) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    json::appendString(out, result.id);
    out += ",\"title\":";
    json::appendString(out, result.title);
    out += ",\"result\":";
    json::appendString(out, verdictName(result.verdict));
    out += ",\"evidence\":";
    json::appendString(out, result.evidence);
    out += ",\"milliseconds\":" + std::to_string(result.elapsed.count());
    out += ",\"cases\":[";
    for (std::size_t i = 0; i < result.cases.size(); ++i) {
      const SubCase& item = result.cases[i];
      if (i > 0) out += ',';
      out += "{\"label\":";
      json::appendString(out, item.label);
      out += ",\"expected\":";
      json::appendString(out, item.expected);
      out += ",\"as_expected\":";
      out += item.asExpected ? "true" : "false";
      out += ",\"evidence\":";
      json::appendString(out, item.evidence);
      out += '}';
    }
    out += "]}";
  }
  Tally counts = tally(results);
  out += "],\"passed\":" + std::to_string(counts.passed) +
         ",\"failed\":" + std::to_string(counts.failed) +
         ",\"warnings\":" + std::to_string(counts.warnings) +
         ",\"skipped\":" + std::to_string(counts.skipped) +
         ",\"exit_status\":" + std::to_string(exitStatus(results, strict)) + "}\n";
  return out;
}

std::string jsonCouldNotRun(std::string_view url, std::string_view why, bool strict) {
  std::string out = "{\"url\":";
  json::appendString(out, url);
  out += ",\"strict\":";
  out += strict ? "true" : "false";
  out += ",\"error\":";
  json::appendString(out, why);
  out +=
      ",\"results\":[],\"passed\":0,\"failed\":0,\"warnings\":0,\"skipped\":0,"
      "\"exit_status\":2}\n";
  return out;
}

}  // namespace check
