#include "support/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace large_buffer {

void reserve(std::string& buffer, std::size_t capacity) {
  constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
  buffer.reserve(capacity);
  if (capacity < kHugeFrom) return;
#ifdef MADV_HUGEPAGE
  // The advice applies to whole pages inside the allocation; the kernel backs the 2 MiB
  // aligned stretches among them with huge pages when they are first touched.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + buffer.capacity()) / page * page;
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // Fault the pages in with one call rather than one trap per page (Linux 5.14 on;
    // older kernels refuse the advice and the pages come on first touch as usual).
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
  }
#endif
}

void grow(std::string& buffer, std::size_t extra) {
  constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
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
#ifdef MADV_HUGEPAGE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bigger.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bigger.capacity()) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  bigger.append(buffer);
  buffer.swap(bigger);
}

}  // namespace large_buffer
