// Reads JSON documents into records described by a small table of fields.
//
// The whole input is validated as exactly one JSON value (surrounded only by space, tab,
// CR and LF; at most 10000 levels of nesting) before any field is filled. A failed read,
// for a syntax or a type error alike, sets no field. Validation is iterative: no input can
// exhaust the stack, and no step is worse than linear in the input's length. The document
// is scanned once: validation notes where each member of the top-level object begins and
// ends and whether a string holds escapes, and the fields are filled from those notes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace json {

inline constexpr int kMaxDepth = 10000;

// A text field that copies only when it must. A JSON string that decoding leaves as it is
// (no escape, valid UTF-8) is viewed where it stands in the input, which must outlive the
// field; any other string is decoded into the field's own buffer.
class Text {
 public:
  std::string_view view() const { return inInput_ ? view_ : std::string_view(decoded_); }
  bool empty() const { return view().empty(); }
  // True when the text is a view into the input rather than held in buffer().
  bool viewsInput() const { return inInput_; }
  // The field's own buffer: it holds the text when !viewsInput(). Writable, so that a
  // caller may transform a decoded text in place.
  std::string& buffer() { return decoded_; }

  // Makes the text a view of `text`.
  void setView(std::string_view text) {
    view_ = text;
    inInput_ = true;
  }
  // Makes the text the content of buffer(), emptied here for the caller to fill.
  std::string& setDecoded() {
    decoded_.clear();
    view_ = {};
    inInput_ = false;
    return decoded_;
  }

 private:
  std::string_view view_;
  std::string decoded_;
  bool inInput_ = true;
};

// One field of a record: the JSON key it takes and where its value goes.
//  - std::string*       text field: a JSON string, escapes resolved, surrogate pairs
//                       combined, lone surrogates and each invalid UTF-8 byte as U+FFFD;
//  - std::int64_t*      integer field: an integer literal within the signed 64-bit range
//                       (-0 reads as 0); fraction, exponent or larger magnitude is a type error;
//  - Text*              text field that views the input where decoding changes nothing
//                       (see Text), else decodes like std::string*;
//  - std::string_view*  raw field: views the member's value text exactly as it stood in
//                       the input, from its first to its last character (null included);
//                       stays untouched when the member is absent. The view points into the
//                       input, which must outlive it.
// Keys are UTF-8 text.
struct Field {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, std::string_view*, Text*> target;
};

// Checks that `input` is exactly one JSON value. Errors, one line each:
//   "unexpected end of JSON input"      the input is empty, only white space, or ends
//                                       before the value is complete
//   "exceeded max depth"                an array or object opens level kMaxDepth + 1
//   "invalid character 'X' <context>"   the first byte that cannot continue the input, with
//                                       <context> one of
//       looking for beginning of value
//       looking for beginning of object key string
//       after object key
//       after object key:value pair
//       after array element
//       after top-level value
//       in string literal                       (a control byte below 0x20)
//       in string escape code
//       in \u hexadecimal character escape
//       in numeric literal                      (after a minus sign)
//       after decimal point in numeric literal
//       in exponent of numeric literal
//       in literal true (expecting 'r')         (and likewise for each letter of true,
//                                                false and null)
// The offending byte X is quoted byte by byte: a printable ASCII character stands for
// itself, except that ' and \ are written \' and \\; \a \b \t \n \v \f \r stand for those
// control characters; every other byte (other controls, DEL, and every byte from 0x80 on,
// so also the first byte of a byte-order mark) is written \x and two lowercase hexadecimal
// digits, e.g. '\x01', '\xef'. The error text is therefore always printable ASCII.
Error validate(std::string_view input);

// Validates `input`, then fills the fields from its top-level object. A member goes to
// the field whose key equals it exactly, else to the first field whose key equals it under
// Unicode simple case folding; member keys are compared with their escapes resolved.
// Members without a field are skipped; a later duplicate wins; null leaves text and
// integer fields unchanged. A document that is only null sets nothing.
// Type errors, one line each (the first met in document order is reported):
//   cannot read JSON <kind> into an object record                  the document
//   cannot read JSON <kind> into field "<key>" of type <type>      a member
// with <kind> one of object, array, string, number, boolean; <key> the field's key; <type>
// text or integer. A number that is not an integer within the signed 64-bit range is a
// type error for an integer field.
Error readRecord(std::string_view input, std::initializer_list<Field> fields);

// The kind of a valid JSON value from its first character: "object", "array", "string",
// "boolean", "null" or "number", as the type-mismatch errors name it.
std::string_view valueKind(char first);

}  // namespace json
