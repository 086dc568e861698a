// The header fields of a reply as the check compares and quotes them, read from the reply
// head that the HTTP client shows its observer (http::Options::onReplyHead).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace check {

// The fields of the last head in `headText` (lines ended by a line feed; interim replies'
// heads, each ended by a blank line, may come first), in arrival order, the blanks around each
// value removed. The status line is not a field.
std::vector<http::Header> replyHeaderFields(std::string_view headText);

// The value of the first field named `name` (letter case ignored); empty when there is none.
std::string fieldValue(const std::vector<http::Header>& fields, std::string_view name);

}  // namespace check
