// Reads JSON documents into records described by a small table of fields.
//
// The whole input is validated first as exactly one JSON value (surrounded only by space,
// tab, CR and LF; at most 10000 levels of nesting); only then are fields filled, so a
// failed read sets no field. Validation is iterative: no input can exhaust the stack.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.h"

namespace json {

inline constexpr int kMaxDepth = 10000;

// One field of a record: the JSON key it takes and where its value goes.
//  - std::string*       text field: a JSON string, escapes resolved, surrogate pairs
//                       combined, lone surrogates and invalid UTF-8 bytes as U+FFFD;
//  - std::int64_t*      integer field: an integer literal within the signed 64-bit range
//                       (-0 reads as 0); fraction, exponent or larger magnitude is a type error;
//  - std::string_view*  raw field: views the member's value text exactly as it stood in
//                       the input (null included); stays untouched when the member is absent.
//                       The view points into the input, which must outlive it.
struct Field {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, std::string_view*> target;
};

// Checks that `input` is exactly one JSON value. Errors, one line each:
//   "unexpected end of JSON input"
//   "invalid character 'X' <context>"  (for example "looking for beginning of value",
//                                        "after top-level value", "after object key")
//   "exceeded max depth" for more than kMaxDepth levels of nesting
Error validate(std::string_view input);

// Validates `input`, then fills the fields from its top-level object. A member goes to
// the field whose key equals it exactly, else equals it under Unicode simple case
// folding; members without a field are skipped; a later duplicate wins; null leaves
// text and integer fields unchanged. A document that is only null sets nothing. A
// document or member whose JSON type does not fit fails with a one-line description
// naming the JSON kind met, the key and the field's type.
Error readRecord(std::string_view input, std::initializer_list<Field> fields);

}  // namespace json
