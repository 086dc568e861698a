// Fuzzing of URL handling: reference resolution (RFC 3986 section 5.2) of an arbitrary
// reference against an arbitrary base, dot-segment removal, splitting, and http URL
// parsing. Nothing crashes or takes more than linear time; splitting and recomposing give
// the text back; dot-segment removal never lengthens a path and leaves its own output
// unchanged; a result resolved against a base with a scheme keeps a scheme, and
// resolving it again normalises it at most once; parse errors are one line.
//
// Input layout: the base, a line feed, the reference (no line feed: the input is the
// reference, resolved against a fixed login URL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.h"

namespace {

void checkParse(std::string_view text) {
  Result<url::HttpUrl> parsed = url::parseHttpUrl(text);
  if (parsed.ok()) {
    if (parsed.value.target.empty() || parsed.value.target.front() != '/') std::abort();
    if (parsed.value.hostPort.empty() || parsed.value.host.empty()) std::abort();
    for (char c : parsed.value.target) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        std::abort();
    }
  } else if (parsed.error.message().find('\n') != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view base = "http://127.0.0.1:8080/v1/auth/login/device?q";
  std::string_view reference = input;
  if (std::size_t lf = input.find('\n'); lf != std::string_view::npos) {
    base = input.substr(0, lf);
    reference = input.substr(lf + 1);
  }

  for (std::string_view text : {base, reference}) {
    if (url::recompose(url::split(text)) != text) std::abort();
    std::string once = url::removeDotSegments(text);
    if (once.size() > text.size() || url::removeDotSegments(once) != once) std::abort();
  }

  std::string resolved = url::resolveReference(base, reference);
  url::Reference parts = url::split(resolved);
  url::Reference baseParts = url::split(base);
  if (!baseParts.scheme.empty() && parts.scheme.empty()) std::abort();
  if (!baseParts.scheme.empty()) {
    // Resolving an absolute URL normalises its path once; a second time changes nothing.
    std::string again = url::resolveReference(base, resolved);
    if (url::resolveReference(base, again) != again) std::abort();
  }
  checkParse(base);
  checkParse(resolved);
  return 0;
}
