// Text from a server, a URL or a file name, written for a person: one line, nothing that a
// terminal would act on and nothing that hides or reorders what is read.
//
// Character by character: a printable character (unicode::isPrintable) stands as it is;
// \a \b \f \n \r \t \v are written by name; any other character below U+0020 and DEL as \x
// with two hex digits; any other character that is not printable as \u with four hex digits,
// or \U with eight above U+FFFF; each byte of invalid UTF-8 (cut, overlong, surrogate, above
// U+10FFFF) as \x with two hex digits. Hex digits are lowercase. Inside double quotes the
// quote and the backslash are written \" and \\, so that the quoted text reads back into
// exactly the original bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quoting {

enum class Form {
  quoted,  // inside double quotes: " and \ escaped as well
  plain,   // a piece of a line (a table cell, a line of evidence): " and \ as they are
  line,    // a whole line of output such as a header line: " \ and the tab as they are
};

// Appends the written form of the character (or invalid byte) that starts `rest`, which must
// not be empty, and returns how many bytes of `rest` it took.
std::size_t appendCharacter(std::string& out, std::string_view rest, Form form);

// `text` in double quotes: "say \"hi\"\n".
std::string quoted(std::string_view text);

// `text` fit for a piece of a line: " and \ as they are, every non-printable character
// escaped (the tab as \t).
std::string plain(std::string_view text);

// `text` fit for a whole line of output: as plain(), but the tab stands as it is.
std::string lineSafe(std::string_view text);

}  // namespace quoting
