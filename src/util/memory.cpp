/*
 * Trims a buffer to its whole 2 MiB pages and advises on those alone.
 */
#include "util/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace velmora::util {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // A buffer from 3 to 7 MiB gives 4 and 6 MiB, one page.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace velmora::util
