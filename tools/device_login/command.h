// The subcommands of device_login. Each one registers its options on the program's parser
// and hands back the action that runs it once the whole command line has been parsed.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace device_login {

// Exit statuses shared by every subcommand.
inline constexpr int kExitUsage = 64;  // a usage error: one line on standard error

struct Subcommand {
  CLI::App* app = nullptr;
  std::function<int()> run;  // the exit status
};

Subcommand addLoginCommand(CLI::App& program);
Subcommand addCheckCommand(CLI::App& program);
Subcommand addLoadCommand(CLI::App& program);
Subcommand addMergeCommand(CLI::App& program);

}  // namespace device_login
