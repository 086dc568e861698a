// Which options login registers: every option a word of its command line may name, and all of
// them when help is asked for. Missing one would turn a valid command line into "not expected".
#include "tools/device_login/named_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using device_login::NamedOptions;

NamedOptions namedIn(const std::vector<const char*>& words) {
  return NamedOptions::in({words.data(), words.size()});
}

TEST(NamedOptions, NamesOfTheWords) {
  struct Case {
    std::vector<const char*> words;
    const char* option;
    bool named;
  };
  const Case cases[] = {
      {{}, "--url", false},
      {{"--url", "http://x"}, "--url", true},
      {{"--url=http://x"}, "--url", true},
      {{"--url", "http://x"}, "--path", false},
      {{"--urls"}, "--url", false},  // no prefix matching
      {{"--ur"}, "--url", false},
      {{"--header=A: b"}, "-H,--header", true},
      {{"-H", "A: b"}, "-H,--header", true},
      {{"-HA: b"}, "-H,--header", true},  // a value attached to the short name
      {{"-kv"}, "-k,--insecure", true},   // a cluster of short flags
      {{"-kv"}, "-v,--verbose", true},
      {{"-k"}, "-v,--verbose", false},
      {{"--identifier", "--json"}, "--json", true},  // a value that looks like an option
      {{"--identifier", "-v"}, "-v,--verbose", true},
      {{"--", "--json"}, "--json", true},  // after "--" too: registering more changes nothing
      {{"-"}, "-v,--verbose", false},
      {{"--"}, "--url", false},
      {{"value"}, "--url", false},
      {{"-v=1"}, "-v,--verbose", true},
      {{"--verbose=false"}, "-v,--verbose", true},
      {{"--url", "x", "--timeout", "3"}, "--timeout", true},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const char* word : c.words) words += std::string(word) + " ";
    EXPECT_EQ(namedIn(c.words)(c.option), c.named) << "[" << words << "] " << c.option;
  }
}

TEST(NamedOptions, HelpNamesEveryOption) {
  for (const std::vector<const char*>& words : std::vector<std::vector<const char*>>{
           {"--help"}, {"-h"}, {"--url", "x", "--help"}, {"-vh"}}) {
    NamedOptions named = namedIn(words);
    EXPECT_TRUE(named("--url")) << words.front();
    EXPECT_TRUE(named("-H,--header")) << words.front();
    EXPECT_TRUE(named("--json")) << words.front();
  }
  EXPECT_TRUE(NamedOptions::all()("--anything"));
}

}  // namespace
