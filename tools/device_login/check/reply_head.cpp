#include "tools/device_login/check/reply_head.h"

#include "base/ascii.h"

namespace check {

std::vector<http::Header> replyHeaderFields(std::string_view headText) {
  while (!headText.empty() && headText.back() == '\n') headText.remove_suffix(1);
  std::size_t lastBlank = headText.rfind("\n\n");
  if (lastBlank != std::string_view::npos) headText.remove_prefix(lastBlank + 2);
  std::vector<http::Header> fields;
  bool statusLine = true;
  while (!headText.empty()) {
    std::size_t end = headText.find('\n');
    std::string_view line = headText.substr(0, end);
    headText.remove_prefix(end == std::string_view::npos ? headText.size() : end + 1);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    std::size_t colon = line.find(':');
    // No field name is empty: ":status: 200" is an HTTP/2 pseudo-header field.
    if (colon == std::string_view::npos || colon == 0) continue;
    fields.push_back({std::string(ascii::trimBlanks(line.substr(0, colon))),
                      std::string(ascii::trimBlanks(line.substr(colon + 1)))});
  }
  return fields;
}

std::string fieldValue(const std::vector<http::Header>& fields, std::string_view name) {
  for (const http::Header& field : fields) {
    if (ascii::equalsIgnoringCase(field.name, name)) return field.value;
  }
  return "";
}

}  // namespace check
