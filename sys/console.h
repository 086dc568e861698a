// Standard output without buffering: each print is one complete write to file
// descriptor 1 before the call returns. Write failures are ignored by contract: the
// report must never stop or fail because its reader went away.
#pragma once

#include <initializer_list>
#include <string_view>

namespace console {

// Writes the parts back to back as one print (writev, continued after partial writes)
// and returns when all bytes are written or a write has failed. Bytes are copied
// unchanged: NUL bytes, "%" and invalid UTF-8 included.
void print(std::initializer_list<std::string_view> parts);

}  // namespace console
