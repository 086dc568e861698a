#include "scripts/shared_secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "tests/support/temp_file.h"

namespace {

constexpr const char* kNoSecret =
    "no shared secret: set DEVICE_LOGIN_SECRET or DEVICE_LOGIN_SECRET_FILE";
constexpr const char* kEmptyFile =
    "no shared secret: DEVICE_LOGIN_SECRET is not set and the file named by "
    "DEVICE_LOGIN_SECRET_FILE is empty";
constexpr const char* kMissingFile =
    "no shared secret: DEVICE_LOGIN_SECRET is not set and the file named by "
    "DEVICE_LOGIN_SECRET_FILE cannot be read: No such file or directory";

struct Case {
  const char* name;
  std::optional<std::string> variable;     // DEVICE_LOGIN_SECRET, unset when empty optional
  std::optional<std::string> fileContent;  // a file named by DEVICE_LOGIN_SECRET_FILE
  const char* fileVariableOverride;        // DEVICE_LOGIN_SECRET_FILE when no file is made
  std::string secret;                      // expected secret on success
  const char* error;                       // expected description, nullptr on success
};

class SecretTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    ::unsetenv("DEVICE_LOGIN_SECRET");
    ::unsetenv("DEVICE_LOGIN_SECRET_FILE");
  }
};

TEST_P(SecretTest, ReadsTheSecretOrNamesBothVariables) {
  const Case& c = GetParam();
  ::unsetenv("DEVICE_LOGIN_SECRET");
  ::unsetenv("DEVICE_LOGIN_SECRET_FILE");
  if (c.variable) ::setenv("DEVICE_LOGIN_SECRET", c.variable->c_str(), 1);
  std::optional<TempFile> file;
  if (c.fileContent) {
    file.emplace(*c.fileContent);
    ::setenv("DEVICE_LOGIN_SECRET_FILE", file->path().c_str(), 1);
  } else if (c.fileVariableOverride != nullptr) {
    ::setenv("DEVICE_LOGIN_SECRET_FILE", c.fileVariableOverride, 1);
  }

  Result<std::string> got = secret::readSharedSecret();
  if (c.error == nullptr) {
    ASSERT_TRUE(got.ok()) << got.error.message();
    EXPECT_EQ(got.value, c.secret);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error.message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SecretTest,
    ::testing::Values(
        Case{
            "VariableOnly", "var-secret-0123456789", {}, nullptr, "var-secret-0123456789", nullptr},
        Case{"VariableKeptWhole", " x\n", {}, nullptr, " x\n", nullptr},
        Case{"VariableWinsOverFile", "from-variable", "from-file", nullptr, "from-variable",
             nullptr},
        Case{"EmptyVariableFallsBackToFile", "", "from-file", nullptr, "from-file", nullptr},
        Case{"FileWithoutLineBreak", {}, "file-secret", nullptr, "file-secret", nullptr},
        Case{"FileDropsOneLineFeed", {}, "file-secret\n", nullptr, "file-secret", nullptr},
        Case{"FileDropsOneCrLf", {}, "file-secret\r\n", nullptr, "file-secret", nullptr},
        Case{"FileKeepsASecondLineBreak", {}, "file-secret\n\n", nullptr, "file-secret\n", nullptr},
        Case{
            "FileKeepsALoneCarriageReturn", {}, "file-secret\r", nullptr, "file-secret\r", nullptr},
        Case{"FileKeepsInnerBytes",
             {},
             std::string(" a\0b \n", 6),
             nullptr,
             std::string(" a\0b ", 5),
             nullptr},
        Case{"Neither", {}, {}, nullptr, "", kNoSecret},
        Case{"EmptyVariableNoFile", "", {}, nullptr, "", kNoSecret},
        Case{"EmptyFileVariable", {}, {}, "", "", kNoSecret},
        Case{"EmptyFile", {}, "", nullptr, "", kEmptyFile},
        Case{"FileOfOnlyALineBreak", {}, "\n", nullptr, "", kEmptyFile},
        Case{"FileOfOnlyCrLf", {}, "\r\n", nullptr, "", kEmptyFile},
        Case{"MissingFile", {}, {}, "/nonexistent/secret-file", "", kMissingFile}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SecretTest, UnreadableFileNamesTheReasonNotTheContent) {
  ::unsetenv("DEVICE_LOGIN_SECRET");
  ::setenv("DEVICE_LOGIN_SECRET_FILE", "/tmp", 1);  // a directory: open succeeds, read fails
  Result<std::string> got = secret::readSharedSecret();
  ::unsetenv("DEVICE_LOGIN_SECRET_FILE");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error.message(),
            "no shared secret: DEVICE_LOGIN_SECRET is not set and the file named by "
            "DEVICE_LOGIN_SECRET_FILE cannot be read: Is a directory");
}

}  // namespace
