// Drives build/envelope_cipher as a child process: standard input from a file, standard
// output and standard error captured in files, environment chosen by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(DLT_BUILD_DIR) + "/envelope_cipher";
constexpr std::string_view kSecret = "test-secret-20-chars";
constexpr std::string_view kNonce = "17979cfe3d85cd15";
constexpr std::string_view kPayload =
    R"({"identifier":"test-device-001","user_agent":"TestDevice/1.0"})";
// The login payload sealed under kSecret and kNonce (docs/vectors.json, "login-payload").
constexpr std::string_view kPayloadData =
    "cwZVhen99+AHxMSf/j54KtwLQzNmNnNilluPqFrbBJyaAkS4Ffe8+DmVWQHUVwrsD4Lzq258V5WV/MWEF0IdWg==";

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, -1 when ended by a signal
};

class EnvelopeCipherTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("envelope_cipher_cli_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(std::string_view name, std::string_view content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Runs the tool with `args`, `input` on standard input and exactly `env` as environment.
  Outcome run(const std::vector<std::string>& args, std::string_view input,
              std::vector<std::string> env = {"DEVICE_LOGIN_SECRET=" + std::string(kSecret)}) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string in = file("stdin", input);
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << kTool;
      return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  fs::path dir_;
};

TEST_F(EnvelopeCipherTool, HelpDocumentsTheCommandsAndTheSecret) {
  const Outcome r = run({"--help"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (std::string_view part :
       {"envelope_cipher seal [--time NONCE]", "envelope_cipher open", "--data BASE64 --time NONCE",
        "DEVICE_LOGIN_SECRET", "DEVICE_LOGIN_SECRET_FILE", "Exit status"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
}

TEST_F(EnvelopeCipherTool, VersionIsOneLine) {
  const Outcome r = run({"--version"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // "envelope_cipher 1.2.3" and a line feed.
  ASSERT_TRUE(r.out.starts_with("envelope_cipher ")) << r.out;
  EXPECT_EQ(r.out.find_first_not_of("0123456789.", 16), r.out.size() - 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
}

TEST_F(EnvelopeCipherTool, SealUnderAGivenNonceIsReproducible) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"seal", "--time", std::string(kNonce)},
        std::vector<std::string>{"seal", "--time=" + std::string(kNonce)}}) {
    const Outcome r = run(args, kPayload);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, R"({"data":")" + std::string(kPayloadData) + R"(","time":")" +
                         std::string(kNonce) + "\"}\n");
  }
}

TEST_F(EnvelopeCipherTool, SealThenOpenGivesTheBytesBack) {
  const std::string plain = "{\"text\":\"Zoë\\n東京\"}\n  with a trailing line\n";
  const Outcome sealed = run({"seal"}, plain);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const std::string prefix = R"({"data":")";
  ASSERT_EQ(sealed.out.substr(0, prefix.size()), prefix);
  const std::size_t time = sealed.out.find(R"(","time":")");
  ASSERT_NE(time, std::string::npos);
  const std::string nonce = sealed.out.substr(time + 10, 16);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  EXPECT_EQ(sealed.out.substr(time + 26), "\"}\n");

  const Outcome opened = run({"open"}, sealed.out);
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.err, "");
  EXPECT_EQ(opened.out, plain);

  const std::string data = sealed.out.substr(prefix.size(), time - prefix.size());
  const Outcome byMembers = run({"open", "--data", data, "--time", nonce}, "");
  EXPECT_EQ(byMembers.status, 0) << byMembers.err;
  EXPECT_EQ(byMembers.out, plain);

  const Outcome byFile =
      run({"open", "--data-file", file("data", data + "\n"), "--time=" + nonce}, "");
  EXPECT_EQ(byFile.status, 0) << byFile.err;
  EXPECT_EQ(byFile.out, plain);
}

TEST_F(EnvelopeCipherTool, OpensTheRecordedVector) {
  const Outcome r =
      run({"open", "--data", std::string(kPayloadData), "--time", std::string(kNonce)}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPayload);
}

