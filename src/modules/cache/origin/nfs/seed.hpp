// Changes to the NFS origin: directories and files, stable writes with their commits, removal of
// files and trees, the upload of a local tree with resumption, the publication rename and the
// file-system figures. Every operation runs in the caller's task on the caller's handle; what it
// wrote is durable on the server when it returns success, and what it wrote before a failure
// stays, which is what lets the next upload resume.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/cache/origin/nfs/mod.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}

namespace velmora::cache {

util::Task<std::expected<NfsFileHandle, std::string>> nfs_make_dir(NfsOrigin& origin,
                                                                   const NfsFileHandle& directory,
                                                                   std::string_view name);

util::Task<std::expected<NfsFileHandle, std::string>> nfs_create_file(
    NfsOrigin& origin, const NfsFileHandle& directory, std::string_view name);

// Creates the file (keeping what an existing one holds) and writes `bytes` from offset 0.
util::Task<std::expected<void, std::string>> nfs_write_file(NfsOrigin& origin,
                                                            const NfsFileHandle& directory,
                                                            std::string_view name,
                                                            std::string_view bytes);

util::Task<std::expected<void, std::string>> nfs_commit_file(NfsOrigin& origin,
                                                             const NfsFileHandle& file);

// A missing name counts as removed.
util::Task<std::expected<void, std::string>> nfs_remove_file(NfsOrigin& origin,
                                                             const NfsFileHandle& directory,
                                                             std::string_view name);
util::Task<std::expected<void, std::string>> nfs_remove_tree(NfsOrigin& origin,
                                                             const NfsFileHandle& directory,
                                                             std::string_view name);

// The revision of directory/<repository>/refs; none when that directory is absent.
util::Task<std::expected<std::optional<std::string>, std::string>> read_origin_revision(
    NfsOrigin& origin, const NfsFileHandle& directory, std::string_view repository);

// Uploads the local directory into `remote`: complete files (same size) are skipped, shorter ones
// continue at their remote size, longer ones are rewritten; links are recreated with their target
// text. Each piece is charged to `limiter` when there is one. Call with depth 0; a directory more
// than 16 levels below the top fails the upload. A device, FIFO or socket refuses the upload
// without being opened. Local names and link targets go to the server as lossy UTF-8. Local
// file-system calls run on the blocking pool.
util::Task<std::expected<void, std::string>> nfs_upload_tree(
    NfsOrigin& origin, std::filesystem::path local, NfsFileHandle remote,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter, std::uint32_t depth);

// RENAME inside one directory.
util::Task<std::expected<void, std::string>> nfs_rename(NfsOrigin& origin,
                                                        const NfsFileHandle& directory,
                                                        std::string_view from, std::string_view to);

struct NfsFsStat {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// FSSTAT of the origin root; none on any failure.
util::Task<std::optional<NfsFsStat>> nfs_fs_stat(NfsOrigin& origin);

}  // namespace velmora::cache
