#include "text/xml_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* what;
  std::string text;
  std::string xml;
};

TEST(XmlEscape, EscapesMarkupAndReplacesWhatXmlCannotHold) {
  const EscapeCase cases[] = {
      {"empty", "", ""},
      {"plain text", "HTTP 401, code=401", "HTTP 401, code=401"},
      {"markup characters", "<a href=\"x\">&'</a>",
       "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
      {"an entity stays text", "&amp;", "&amp;amp;"},
      {"tab, line feed, carriage return as references", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
      {"NUL and other controls", "a\0b\x01\x1f"s,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"DEL and C1 controls are allowed", "\x7f\xc2\x85", "\x7f\xc2\x85"},
      {"non-ASCII unchanged", "登录失败 Zoë 🔑", "登录失败 Zoë 🔑"},
      {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"U+FFFD unchanged", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"each byte of an invalid sequence", "a\x80\xc0\xafz",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut sequence at the end", "x\xe6\x97", "x\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(xml::escaped(c.text), c.xml) << c.what;
  }
}

TEST(XmlEscape, AppendsToWhatIsThere) {
  std::string out = "<m>";
  xml::appendEscaped(out, "1 < 2");
  EXPECT_EQ(out, "<m>1 &lt; 2");
}

}  // namespace
