// Text that came from a server, a URL or a file name, made safe to write to a terminal as
// part of one line: control bytes cannot move the cursor, clear the screen, ring the bell or
// start an escape sequence (OSC 52 would set the clipboard).
#pragma once

#include <string>
#include <string_view>

namespace text {

// `line` with every control byte but tab written as \xNN: the C0 bytes (below 0x20, line
// breaks and ESC included), DEL, and the C1 controls U+0080 to U+009F as UTF-8 writes them
// (two bytes, both escaped). Everything else, other UTF-8 and stray bytes included, stands as
// it is. A backslash stands as it is too: the text is for reading, not for parsing back.
std::string escapeControls(std::string_view line);

}  // namespace text
