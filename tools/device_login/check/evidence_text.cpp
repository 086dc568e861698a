#include "tools/device_login/check/evidence_text.h"

#include "text/quoting.h"

namespace check {

namespace {

std::string excerpt(std::string_view text, std::size_t limit, bool quoted) {
  std::string out;
  while (!text.empty()) {
    std::string piece;
    std::size_t consumed = quoting::appendCharacter(
        piece, text, quoted ? quoting::Form::quoted : quoting::Form::plain);
    if (out.size() + piece.size() > limit) {
      out += "...";
      break;
    }
    out += piece;
    text.remove_prefix(consumed);
  }
  return out;
}

}  // namespace

std::string printableExcerpt(std::string_view text, std::size_t limit) {
  return excerpt(text, limit, false);
}

std::string quotedExcerpt(std::string_view text, std::size_t limit) {
  return "\"" + excerpt(text, limit, true) + "\"";
}

}  // namespace check
