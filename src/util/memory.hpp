// Advice to the kernel about large buffers.
#pragma once

#include <cstddef>

namespace velmora::util {

// Asks for transparent huge pages over the 2 MiB pages that lie wholly inside [data, data+size)
// of a buffer not yet written: filling half a gigabyte then takes hundreds of page faults instead
// of a hundred thousand. Advice only: ignored where the kernel offers no huge pages.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace velmora::util
