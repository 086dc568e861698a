#include "tools/device_login/check/markdown_report.h"

namespace check {

std::string markdownText(std::string_view text) {
  static constexpr std::string_view kSyntax = "\\`*_~[]<>&|#\r\n";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSyntax.find(c) == std::string_view::npos) {
      out += c;
    } else {
      out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    }
  }
  return out;
}

std::string markdownReport(std::string_view url, const std::vector<ScenarioResult>& results) {
  std::string out = "### device_login check of " + markdownText(url) + "\n\n";
  out += "| id | title | result | evidence |\n| --- | --- | --- | --- |\n";
  for (const ScenarioResult& result : results) {
    out += "| " + markdownText(result.id) + " | " + markdownText(result.title) + " | ";
    out += verdictName(result.verdict);
    out += " | " + markdownText(result.evidence) + " |\n";
  }
  out += "\n" + summaryLine(tally(results)) + "\n";
  return out;
}

std::string markdownCouldNotRun(std::string_view url, std::string_view why) {
  return "### device_login check of " + markdownText(url) + "\n\n" + markdownText(why) + "\n";
}

}  // namespace check
