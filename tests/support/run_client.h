// Runs a built program (build/test_device_login by default) as a child process with exactly
// the environment a test chooses, standard input from /dev/null, standard output and standard
// error captured through pipes, under a wall-clock bound after which the child is killed.
// expectCleanEnd checks how every run of the client must end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sanitizer_build.h"

namespace e2e {

// The port that the client talks to (on 127.0.0.1), and so the one e2e scripted servers use.
inline constexpr std::uint16_t kClientPort = 8080;

inline const std::string kClientPath = std::string(DLT_BUILD_DIR) + "/test_device_login";
inline const std::string kServerPath = std::string(DLT_BUILD_DIR) + "/device_login_server";

// The shared secret of the end-to-end tests; the client and the test open each other's
// envelopes with it.
inline constexpr std::string_view kTestSecret = "e2e-test-secret-0001";

struct RunResult {
  std::string out;
  std::string err;
  bool exited = false;    // ended through exit (not a signal)
  int exitStatus = -1;    // its status when it exited
  int signal = 0;         // the signal that ended it otherwise
  bool timedOut = false;  // killed because the bound passed
  long maxRssKib = 0;     // the child's peak resident memory (getrusage's ru_maxrss)
};

// The environment for a child: `entries` ("NAME=value") plus the sanitizer settings of the
// test process, so that a sanitizer build behaves the same in the child.
inline std::vector<std::string> environment(std::vector<std::string> entries) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

// The usual client environment: the test secret and nothing else.
inline std::vector<std::string> clientEnvironment() {
  return environment({"DEVICE_LOGIN_SECRET=" + std::string(kTestSecret)});
}

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  Process(const std::string& program, const std::vector<std::string>& env,
          const std::vector<std::string>& args = {})
      : started_(Clock::now()) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    if (spawned != 0) {
      pid_ = -1;
      closePipes();
      throw std::runtime_error("cannot start " + program);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    closePipes();
  }

  // Reads standard output until what arrived so far contains `marker`, the child closes it,
  // or `bound` (counted from now) passes. Returns everything read from standard output so far.
  const std::string& readStdoutUntil(std::string_view marker, std::chrono::milliseconds bound) {
    Clock::time_point until = Clock::now() + bound;
    while (result_.out.find(marker) == std::string::npos && out_ >= 0) {
      if (!pump(until)) break;
    }
    return result_.out;
  }

  // The same for standard error: a server's start line, for instance.
  const std::string& readStderrUntil(std::string_view marker, std::chrono::milliseconds bound) {
    Clock::time_point until = Clock::now() + bound;
    while (result_.err.find(marker) == std::string::npos && err_ >= 0) {
      if (!pump(until)) break;
    }
    return result_.err;
  }

  // Closes the reading end of standard output: the child's later prints meet a closed pipe.
  void closeStdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // Sends `sig` to the child.
  void sendSignal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Collects the rest of the output and the exit status. The child is killed when it has not
  // ended `bound` after it was started.
  RunResult finish(std::chrono::milliseconds bound) {
    Clock::time_point until = started_ + bound;
    while (out_ >= 0 || err_ >= 0) {
      if (!pump(until)) {
        result_.timedOut = true;
        ::kill(pid_, SIGKILL);
        break;
      }
    }
    int status = 0;
    rusage usage{};
    if (result_.timedOut) {
      ::wait4(pid_, &status, 0, &usage);
    } else {
      // Output closed; the child may still be ending, and may keep running past the bound.
      for (;;) {
        pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) break;
        if (Clock::now() >= until) {
          result_.timedOut = true;
          ::kill(pid_, SIGKILL);
          ::wait4(pid_, &status, 0, &usage);
          break;
        }
        ::usleep(1000);
      }
    }
    result_.maxRssKib = usage.ru_maxrss;
    pid_ = -1;
    closePipes();
    result_.exited = WIFEXITED(status);
    result_.exitStatus = result_.exited ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result_;
  }

  // Seconds since the child was started.
  double elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
  }

 private:
  // Waits for output until `until`, reads what is there; false when the time is up.
  bool pump(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    drain(fds[0], out_, result_.out);
    drain(fds[1], err_, result_.err);
    return true;
  }

  static void drain(const pollfd& polled, int& fd, std::string& into) {
    if (fd < 0 || polled.revents == 0) return;
    char chunk[65536];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  void closePipes() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
  }

  Clock::time_point started_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  RunResult result_;
};

// Whether something accepts connections on 127.0.0.1:kClientPort (a server started by the test).
inline bool clientPortOpen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kClientPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// How long a run may take beyond its 10-second deadline: process start and exit, and writing
// out what arrived. Sanitizer builds release and check big buffers several times slower.
#if defined(DLT_ADDRESS_SANITIZER)
inline constexpr std::chrono::seconds kRunBound{30};
#else
inline constexpr std::chrono::seconds kRunBound{15};
#endif

// Runs the client to its end with `env`, killing it after `bound`.
inline RunResult runClient(const std::vector<std::string>& env = clientEnvironment(),
                           std::chrono::milliseconds bound = kRunBound) {
  Process client(kClientPath, env);
  return client.finish(bound);
}

// Every run ends by itself within its bound, with exit status 0 and nothing on standard error.
inline void expectCleanEnd(const RunResult& run) {
  EXPECT_FALSE(run.timedOut) << "the run outlived its bound";
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace e2e
