/*
 * Turns the parts' counters into one growing offset and hashes the file up to it, stretch by
 * stretch, in blocking jobs. run_download_part asks contiguous_prefix how far the file is filled
 * without a gap, lets copy_chunk_blocking read what is new, and then publishes the offset. The
 * digest can only move forward, so an offset that falls back ends the work without one. Each job
 * is awaited before the next starts, which keeps the stretches in file order.
 */
#include "modules/staging/chunked/prefix_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "modules/staging/peer/progress.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::staging {

// With parts [0, 100) and [100, 200), counters of 100 and 40 give 140, while 60 and 100 give 60,
// because the first gap ends the walk. No parts give 0.
std::uint64_t contiguous_prefix(const std::vector<PartRange>& parts, const PartCounters& done) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartRange& part = parts[i];
    const std::uint64_t length = part.end > part.start ? part.end - part.start : 0;
    const std::uint64_t counted = i < done.size() ? done[i].load(std::memory_order_acquire) : 0;
    // A counter above its part's length is cut to that length, so the prefix cannot run into the
    // next part.
    const std::uint64_t filled = counted < length ? counted : length;
    prefix = part.start + filled;
    if (filled < length) break;
  }
  return prefix;
}

std::expected<void, CopyChunkStop> copy_chunk_blocking(const std::filesystem::path& path,
                                                       std::uint64_t offset, std::uint64_t length,
                                                       util::Sha256Stream& hash,
                                                       const TransferProgress& progress,
                                                       const std::atomic<bool>& stop) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(
        CopyChunkStop{false, util::IoError::from_errno("open partial file").to_string()});
  }
  std::string buffer(length < kPrefixHashBuffer ? length : kPrefixHashBuffer, '\0');
  while (length > 0) {
    if (progress.is_cancelled() || stop.load(std::memory_order_acquire) ||
        util::blocking_job_stop_requested()) {
      return std::unexpected(CopyChunkStop{true, {}});
    }
    const std::size_t want =
        length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd.get(), buffer.data() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(
            CopyChunkStop{false, util::IoError::from_errno("read partial file").to_string()});
      }
      // The file ends before the stretch does, so the bytes the counters announced are not there
      // to hash.
      if (n == 0) return std::unexpected(CopyChunkStop{false, "failed to fill whole buffer"});
      got += static_cast<std::size_t>(n);
    }
    // Pieces fed before a later failure stay in the digest, so after an error the caller has to
    // drop it.
    hash.update(buffer.data(), want);
    offset += want;
    length -= want;
  }
  return {};
}

util::Task<PrefixHashResult> run_download_part(PrefixHashFollower follower) {
  using Kind = PrefixHashResult::Kind;
  // Shared with the blocking job, which runs to its end even when this task is aborted.
  auto hash = std::make_shared<util::Sha256Stream>();
  std::uint64_t hashed = 0;
  for (;;) {
    if (follower.stop->load(std::memory_order_acquire)) co_return PrefixHashResult{Kind::kNone, {}};
    const std::uint64_t prefix = contiguous_prefix(follower.parts, *follower.done);
    // Bytes already fed cannot be taken out of the digest again, so a part that fell back makes it
    // useless.
    if (prefix < hashed) co_return PrefixHashResult{Kind::kNone, {}};
    if (prefix == hashed) {
      if (hashed == follower.total) co_return PrefixHashResult{Kind::kDigest, hash->finish()};
      if (follower.finished->load(std::memory_order_acquire)) {
        co_return PrefixHashResult{Kind::kNone, {}};
      }
      auto waiting = util::sleep_for(kPrefixHashPoll);
      co_await std::move(waiting);
      continue;
    }
    if (follower.progress->is_cancelled()) co_return PrefixHashResult{Kind::kCancelled, {}};
    auto copying =
        util::spawn_blocking([path = follower.path, offset = hashed, length = prefix - hashed, hash,
                              progress = follower.progress, stop = follower.stop] {
          return copy_chunk_blocking(path, offset, length, *hash, *progress, *stop);
        });
    auto copied = co_await std::move(copying);
    if (!copied) {
      // The copy also reports the stop flag as cancelled; only the progress tells a real
      // cancellation from a plain stop.
      if (copied.error().cancelled && follower.progress->is_cancelled()) {
        co_return PrefixHashResult{Kind::kCancelled, {}};
      }
      co_return PrefixHashResult{Kind::kNone, {}};
    }
    hashed = prefix;
    follower.hashed->store(hashed, std::memory_order_release);
  }
}

}  // namespace velmora::staging
