#include "util/chunk_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora::util {
namespace {

// Single reads and writes of 1 MiB ran up to ten times slower here, now and then, than the same
// bytes in 128 KiB calls.
constexpr std::size_t kSliceBytes = 128 << 10;

std::unexpected<ChunkCopyError> chunk_error(ChunkCopyError::Side side, int err = errno) {
  return std::unexpected(ChunkCopyError{side, std::error_code(err, std::generic_category())});
}

}  // namespace

std::expected<std::size_t, ChunkCopyError> ChunkCopier::next(int in, int out, std::uint64_t limit) {
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, kCopyChunkBytes));
  auto moved = move(in, out, length);
  if (moved && *moved > 0) {
    // Only a hint to the kernel: an fsync still decides durability, so a refusal is of no
    // consequence.
    (void)::sync_file_range(out, static_cast<off_t>(offset_), static_cast<off_t>(*moved),
                            SYNC_FILE_RANGE_WRITE);
    offset_ += *moved;
  }
  return moved;
}

std::expected<std::size_t, ChunkCopyError> ChunkCopier::move(int in, int out, std::size_t length) {
  last_buffered_ = 0;
  if (length == 0) return 0;
  std::size_t moved = 0;
  while (in_kernel_ && moved < length) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, length - moved, 0);
    if (n > 0) {
      moved += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return moved;
    if (errno == EINTR) continue;
    // Across file systems, or a file system or file kind that cannot: nothing moved yet.
    const bool cannot = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF;
    if (moved > 0 || !cannot) return chunk_error(ChunkCopyError::Side::kKernel);
    in_kernel_ = false;
  }
  if (in_kernel_) return moved;
  if (buffer_.empty()) buffer_.resize(kCopyChunkBytes);
  while (moved < length) {
    char* slice = buffer_.data() + moved;
    const ssize_t got = ::read(in, slice, std::min(kSliceBytes, length - moved));
    if (got < 0) {
      if (errno == EINTR) continue;
      return chunk_error(ChunkCopyError::Side::kRead);
    }
    if (got == 0) break;
    for (std::size_t put = 0; put < static_cast<std::size_t>(got);) {
      const ssize_t n = ::write(out, slice + put, static_cast<std::size_t>(got) - put);
      if (n < 0) {
        if (errno == EINTR) continue;
        return chunk_error(ChunkCopyError::Side::kWrite);
      }
      put += static_cast<std::size_t>(n);
    }
    moved += static_cast<std::size_t>(got);
  }
  last_buffered_ = moved;
  return moved;
}

}  // namespace velmora::util
