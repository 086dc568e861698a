// Control bytes in text from servers, URLs and file names never reach a terminal raw.
#include "text/control_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, EveryControlButTab) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, tab\tkept", "plain text, tab\tkept"},
      {"line\nbreak\r", "line\\x0abreak\\x0d"},
      {"\x1b]52;c;cHduZWQ=\x07", "\\x1b]52;c;cHduZWQ=\\x07"},  // OSC 52 sets the clipboard
      {"\x1b[2J", "\\x1b[2J"},                                 // clears the screen
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\xc2\\x9b2J"},                                                   // CSI as a C1 control
      {"\xc2\xa0 \xc3\xbc \xe2\x82\xac", "\xc2\xa0 \xc3\xbc \xe2\x82\xac"},  // not controls
      {"stray \xff \xc2", "stray \xff \xc2"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.out) << c.out;
}

}  // namespace
