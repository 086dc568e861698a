// device_login merge: not built yet.
#include <CLI/CLI.hpp>

#include "tools/device_login/command.h"

namespace device_login {

Subcommand addMergeCommand(CLI::App& program) {
  Subcommand command;
  command.app = program.add_subcommand("merge", "(not built yet)");
  command.run = [] { return 2; };
  return command;
}

}  // namespace device_login
