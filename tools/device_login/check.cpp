// device_login check: not built yet.
#include <CLI/CLI.hpp>

#include "tools/device_login/command.h"

namespace device_login {

Subcommand addCheckCommand(CLI::App& program) {
  Subcommand command;
  command.app = program.add_subcommand("check", "(not built yet)");
  command.run = [] { return 2; };
  return command;
}

}  // namespace device_login
