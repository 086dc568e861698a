#include "sys/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace large_buffer {
namespace {

constexpr std::size_t kHugeFrom = std::size_t{4} << 20;

// Advises the whole pages inside `buffer`'s allocation for transparent huge pages (the
// kernel backs the 2 MiB aligned stretches among them with huge pages on first touch) and,
// with `populate`, faults them in with one call rather than one trap per page (Linux 5.14
// on; older kernels refuse that advice and the pages come on first touch as usual).
void advise(std::string& buffer, bool populate) {
#ifdef MADV_HUGEPAGE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + buffer.capacity()) / page * page;
  if (last <= first) return;
  // The whole pages, as a pointer into the buffer (not one made from an integer).
  char* pages = buffer.data() + (first - begin);
  ::madvise(pages, last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  if (populate) ::madvise(pages, last - first, MADV_POPULATE_WRITE);
#endif
#endif
  (void)buffer;
  (void)populate;
}

}  // namespace

void reserve(std::string& buffer, std::size_t capacity) {
  buffer.reserve(capacity);
  if (capacity >= kHugeFrom) advise(buffer, /*populate=*/true);
}

void grow(std::string& buffer, std::size_t extra) {
  if (extra > buffer.max_size() - buffer.size()) throw std::bad_alloc();
  const std::size_t needed = buffer.size() + extra;
  if (needed <= buffer.capacity()) return;
  const std::size_t capacity = std::max(needed, buffer.capacity() * 2);
  if (capacity < kHugeFrom) {
    buffer.reserve(capacity);
    return;
  }
  std::string bigger;
  bigger.reserve(capacity);
  advise(bigger, /*populate=*/false);
  bigger.append(buffer);
  buffer.swap(bigger);
}

}  // namespace large_buffer
