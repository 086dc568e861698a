// The scenario table's choices: which scenarios --skip and --only leave out and the one line
// for an unknown ID; T4's level (information, never a warning); the time a certificate has
// left as T1 shows it; and the report files, which a reader finds whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/file_io.h"
#include "tools/device_login/check/report_file.h"
#include "tools/device_login/check/scenario.h"
#include "tools/device_login/check/scenario_selection.h"
#include "tools/device_login/check/time_left.h"

namespace {

TEST(CheckSelection, SkipAndOnlyLeaveScenariosOutWithTheReason) {
  struct Case {
    std::vector<std::string> only;
    std::vector<std::string> skip;
    std::string id;
    std::string leftOut;
  };
  const Case cases[] = {
      {{}, {}, "M1", ""},
      {{}, {"T2", "M3"}, "M3", "left out by --skip"},
      {{}, {"T2", "M3"}, "M4", ""},
      {{"M1", "T2"}, {}, "T2", ""},
      {{"M1", "T2"}, {}, "S1", "left out: not named by --only"},
      {{"M1", "T2"}, {"T2"}, "T2", "left out by --skip"},
  };
  for (const Case& c : cases) {
    check::Selection selection{c.only, c.skip};
    EXPECT_EQ(selection.leftOutBecause(c.id), c.leftOut) << c.id;
  }
}

TEST(CheckSelection, AnUnknownIdIsOneLineListingTheScenarios) {
  EXPECT_EQ(check::unknownScenarioIds("--skip", {"T2", "M1", "I2"}), "");
  EXPECT_EQ(check::unknownScenarioIds("--only", {}), "");
  const std::string known =
      "the scenarios are M1, M2, M3, M4, M5, M6, M7, S1, S2, S3, S4, S5, S6, T1, T2, T3, T4, "
      "I1, I2";
  EXPECT_EQ(check::unknownScenarioIds("--skip", {"T2", "X9"}),
            "--skip: no scenario \"X9\"; " + known);
  EXPECT_EQ(check::unknownScenarioIds("--only", {"t2"}), "--only: no scenario \"t2\"; " + known);
}

// A selection that leaves every scenario out is refused: a check that checked nothing would
// pass. One scenario left to run is enough.
TEST(CheckSelection, LeavingEveryScenarioOutIsRefused) {
  struct Case {
    std::vector<std::string> only;
    std::vector<std::string> skip;
    std::string problem;
  };
  const std::string none = "--skip and --only leave no scenario to run";
  const Case cases[] = {
      {{}, {}, ""},
      {{"T2"}, {}, ""},
      {{"T2", "M1"}, {"T2"}, ""},
      {{"T2"}, {"T2"}, none},
      {{"T2", "M1"}, {"M1", "T2"}, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check::nothingSelected(check::Selection{c.only, c.skip}), c.problem);
  }
  check::Selection everything;
  for (const check::Scenario& scenario : check::allScenarios()) {
    everything.skip.emplace_back(scenario.id);
  }
  EXPECT_EQ(check::nothingSelected(everything), none);
}

// Whether a server offers HTTP/2 is no rule of a login server: T4 informs and never warns,
// so that --strict does not fail on it.
TEST(CheckScenarios, T4IsInformation) {
  const std::vector<check::Scenario>& scenarios = check::allScenarios();
  auto t4 = std::find_if(scenarios.begin(), scenarios.end(),
                         [](const check::Scenario& scenario) { return scenario.id == "T4"; });
  ASSERT_NE(t4, scenarios.end());
  EXPECT_EQ(t4->level, check::Level::info);
  EXPECT_EQ(check::verdictFor(t4->level, check::Outcome::Kind::broken), check::Verdict::info);
  EXPECT_FALSE(check::failsCheck(check::verdictFor(t4->level, check::Outcome::Kind::broken), true));
}

TEST(CheckTimeLeft, DaysAndHours) {
  constexpr std::int64_t kHour = 3600;
  constexpr std::int64_t kDay = 24 * kHour;
  struct Case {
    std::int64_t seconds;
    std::int64_t days;
    std::string text;
  };
  const Case cases[] = {
      {5 * kDay - 600, 4, "4 days 23 hours left"},
      {5 * kDay + 59, 5, "5 days 0 hours left"},
      {kDay + kHour, 1, "1 day 1 hour left"},
      {kHour - 1, 0, "0 days 0 hours left"},
      {0, 0, "0 days 0 hours left"},
      {-1, -1, "expired 0 days 0 hours ago"},
      {-(2 * kDay + 5 * kHour + 10), -3, "expired 2 days 5 hours ago"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check::wholeDaysLeft(c.seconds), c.days) << c.seconds;
    EXPECT_EQ(check::timeLeftText(c.seconds), c.text) << c.seconds;
  }
}

class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/check_report_file_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { static_cast<void>(std::system(("rm -rf " + folder_).c_str())); }

  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    std::string command = "ls -A " + folder_;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string name(line);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        found.push_back(name);
      }
      ::pclose(pipe);
    }
    return found;
  }

  std::string folder_;
};

TEST_F(ReportFileTest, TheOldFileStaysUntilTheNewOneIsComplete) {
  std::string path = folder_ + "/check.xml";
  {
    check::ReportFile first;
    ASSERT_FALSE(first.open(path));
    EXPECT_TRUE(first.isOpen());
    ASSERT_FALSE(first.commit("first report\n"));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"check.xml"});
  check::ReportFile second;
  ASSERT_FALSE(second.open(path));
  // While the second is written, the first is there whole beside its temporary.
  EXPECT_EQ(file_io::readFile(path.c_str()).value, "first report\n");
  std::vector<std::string> during = names();
  ASSERT_EQ(during.size(), 2u);
  EXPECT_TRUE(during[1].starts_with("check.xml.")) << during[1];
  ASSERT_FALSE(second.commit("second report\n"));
  EXPECT_FALSE(second.isOpen());
  EXPECT_EQ(file_io::readFile(path.c_str()).value, "second report\n");
  EXPECT_EQ(names(), std::vector<std::string>{"check.xml"});
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0644 & ~mask);
}

TEST_F(ReportFileTest, AFileNeverCommittedLeavesNothing) {
  {
    check::ReportFile file;
    ASSERT_FALSE(file.open(folder_ + "/check.md"));
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(ReportFileTest, AFolderThatIsNotThereIsTheSystemsWord) {
  check::ReportFile file;
  Error error = file.open(folder_ + "/no/check.xml");
  EXPECT_EQ(error.kind(), ErrorKind::io);
  EXPECT_EQ(error.message(), "No such file or directory");
  EXPECT_FALSE(file.isOpen());
}

// A name that is not a regular file is written in place: a device is never replaced.
TEST_F(ReportFileTest, ADeviceIsWrittenInPlace) {
  check::ReportFile file;
  ASSERT_FALSE(file.open("/dev/null"));
  ASSERT_FALSE(file.commit("report\n"));
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

}  // namespace
