// The step every resumable file copy repeats: one chunk of at most 1 MiB from the source
// descriptor into the target, written completely before the step returns. Copies differ in what
// they do between two steps (pacing with a bandwidth limiter, cancellation, progress, free-space
// checks), so that stays with the caller; the bytes move here only.
//
// One copier per file copy, used by one thread at a time (consecutive blocking jobs may take
// turns). Every call blocks on disk I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::util {

// The most one step moves, and the size of the one buffer a copy reuses.
inline constexpr std::size_t kCopyChunkBytes = 1 << 20;

struct ChunkCopyError {
  enum class Side : std::uint8_t {
    kRead,    // reading the source
    kWrite,   // writing the target
    kKernel,  // the in-kernel copy, which cannot say which side failed
  };
  Side side = Side::kRead;
  std::error_code code;
};

class ChunkCopier {
 public:
  enum class Route : std::uint8_t {
    // Inside the kernel (copy_file_range, no copy through user space) while it can, through the
    // buffer once it cannot.
    kKernelFirst,
    // Always through the buffer, for callers that must see the bytes (a running hash).
    kBuffer,
  };

  // `offset`: the target's file position when the copy starts.
  explicit ChunkCopier(std::uint64_t offset = 0, Route route = Route::kKernelFirst)
      : in_kernel_(route == Route::kKernelFirst), offset_(offset) {}

  // Moves up to min(`limit`, kCopyChunkBytes) bytes from the file position of `in` to that of
  // `out`, both advancing. Fewer only at the end of the source; 0 there. A failure may leave part
  // of the chunk written.
  //
  // Each chunk's write-back to the disk starts as soon as it is written (only a hint): a copy
  // that ends with an fsync then finds the bytes on their way instead of starting them all there.
  std::expected<std::size_t, ChunkCopyError> next(int in, int out,
                                                  std::uint64_t limit = kCopyChunkBytes);

  // The bytes of the last step when they went through the buffer (always with Route::kBuffer);
  // empty after an in-kernel step. Valid until the next step.
  std::string_view last_chunk() const { return {buffer_.data(), last_buffered_}; }

  // The target's file position after the last step.
  std::uint64_t offset() const { return offset_; }

 private:
  std::expected<std::size_t, ChunkCopyError> move(int in, int out, std::size_t length);

  bool in_kernel_ = true;
  std::vector<char> buffer_;
  std::size_t last_buffered_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace velmora::util
