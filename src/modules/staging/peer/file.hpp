// The fetch of one planned model file over the sources the controller assigned to it (the shared
// origin, LAN peers, upstream URLs), tried in order until one delivers the planned size and
// digest, and the hashing pass that checks a file's digest.
//
// Grants and tokens are secrets: no log line and no error text carries one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/cache/origin/file_copy.hpp"
#include "modules/manifest.hpp"
#include "modules/staging/chunked/download.hpp"
#include "modules/staging/peer/grant.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/source_plan.hpp"
#include "modules/staging/stage_errors.hpp"
#include "modules/weights/weights.hpp"
#include "util/curl.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// Why this source failed: the fetch's error (cancelled, or a download failure of this source
// carrying the download's text) and the download's own kind, so that a fetch from a peer can tell
// a rejected grant (renew it and retry) from other failures.
struct ChunkedFetchError {
  StageError error;
  ChunkedError::Kind cause = ChunkedError::Kind::kOther;
};

// Success passes the download's digest through. A failure while the operation is cancelled is the
// cancellation, whatever the download reported; otherwise the fetch moves on to its next source.
util::Task<std::expected<std::optional<std::string>, ChunkedFetchError>>
fetch_with_chunked_download(ChunkedDownload download);

// ---- one planned file over its sources ---------------------------------------------------------

enum class ModelSourceKind : std::uint8_t { kOrigin, kPeer, kUpstream };

// "origin", "peer" or "upstream".
std::string_view model_source_kind_name(ModelSourceKind kind);

// The grant-refresh contexts of a plan's peer sources, keyed by the grant text the plan gave them.
using PeerTransferContexts =
    std::map<std::string, std::shared_ptr<const PeerGrantRefresh>, std::less<>>;

struct StageOperation;

struct ModelFileFetch {
  ModelSourcePlanFile file;
  // The per-file staging directory joined with the file's relative path.
  std::filesystem::path part_path;
  std::string repo_id;
  std::string revision;
  std::shared_ptr<util::HttpClient> client;
  std::shared_ptr<const PeerTransferContexts> peers;  // none: no peer has a context
  // Only when the origin holds the repository.
  std::optional<core::SharedOrigin> origin;
  std::optional<std::string> hf_token;
  std::shared_ptr<const OriginTransferContext> transfer;  // none: nothing reported
  // The stage operation's limiter, connection budget, extra sources and cancel state; none for a
  // launch recipe's staging (no pacing, no extra sources, never cancelled).
  std::shared_ptr<StageOperation> operation;
  // Where grant refreshes are asked; needed only for peers with a context.
  std::shared_ptr<const core::ModuleContext> context;
  // Where the file's SHA-256 goes once the file passed, with the file's identity, so that the
  // weights check after publication need not read it again; none: not kept.
  std::shared_ptr<cache::TrustedDigests> trusted;
  // Tuning of the origin reads and downloads (tests shorten them).
  cache::NfsLimits nfs_limits{};
  cache::StripedReadTuning stripe{};
  ChunkPlanConfig chunks{};
};

struct FetchedModelFile {
  ModelSourceKind kind = ModelSourceKind::kUpstream;
  std::uint64_t size_bytes = 0;  // planned
};

// Brings the file into its partial file from the first source that delivers the planned size and
// digest; see fetch_model_file's algorithm in file.cpp. Fails with "create staging subdirectory:
// ..." before any source, or with all_sources_failed once every source failed.
util::Task<std::expected<FetchedModelFile, StageError>> fetch_model_file(ModelFileFetch fetch);

struct HashJob {
  std::filesystem::path path;
  std::uint64_t expected_size = 0;
  ModelFileIntegrity integrity;
  // Heartbeat (mark_file_verifying after each block) and the cancel flag; none: neither.
  std::shared_ptr<TransferProgress> progress;
};

struct HashedModelFile {
  std::string digest;  // lower-case hexadecimal
  std::uint64_t size = 0;
  // The file's identity when it stayed the same from the open to the last read; none when it
  // changed meanwhile (the digest then vouches for no state of the file).
  std::optional<cache::FileIdentity> identity;
};

// Hashes the file in 1 MiB blocks and compares its digest with the expected one ignoring ASCII
// case. Fails with "open for hashing: ...", "hash read: ...", "sha256 mismatch" / "git blob sha1
// mismatch", or the cancellation. Blocks: run it on the blocking pool.
std::expected<HashedModelFile, StageError> hash_model_file(const HashJob& job);

}  // namespace velmora::staging
