// Texts that come from a server, made fit for one line of evidence: printable, valid UTF-8,
// no line breaks, bounded in length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace check {

// Copies `text`, writing \n, \r and \t for those characters, \xNN (lowercase hex) for
// every other control byte, DEL and each byte of an invalid UTF-8 sequence, and \uNNNN
// (lowercase hex) for the C1 controls U+0080..U+009F, the line and paragraph separators U+2028
// and U+2029, the byte-order mark U+FEFF and the non-characters U+FFFE and U+FFFF. Every
// other valid non-ASCII character stays as it is. When the copy would pass `limit` bytes it
// is cut at a character boundary and "..." is appended, so the result holds at most
// limit + 3 bytes.
std::string printableExcerpt(std::string_view text, std::size_t limit);

// The same excerpt in double quotes, with \" and \\ for the quote and the backslash inside:
// "say \"hi\"".
std::string quotedExcerpt(std::string_view text, std::size_t limit);

}  // namespace check
