// device_login: the login exchange of test_device_login against any server, a conformance
// check of a server, and sustained load on it. Usage errors print one line on standard
// error and end with status 64.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_reply.h"
#include "text/quoting.h"
#include "tools/device_login/command.h"

namespace {

void printError(const std::string& line) {
  std::string out = quoting::lineSafe(line) + "\n";
  const ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  static_cast<void>(ignored);
}

bool isOption(std::string_view word) {
  return word.starts_with('-');
}

// Whether one of the subcommands is called `word`.
bool names(const std::vector<device_login::Subcommand>& commands, std::string_view word) {
  return std::any_of(commands.begin(), commands.end(),
                     [word](const auto& command) { return command.app->get_name() == word; });
}

// "subcommands: login, check, load, merge"
std::string subcommandList(const std::vector<device_login::Subcommand>& commands) {
  std::string out = "subcommands:";
  for (const auto& command : commands) {
    out += (out.back() == ':' ? " " : ", ") + command.app->get_name();
  }
  return out;
}

// "device_login login: <what CLI11 found>", naming the subcommand whose options failed.
std::string usageLine(const std::vector<device_login::Subcommand>& commands,
                      const CLI::ParseError& error) {
  std::string where = "device_login";
  for (const auto& command : commands) {
    if (command.app->parsed()) where += " " + command.app->get_name();
  }
  return where + ": " + error.what();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    CLI::App program("Device login exchange, conformance check and load for a token server",
                     "device_login");
    program.set_version_flag("--version", "device_login " DLT_VERSION);
    program.require_subcommand(1);
    const std::vector<device_login::Subcommand> commands = {
        device_login::addLoginCommand(program),
        device_login::addCheckCommand(program),
        device_login::addLoadCommand(program),
        device_login::addMergeCommand(program),
    };
    if (argc > 1 && !isOption(argv[1]) && !names(commands, argv[1])) {
      printError("device_login: unknown subcommand " + http::quoted(argv[1]) + "; " +
                 subcommandList(commands));
      return device_login::kExitUsage;
    }
    try {
      program.parse(argc, argv);
    } catch (const CLI::Success& asked) {  // help or the version: CLI11 prints it
      return program.exit(asked);
    } catch (const CLI::RequiredError& error) {
      if (program.get_subcommands().empty()) {
        printError("device_login: a subcommand is required; " + subcommandList(commands));
        return device_login::kExitUsage;
      }
      printError(usageLine(commands, error));
      return device_login::kExitUsage;
    } catch (const CLI::ParseError& error) {
      printError(usageLine(commands, error));
      return device_login::kExitUsage;
    }
    for (const auto& command : commands) {
      if (command.app->parsed()) return command.run();
    }
    return device_login::kExitUsage;
  } catch (const std::bad_alloc&) {
    printError("device_login: out of memory");
  } catch (const std::exception& failure) {
    printError(std::string("device_login: unexpected failure: ") + failure.what());
  }
  return 2;
}
