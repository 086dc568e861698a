#include "tools/device_login/check/table_report.h"

#include <algorithm>

namespace check {

namespace {

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  out.append(width - std::min(width, text.size()) + 2, ' ');
}

}  // namespace

std::string tableReport(std::string_view url, const std::vector<ScenarioResult>& results) {
  std::size_t idWidth = 2;
  std::size_t titleWidth = 5;
  for (const ScenarioResult& result : results) {
    idWidth = std::max(idWidth, result.id.size());
    titleWidth = std::max(titleWidth, result.title.size());
  }
  std::string out = "check of " + std::string(url) + "\n\n";
  auto row = [&](std::string_view id, std::string_view title, std::string_view verdict,
                 std::string_view evidence) {
    appendPadded(out, id, idWidth);
    appendPadded(out, title, titleWidth);
    appendPadded(out, verdict, 6);
    out += evidence;
    out += '\n';
  };
  row("id", "title", "result", "evidence");
  for (const ScenarioResult& result : results) {
    row(result.id, result.title, verdictName(result.verdict), result.evidence);
  }
  out += '\n';
  out += summaryLine(tally(results));
  out += '\n';
  return out;
}

}  // namespace check