TEST_F(EnvelopeCipherTool, SecretFromAFileWithoutItsLineBreak) {
  const std::string path = file("secret", std::string(kSecret) + "\n");
  const Outcome r =
      run({"open", "--data", std::string(kPayloadData), "--time", std::string(kNonce)}, "",
          {"DEVICE_LOGIN_SECRET_FILE=" + path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPayload);
}

TEST_F(EnvelopeCipherTool, LargeTextsRoundTrip) {
  std::string plain;
  for (int i = 0; plain.size() < (3u << 20); ++i) plain += "{\"line\":" + std::to_string(i) + "}\n";
  const Outcome sealed = run({"seal", "--time", "1"}, plain);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const Outcome opened = run({"open"}, sealed.out);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_TRUE(opened.out == plain);
}

TEST_F(EnvelopeCipherTool, DecodeBase64UsesTheClientRules) {
  const Outcome ok = run({"decode-base64"}, "Zm9v\r\nYmFy\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "foobar");
  const Outcome bad = run({"decode-base64"}, "Zm9vYg=");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "envelope_cipher: illegal base64 data at input byte 7\n");
}

struct FailureCase {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  std::string err;  // the whole of standard error
  bool noSecret = false;
};

TEST_F(EnvelopeCipherTool, FailuresPrintOneLineAndExitOne) {
  const std::string data(kPayloadData);
  const FailureCase cases[] = {
      {"empty input", {"open"}, "", "the input is not an envelope: unexpected end of JSON input"},
      {"a JSON string", {"open"}, "\"x\"", ""},
      {"not JSON", {"open"}, "<html>", ""},
      {"data of another type", {"open"}, R"({"data":1,"time":"1"})", ""},
      {"bad base64",
       {"open"},
       R"({"data":"Zm9v-_8=","time":"1"})",
       "open: illegal base64 data at input byte 4"},
      {"empty data",
       {"open"},
       R"({"data":"","time":"1"})",
       "open: UnPadding error (wrong secret or nonce text?)"},
      {"no members", {"open"}, "{}", "open: UnPadding error (wrong secret or nonce text?)"},
      {"3-byte ciphertext",
       {"open", "--data", "YWJj", "--time", "1"},
       "",
       "open: ciphertext is not a multiple of the block size"},
      {"18-byte ciphertext",
       {"open", "--data", "eHh4eHh4eHh4eHh4eHh4eHh4", "--time", "1"},
       "",
       "open: ciphertext is not a multiple of the block size"},
      {"wrong nonce", {"open", "--data", data, "--time", "17979cfe3d85cd16"}, "", ""},
      {"no secret",
       {"seal"},
       "x",
       "no shared secret: set DEVICE_LOGIN_SECRET or DEVICE_LOGIN_SECRET_FILE",
       true},
      {"no command", {}, "", "missing command: seal, open or decode-base64 (see --help)"},
      {"unknown command",
       {"frobnicate"},
       "",
       "unknown command: expected seal, open or decode-base64 (see --help)"},
      {"unknown option",
       {"seal", "--secret=abc"},
       "",
       "unexpected argument (this command takes --time; see --help)"},
      {"stray word",
       {"open", "abc"},
       "",
       "unexpected argument (this command takes --time --data --data-file; see --help)"},
      {"--data-file without --time", {"open", "--data-file", "x"}, "", "--data-file needs --time"},
      {"--time without a value", {"seal", "--time"}, "", "option --time needs a value"},
      {"--time twice", {"seal", "--time", "1", "--time", "2"}, "", "option --time given twice"},
      {"--time= twice", {"seal", "--time=1", "--time=2"}, "", "option --time given twice"},
      {"decode-base64 with a word",
       {"decode-base64", "abc"},
       "",
       "decode-base64 takes no arguments (see --help)"},
      {"a word after a value",
       {"seal", "--time", "1", "abc"},
       "",
       "unexpected argument (this command takes --time; see --help)"},
      {"--data without --time", {"open", "--data", data}, "", "--data needs --time"},
      {"--time without --data", {"open", "--time", "1"}, "", "--time needs --data or --data-file"},
      {"--data and --data-file",
       {"open", "--data", data, "--data-file", "x", "--time", "1"},
       "",
       "give --data or --data-file, not both"},
      {"--data-file missing",
       {"open", "--data-file", "/nonexistent/data", "--time", "1"},
       "",
       "cannot read --data-file /nonexistent/data: No such file or directory"},
  };
  for (const auto& c : cases) {
    const Outcome r = c.noSecret ? run(c.args, c.input, {}) : run(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    ASSERT_FALSE(r.err.empty()) << c.what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("envelope_cipher: ", 0), 0u) << c.what << ": " << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, "envelope_cipher: " + c.err + "\n") << c.what;
    }
  }
}

TEST_F(EnvelopeCipherTool, WrongSecretIsAnError) {
  for (std::string_view secret : {"test-secret-20-charz", "x", "another secret entirely"}) {
    const Outcome r =
        run({"open", "--data", std::string(kPayloadData), "--time", std::string(kNonce)}, "",
            {"DEVICE_LOGIN_SECRET=" + std::string(secret)});
    EXPECT_EQ(r.status, 1) << secret;
    EXPECT_EQ(r.out, "") << secret;
    EXPECT_TRUE(r.err == "envelope_cipher: open: UnPadding error (wrong secret or nonce text?)\n" ||
                r.err ==
                    "envelope_cipher: open: the plaintext is not UTF-8 text (wrong secret or "
                    "nonce text?)\n")
        << r.err;
  }
}

TEST_F(EnvelopeCipherTool, SecretIsNeverPrinted) {
  const std::string secret = "Never-Printed-Secret-7f3a";
  const std::vector<std::string> env{"DEVICE_LOGIN_SECRET=" + secret};
  const std::vector<std::vector<std::string>> argsList = {
      {"seal"},          {"seal", "--time", "1"}, {"open"}, {"open", "--data", "x", "--time", "1"},
      {"seal", secret},  {"open", "--" + secret}, {secret}, {"seal", "--time=1", secret},
      {"decode-base64"},
  };
  for (const auto& args : argsList) {
    for (std::string_view input : {"", "{}", "plain", "{\"data\":\"AAAA\",\"time\":\"\"}"}) {
      const Outcome r = run(args, input, env);
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

}  // namespace
