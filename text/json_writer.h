// Writes text-to-text maps as compact JSON objects.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace json {

// Appends `text` as a quoted JSON string. Escapes exactly: \" and \\; \b \f \n \r \t;
// other bytes below 0x20 as \u00xx (lowercase hex); < > & as \u003c \u003e \u0026;
// U+2028 and U+2029 as \u2028 and \u2029; each byte of an invalid UTF-8 sequence as
// \ufffd. Everything else, "/" and valid non-ASCII included, is copied unchanged.
void appendString(std::string& out, std::string_view text);

// {"k1":"v1","k2":"v2"}: members in ascending byte order of their keys, no whitespace,
// no trailing newline. Cannot fail.
std::string writeObject(const std::map<std::string, std::string, std::less<>>& members);

}  // namespace json
