// The option names a command line holds, so that a subcommand can register with the parser
// only the options that can matter to this run.
//
// CLI11 spends some ten thousand instructions registering one option, and a login over
// loopback is short enough for that to show (bench/compare_login.sh). An option that no word
// of the command line names keeps its default whether it is registered or not, and cannot
// change how the other words parse: CLI11 takes the word after a valued option as its value
// whatever it looks like, tells options from values by their dashes alone and matches no
// prefixes. So registering only the named options parses every command line exactly as
// registering all of them does. The test over words is generous: every letter of a word that
// starts with one dash counts as a short name (a value attached to a short option included),
// and a word that asks for help names every option, since help lists them all.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace device_login {

class NamedOptions {
 public:
  // Every option counts as named.
  static NamedOptions all();
  // The names in a subcommand's words (the arguments after its name).
  static NamedOptions in(std::span<const char* const> words);

  // Whether the command line may name one of an option's names, given as CLI11 takes them:
  // "-H,--header", "--url", "-k,--insecure".
  bool operator()(std::string_view names) const;

 private:
  bool all_ = false;
  std::vector<std::string_view> long_;  // "--url" from "--url" and "--url=value"
  std::string short_;                   // every letter after a single dash
};

}  // namespace device_login
