#include "tools/device_login/check/scenario_selection.h"

#include <algorithm>

#include "tools/device_login/check/scenario.h"

namespace check {

namespace {

bool holds(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string Selection::leftOutBecause(std::string_view id) const {
  if (holds(skip, id)) return "left out by --skip";
  if (!only.empty() && !holds(only, id)) return "left out: not named by --only";
  return "";
}

std::string unknownScenarioIds(std::string_view option, const std::vector<std::string>& ids) {
  const std::vector<Scenario>& scenarios = allScenarios();
  for (const std::string& id : ids) {
    bool known = std::any_of(scenarios.begin(), scenarios.end(),
                             [&id](const Scenario& scenario) { return scenario.id == id; });
    if (known) continue;
    std::string line = std::string(option) + ": no scenario \"" + id + "\"; the scenarios are ";
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      if (i > 0) line += ", ";
      line += scenarios[i].id;
    }
    return line;
  }
  return "";
}

std::string nothingSelected(const Selection& selection) {
  const std::vector<Scenario>& scenarios = allScenarios();
  bool anyRuns = std::any_of(scenarios.begin(), scenarios.end(), [&selection](const Scenario& s) {
    return selection.leftOutBecause(s.id).empty();
  });
  return anyRuns ? "" : "--skip and --only leave no scenario to run";
}

}  // namespace check
