// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base64 {

// Encodes bytes as padded base64 without line breaks: n bytes give 4*ceil(n/3) characters.
std::string encode(std::string_view bytes);

// Appends the base64 of `bytes` to `text`. Pieces whose lengths are multiples of three,
// appended one after another, give the encoding of their concatenation; so may a last
// piece of any length.
void appendEncoded(std::string& text, std::string_view bytes);

// Decodes padded base64. Carriage returns and line feeds anywhere are skipped; the text
// must end on a whole group of four symbols, and after the padding only line breaks may
// follow; the spare low bits of the last symbol are ignored; empty text gives no bytes.
// Fails with "illegal base64 data at input byte N", N counted from 0 over the whole text:
// the offending character (the "=" itself when misplaced); for text ending inside a
// group, that group's first symbol; for text ending after one "=" where two are needed,
// the text's length.
Result<std::string> decode(std::string_view text);

}  // namespace base64
