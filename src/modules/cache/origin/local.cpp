#include "modules/cache/origin/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/weights/weights.hpp"
#include "util/chunk_copy.hpp"

namespace velmora::cache {

namespace {

namespace fs = std::filesystem;

using Copied = std::expected<OriginCopyStats, OriginCopyError>;

std::unexpected<OriginCopyError> failure(std::string text, std::uint8_t kind) {
  return std::unexpected(OriginCopyError{std::move(text), kind});
}

std::unexpected<OriginCopyError> failure(const util::IoError& error, std::uint8_t kind) {
  return failure(error.to_string(), kind);
}

bool raised(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// What the blocking jobs of one copy share; one job at a time uses it.
struct OpenedCopy {
  util::UniqueFd origin;
  util::UniqueFd part;
  // Through the buffer: a failure must say whether the origin or the partial file failed.
  util::ChunkCopier chunks;
};

struct CopyStart {
  fs::path source;
  std::uint64_t size = 0;
  std::uint64_t resume_from = 0;
  fs::path part_path;
};

std::expected<OpenedCopy, OriginCopyError> open_copy(const CopyStart& copy) {
  // stat, not lstat: hub snapshots are links into the repository's blobs.
  struct stat st {};
  if (::stat(copy.source.c_str(), &st) != 0) {
    return failure(util::IoError::from_errno("read origin file"), kOriginFailureCall);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != copy.size) {
    return failure("origin file size differs from the plan", kOriginFailureMismatch);
  }
  // O_NONBLOCK: an entry swapped for a FIFO after the check reads short instead of hanging.
  util::UniqueFd origin(::open(copy.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!origin) return failure(util::IoError::from_errno("open origin file"), kOriginFailureCall);
  if (::lseek(origin.get(), static_cast<off_t>(copy.resume_from), SEEK_SET) < 0) {
    return failure(util::IoError::from_errno("seek origin file"), kOriginFailureCall);
  }
  auto part = open_origin_part_file(copy.part_path, copy.resume_from == 0);
  if (!part) return failure(part.error(), kOriginFailureLocal);
  if (::lseek(part->get(), static_cast<off_t>(copy.resume_from), SEEK_SET) < 0) {
    return failure(util::IoError::from_errno("seek partial file"), kOriginFailureLocal);
  }
  return OpenedCopy{std::move(origin), std::move(*part),
                    util::ChunkCopier(copy.resume_from, util::ChunkCopier::Route::kBuffer)};
}

// One block of `length` bytes; fewer only at the end of the origin file.
std::expected<std::size_t, OriginCopyError> copy_block(OpenedCopy& copy, std::uint64_t length) {
  auto moved = copy.chunks.next(copy.origin.get(), copy.part.get(), length);
  if (moved) return *moved;
  if (moved.error().side == util::ChunkCopyError::Side::kWrite) {
    return failure(util::IoError{moved.error().code, "write partial file"}, kOriginFailureLocal);
  }
  return failure(util::IoError{moved.error().code, "read origin file"}, kOriginFailureCall);
}

}  // namespace

std::expected<util::UniqueFd, util::IoError> open_origin_part_file(const fs::path& path,
                                                                   bool truncate) {
  // O_NONBLOCK: a FIFO planted in the part file's place fails the open instead of hanging it.
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  util::UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) return std::unexpected(util::IoError::from_errno("open partial file"));
  return fd;
}

util::Task<std::expected<OriginCopyStats, OriginCopyError>> copy_local_origin_file(
    fs::path origin_root, OriginFileCopy copy) {
  if (raised(copy.cancelled))
    co_return failure(std::string(kTransferCancelled), kOriginFailureCall);
  // The job owns what it reads: an abandoned copy's frame may be gone before the job ends.
  CopyStart start{std::move(origin_root) / "hub" / hub_repo_dir_name(copy.repo_id) / "snapshots" /
                      copy.revision / copy.rel_path,
                  copy.size, copy.resume_from, copy.part_path};
  auto opening = util::spawn_blocking([start = std::move(start)] { return open_copy(start); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The jobs own it: an abandoned copy's frame may be gone before its last job ends.
  auto shared = std::make_shared<OpenedCopy>(std::move(*opened));

  OriginCopyStats stats;
  for (std::uint64_t offset = copy.resume_from; offset < copy.size;) {
    if (raised(copy.cancelled)) {
      co_return failure(std::string(kTransferCancelled), kOriginFailureCall);
    }
    const std::uint64_t length = std::min<std::uint64_t>(util::kCopyChunkBytes, copy.size - offset);
    if (copy.limiter) {
      auto charging = bandwidth::limit_bandwidth(*copy.limiter, length);
      co_await std::move(charging);
    }
    auto copying = util::spawn_blocking([shared, length] { return copy_block(*shared, length); });
    auto moved = co_await std::move(copying);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    if (*moved < length) {
      co_return failure("origin file ended before the planned size", kOriginFailureMismatch);
    }
    if (copy.progress) copy.progress(CopyProgress::kReceived, length);
    stats.bytes += length;
    offset += length;
  }
  auto flushing = util::spawn_blocking([shared]() -> std::expected<void, util::IoError> {
    if (::fdatasync(shared->part.get()) != 0) {
      return std::unexpected(util::IoError::from_errno("flush partial file"));
    }
    return {};
  });
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return failure(flushed.error(), kOriginFailureLocal);
  co_return Copied(stats);
}

}  // namespace velmora::cache
