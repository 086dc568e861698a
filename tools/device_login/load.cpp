// device_login load: not built yet.
#include <CLI/CLI.hpp>

#include "tools/device_login/command.h"

namespace device_login {

Subcommand addLoadCommand(CLI::App& program) {
  Subcommand command;
  command.app = program.add_subcommand("load", "(not built yet)");
  command.run = [] { return 2; };
  return command;
}

}  // namespace device_login
