// The interval-log reader and the histogram decoder on arbitrary text, as `device_login
// merge` meets logs from elsewhere. Invariants: no crash, leak or overflow; a refused
// histogram leaves its target untouched; every accepted histogram survives an encode and
// decode round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stats/histogram.h"
#include "stats/histogram_encoding.h"
#include "stats/interval_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const stats::HistogramLayout layout(1, 3600LL * 1000 * 1000, 3);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<stats::IntervalLog> log = stats::readIntervalLog(text);
  if (!log.ok()) return 0;
  for (const stats::LogInterval& interval : log.value.intervals) {
    stats::Histogram histogram(layout);
    histogram.record(42);
    stats::Histogram before = histogram;
    if (stats::addEncoded(interval.histogram, histogram)) {
      if (!(histogram == before)) std::abort();
      continue;
    }
    stats::Histogram again(layout);
    if (stats::addEncoded(stats::encodeCompressed(histogram), again)) std::abort();
    if (!(again == histogram)) std::abort();
  }
  return 0;
}
