// Text for XML 1.0 documents: character data and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace xml {

// Appends `text` escaped for use as character data or inside a double- or single-quoted
// attribute value: & < > " ' as &amp; &lt; &gt; &quot; &apos;, and tab, line feed and carriage
// return as &#9; &#10; &#13; (so that attribute values keep them). Characters that XML 1.0
// cannot hold at all (the other control characters below U+0020, U+FFFE and U+FFFF) and each
// byte of an invalid UTF-8 sequence become U+FFFD. Every other character is copied unchanged.
void appendEscaped(std::string& out, std::string_view text);

std::string escaped(std::string_view text);

}  // namespace xml
