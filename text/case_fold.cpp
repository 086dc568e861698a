#include "text/case_fold.h"

#include <algorithm>
#include <iterator>

#include "text/case_fold_table.h"
#include "text/utf8.h"

namespace unicode {

char32_t simpleFold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  using detail::kFoldRuns;
  // The last run that starts at or before cp.
  const auto* next =
      std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), cp,
                       [](char32_t c, const detail::FoldRun& run) { return c < run.first; });
  if (next == std::begin(kFoldRuns)) return cp;
  const detail::FoldRun& run = *(next - 1);
  const char32_t distance = cp - run.first;
  if (distance % run.stride != 0 || distance / run.stride >= run.count) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.offset);
}

bool equalSimpleFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const unsigned char ca = static_cast<unsigned char>(a.front());
    const unsigned char cb = static_cast<unsigned char>(b.front());
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    const utf8::Decoded da = utf8::decode(a);
    const utf8::Decoded db = utf8::decode(b);
    if (da.codePoint != db.codePoint && simpleFold(da.codePoint) != simpleFold(db.codePoint)) {
      return false;
    }
    a.remove_prefix(da.length);
    b.remove_prefix(db.length);
  }
  return a.empty() && b.empty();
}

}  // namespace unicode
