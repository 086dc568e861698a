#include "text/printable.h"

#include <algorithm>
#include <iterator>

#include "text/printable_table.h"

namespace unicode {

bool isPrintable(char32_t cp) {
  if (cp < 0x7f) return cp >= 0x20;
  const auto* ranges = std::begin(detail::kPrintableRanges);
  const auto* end = std::end(detail::kPrintableRanges);
  // The first range that ends at or after cp; cp is printable when that range holds it.
  const auto* range = std::lower_bound(
      ranges, end, cp,
      [](const detail::PrintableRange& r, char32_t value) { return r.last < value; });
  return range != end && range->first <= cp;
}

}  // namespace unicode
