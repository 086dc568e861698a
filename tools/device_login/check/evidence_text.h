// Texts that come from a server, made fit for one line of evidence: printable, valid UTF-8,
// no line breaks, bounded in length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace check {

// Copies `text` written as quoting::plain writes it: printable characters as they are,
// \n \r \t and the other named escapes, \xNN for other control bytes, DEL and each byte of
// invalid UTF-8, \uNNNN or \UNNNNNNNN for the other characters that are not printable (C1
// controls, U+2028, U+202E, U+FEFF, unassigned code points...). When the copy would pass
// `limit` bytes it is cut at a character boundary and "..." is appended, so the result holds
// at most limit + 3 bytes.
std::string printableExcerpt(std::string_view text, std::size_t limit);

// The same excerpt in double quotes, with \" and \\ for the quote and the backslash inside:
// "say \"hi\"".
std::string quotedExcerpt(std::string_view text, std::size_t limit);

}  // namespace check
