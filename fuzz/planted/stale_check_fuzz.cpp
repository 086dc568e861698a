// Planted: a target whose check has gone stale. It still demands the contract http::quoted
// had before it kept printable non-ASCII characters (only printable ASCII in the quoted form),
// and its seed holds such a character, so it stops on its seeds. The fuzz step of the test
// command runs it and requires that it fail: a target that rots must stop a submission.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (char c : http::quoted(input)) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  }
  return 0;
}
