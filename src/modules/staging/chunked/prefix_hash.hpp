// The SHA-256 of a multi-part download, computed behind its parts: a follower task watches the
// parts' done counters, reads back each newly completed stretch of the contiguous prefix from the
// partial file and feeds it to one running digest, so that the digest is ready soon after the
// last byte lands and the caller need not read the file again.
//
// Nothing here fails the download: an I/O error, a part restarted below what was already hashed,
// the download's stop and cancellation all end the follower without a digest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modules/staging/chunked/sidecar.hpp"
#include "util/sha256.hpp"
#include "util/task.hpp"

namespace velmora::staging {

class TransferProgress;

inline constexpr std::chrono::milliseconds kPrefixHashPoll{150};
inline constexpr std::size_t kPrefixHashBuffer = 8 << 20;

// Bytes of each part written and flushed, counted from the part's start; one counter per part,
// written only by that part's worker.
using PartCounters = std::vector<std::atomic<std::uint64_t>>;

struct PrefixHashFollower {
  std::filesystem::path path;
  std::vector<PartRange> parts;  // in file order, end to end from 0
  std::shared_ptr<const PartCounters> done;
  std::uint64_t total = 0;
  std::shared_ptr<TransferProgress> progress;
  // How far the file is hashed, published after every stretch.
  std::shared_ptr<std::atomic<std::uint64_t>> hashed =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // No more bytes will come: once the prefix is hashed, end without a digest if it is short.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Give up now, even between reads.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct PrefixHashResult {
  enum class Kind : std::uint8_t { kDigest, kNone, kCancelled };
  Kind kind = Kind::kNone;
  std::string digest;  // kDigest: 64 lower-case hexadecimal digits
};

// The end of the contiguous completed prefix of the file.
std::uint64_t contiguous_prefix(const std::vector<PartRange>& parts, const PartCounters& done);

struct CopyChunkStop {
  bool cancelled = false;  // else an I/O error, in `error`
  std::string error;
};

// Feeds [offset, offset + length) of the file to `hash`, 8 MiB at a time; stops when the
// progress says the transfer was cancelled or `stop` is set (reported as cancelled). Blocking.
std::expected<void, CopyChunkStop> copy_chunk_blocking(const std::filesystem::path& path,
                                                       std::uint64_t offset, std::uint64_t length,
                                                       util::Sha256Stream& hash,
                                                       const TransferProgress& progress,
                                                       const std::atomic<bool>& stop);

// Follows the prefix until the whole file is hashed (its digest) or it has to give up.
util::Task<PrefixHashResult> run_download_part(PrefixHashFollower follower);

}  // namespace velmora::staging
