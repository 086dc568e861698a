// device_login login: not built yet.
#include <CLI/CLI.hpp>

#include "tools/device_login/command.h"

namespace device_login {

Subcommand addLoginCommand(CLI::App& program) {
  Subcommand command;
  command.app = program.add_subcommand("login", "(not built yet)");
  command.run = [] { return 2; };
  return command;
}

}  // namespace device_login
