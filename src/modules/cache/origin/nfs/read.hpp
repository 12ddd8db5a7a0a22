// File data and repository metadata read from an open NFS origin, in the task that owns the
// handle, one READ at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/cache/origin/file_copy.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/private_metadata.hpp"
#include "util/task.hpp"

namespace velmora::cache {

// Exactly `length` bytes from `offset`, in READs of at most origin.read_size; a file that ends
// first fails with "origin file ended before the planned size". Nothing partial is returned.
util::Task<std::expected<std::string, std::string>> read_nfs_file(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t length);

// One READ at offset 0 of at most `count` bytes; whatever the server returned.
util::Task<std::expected<std::string, std::string>> read_nfs_once(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint32_t count);

// The revision refs/ of the repository directory names ("main", else the first ref by name), when
// its trimmed text is 40 or 64 hexadecimal digits.
util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_main_revision(
    NfsOrigin& origin, const NfsFileHandle& repository);

// The ".vlmr-private.json" entry of a listing.
const NfsDirEntry* find_private_metadata_entry(const std::vector<NfsDirEntry>& listing);

// The bytes of the listing's ".vlmr-private.json": none when it is absent, not a regular file,
// larger than 64 MiB or sent without a handle; the READ's error when reading it fails.
util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_private_metadata_bytes(
    NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing);

// The private metadata of a repository on the origin: none when the listing has no regular
// ".vlmr-private.json" with a handle of at most 64 MiB; its reader's error when it does not parse.
util::Task<std::expected<std::optional<PrivateModelMetadata>, std::string>>
read_nfs_private_metadata(NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing);

// The models of the origin's hub, at most `limit` of them, in byte order of their repository
// directory names; no "hub" gives an empty list. The limit is checked before each hub entry, so
// no repository beyond it is read. Repositories that are incomplete (no revision, no snapshots)
// or private without acceptable metadata are skipped; a failing call fails the whole listing.
// Opens its own handle and closes it on every path.
util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> list_nfs_origin_models(
    core::NfsOrigin settings, std::size_t limit, NfsLimits limits = {});

// The record is valid for this repository and revision, and the snapshot holds every file of its
// manifest with exactly the listed size (files it does not list may be there too).
bool private_model_matches(const PrivateModelMetadata& record, std::string_view repo_id,
                           std::string_view revision, const std::vector<NfsSnapshotFile>& files);

// Copies one planned file of the repository's snapshot on the origin into the partial file: "hub",
// the repository directory and then "snapshots", the revision and the path's components resolved
// with the repository walk's link rules; the object must be a regular file of exactly copy.size
// bytes. With at least 8 MiB left it goes through the striped reader, else one READ stream. Opens
// its own handle and closes it on every path; every failure is of kind kOriginFailureCall.
util::Task<std::expected<OriginCopyStats, OriginCopyError>> copy_nfs_origin_file(
    core::NfsOrigin settings, OriginFileCopy copy);

}  // namespace velmora::cache
