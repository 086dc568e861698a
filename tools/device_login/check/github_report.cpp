#include "tools/device_login/check/github_report.h"

namespace check {

namespace {

std::string escaped(std::string_view text, bool property) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case ':':
        out += property ? "%3A" : ":";
        break;
      case ',':
        out += property ? "%2C" : ",";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string escapeWorkflowData(std::string_view text) {
  return escaped(text, false);
}

std::string escapeWorkflowProperty(std::string_view text) {
  return escaped(text, true);
}

std::string githubCommands(const std::vector<ScenarioResult>& results) {
  std::string out;
  for (const ScenarioResult& result : results) {
    std::string_view command;
    if (result.verdict == Verdict::fail) {
      command = "error";
    } else if (result.verdict == Verdict::warn) {
      command = "warning";
    } else {
      continue;
    }
    out += "::";
    out += command;
    out += " title=" + escapeWorkflowProperty(result.id + " " + result.title) +
           "::" + escapeWorkflowData(result.evidence) + "\n";
  }
  return out;
}

std::string githubCouldNotRun(std::string_view why) {
  return "::error title=device_login check::" + escapeWorkflowData(why) + "\n";
}

}  // namespace check
