#include "text/control_escape.h"

namespace text {
namespace {

void appendEscaped(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

}  // namespace

std::string escapeControls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto byte = static_cast<unsigned char>(line[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      appendEscaped(out, byte);
    } else if (byte == 0xc2 && i + 1 < line.size() &&
               static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      appendEscaped(out, byte);
      appendEscaped(out, static_cast<unsigned char>(line[++i]));
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace text
