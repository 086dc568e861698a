// device_login: the login exchange of test_device_login against any server, a conformance
// check of a server, and sustained load on it. Usage errors print one line on standard
// error and end with status 64.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/device_login/cli.h"
#include "tools/device_login/command.h"

namespace {

void printError(const std::string& line) {
  std::string text = line + "\n";
  const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  static_cast<void>(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    CLI::App program("Device login exchange, conformance check and load for a token server",
                     "device_login");
    program.set_version_flag("--version", "device_login " DLT_VERSION);
    program.require_subcommand(1);
    // Registering options costs more than a login exchange on loopback: when the first
    // argument names a subcommand, only that one is registered (help lists them all).
    // login goes further and registers only the options its command line names.
    using device_login::NamedOptions;
    using Adder = device_login::Subcommand (*)(CLI::App&, const NamedOptions&);
    const std::pair<std::string_view, Adder> adders[] = {
        {"login", device_login::addLoginCommand},
        {"check",
         [](CLI::App& app, const NamedOptions&) { return device_login::addCheckCommand(app); }},
        {"load",
         [](CLI::App& app, const NamedOptions&) { return device_login::addLoadCommand(app); }},
        {"merge",
         [](CLI::App& app, const NamedOptions&) { return device_login::addMergeCommand(app); }},
    };
    std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    bool namesOne = std::any_of(std::begin(adders), std::end(adders),
                                [first](const auto& adder) { return adder.first == first; });
    NamedOptions named = namesOne ? NamedOptions::in({argv + 2, argv + argc}) : NamedOptions::all();
    std::vector<device_login::Subcommand> commands;
    for (const auto& [name, add] : adders) {
      if (!namesOne || name == first) commands.push_back(add(program, named));
    }
    try {
      program.parse(argc, argv);
    } catch (const CLI::Success& asked) {  // help or the version: CLI11 prints it
      device_login::StandardStreams streams;
      return program.exit(asked);
    } catch (const CLI::ParseError& error) {
      // The message names the subcommand whose options failed.
      const CLI::App* failing = &program;
      for (const auto& command : commands) {
        if (command.app->parsed()) failing = command.app;
      }
      printError("device_login" +
                 (failing != &program ? " " + failing->get_name() : std::string()) + ": " +
                 error.what());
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
