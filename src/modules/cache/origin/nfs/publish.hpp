// Publication of a whole local repository into the hub of the NFS origin: uploaded into a staging
// directory of its own revision beside the destination, then moved into place with one RENAME,
// so readers on other nodes never see a half-written repository. An interrupted publication
// leaves the staging directory for the next attempt (or the next seed) to continue.
//
// Nothing on the origin is locked: when two writers publish the same repository at once, the
// destination's revision after a failed rename decides between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/origin/seed_error.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}

namespace velmora::cache {

inline constexpr std::uint32_t kSeedAttempts = 3;
inline constexpr std::chrono::milliseconds kSeedRetryPause{500};

struct NfsRepoPublish {
  core::NfsOrigin settings;
  // The local repository directory (refs, snapshots, blobs).
  std::filesystem::path local;
  // Its directory name in the origin hub ("models--org--name").
  std::string repo_dir_name;
  // The ownership marker's bytes, written beside the destination once it is in place.
  std::string marker;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
  NfsLimits limits;
  std::chrono::steady_clock::duration retry_pause = kSeedRetryPause;
};

// Up to kSeedAttempts attempts, each on a handle of its own, the later ones resuming what the
// earlier left in the staging directory. A destination that already holds the local revision is
// success without a copy; one that holds another revision is a conflict (retried like any other
// failure). After the last failure: the exhausted error carrying the last attempt's.
util::Task<std::expected<void, SeedError>> publish_nfs_repo(NfsRepoPublish publish);

// Whether this node can create a file in the origin root: opens the origin, writes
// ".vlmr-write-probe" and removes it again. An origin that cannot be opened is not writable.
util::Task<bool> nfs_origin_writable(core::NfsOrigin settings, NfsLimits limits = {});

// The origin root's FSSTAT figures on a handle of its own; none when the origin cannot be opened
// or the call fails.
util::Task<std::optional<NfsFsStat>> nfs_origin_fs_stat(core::NfsOrigin settings,
                                                        NfsLimits limits = {});

}  // namespace velmora::cache
