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

namespace velmora::cache {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlockBytes = 1048576;

using Copied = std::expected<OriginCopyStats, OriginCopyError>;
using SharedFd = std::shared_ptr<const util::UniqueFd>;

std::unexpected<OriginCopyError> failure(std::string text, std::uint8_t kind) {
  return std::unexpected(OriginCopyError{std::move(text), kind});
}

std::unexpected<OriginCopyError> failure(const util::IoError& error, std::uint8_t kind) {
  return failure(error.to_string(), kind);
}

bool raised(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

struct OpenedCopy {
  SharedFd origin;
  SharedFd part;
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
  return OpenedCopy{std::make_shared<const util::UniqueFd>(std::move(origin)),
                    std::make_shared<const util::UniqueFd>(std::move(*part))};
}

// Up to `length` bytes from the file position; fewer only at the end of the file.
std::expected<std::string, util::IoError> read_block(int fd, std::uint64_t length) {
  std::string bytes;
  int err = 0;
  bytes.resize_and_overwrite(length, [fd, &err](char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, data + got, size - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    return got;
  });
  if (err != 0) return std::unexpected(util::IoError::from_errno("read origin file", err));
  return bytes;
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

  OriginCopyStats stats;
  for (std::uint64_t offset = copy.resume_from; offset < copy.size;) {
    if (raised(copy.cancelled)) {
      co_return failure(std::string(kTransferCancelled), kOriginFailureCall);
    }
    const std::uint64_t length = std::min(kBlockBytes, copy.size - offset);
    auto reading = util::spawn_blocking(
        [origin = opened->origin, length] { return read_block(origin->get(), length); });
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return failure(bytes.error(), kOriginFailureCall);
    if (bytes->size() < length) {
      co_return failure("origin file ended before the planned size", kOriginFailureMismatch);
    }
    if (copy.limiter) {
      auto charging = bandwidth::limit_bandwidth(*copy.limiter, length);
      co_await std::move(charging);
    }
    auto writing = util::spawn_blocking([part = opened->part, data = std::move(*bytes), offset] {
      return util::pwrite_all(part->get(), data, offset, "write partial file");
    });
    auto written = co_await std::move(writing);
    if (!written) co_return failure(written.error(), kOriginFailureLocal);
    if (copy.progress) copy.progress(CopyProgress::kReceived, length);
    stats.bytes += length;
    offset += length;
  }
  auto flushing =
      util::spawn_blocking([part = opened->part]() -> std::expected<void, util::IoError> {
        if (::fdatasync(part->get()) != 0) {
          return std::unexpected(util::IoError::from_errno("flush partial file"));
        }
        return {};
      });
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return failure(flushed.error(), kOriginFailureLocal);
  co_return Copied(stats);
}

}  // namespace velmora::cache
