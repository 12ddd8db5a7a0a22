/*
 * Brings one model file into its part file by trying its sources in order until one delivers bytes
 * that pass verification. For each source the part is prepared (resumed, restarted or found
 * complete), the missing bytes are transferred, and the result is checked against the planned size
 * and digest. A transfer may hand back a digest computed on the way, which can spare reading the
 * file again. Cancellation, byte rate and connection permits come from the shared stage operation
 * when there is one. File system work and hashing run on the blocking pool, and a failed source's
 * part is reset before the next one starts.
 */
#include "modules/staging/peer/file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "modules/cache/copy.hpp"
#include "modules/cache/origin/local.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::staging {

// Runs the download and translates its error into a StageError, keeping the original kind beside
// it so that a caller can still tell a refused grant from other failures.
util::Task<std::expected<std::optional<std::string>, ChunkedFetchError>>
fetch_with_chunked_download(ChunkedDownload download) {
  // Taken out first, since the download record is moved away on the next line and the cancel flag
  // is needed afterwards.
  std::shared_ptr<TransferProgress> progress = download.progress;
  auto running = download_file_chunked(std::move(download));
  auto outcome = co_await std::move(running);
  if (outcome) co_return std::move(*outcome);
  // The flag outranks the download's own error: whatever failure comes back after a cancel is
  // reported as cancelled.
  if (progress && progress->is_cancelled()) {
    co_return std::unexpected(
        ChunkedFetchError{StageError::cancelled(), ChunkedError::Kind::kCancelled});
  }
  co_return std::unexpected(ChunkedFetchError{
      StageError::message(StageErrorKind::kDownload, chunked_error_text(outcome.error())),
      outcome.error().kind});
}

// The upstream case leaves the switch for the final return, so the function also has a result for
// a value outside the enum.
std::string_view model_source_kind_name(ModelSourceKind kind) {
  switch (kind) {
    case ModelSourceKind::kOrigin:
      return "origin";
    case ModelSourceKind::kPeer:
      return "peer";
    case ModelSourceKind::kUpstream:
      break;
  }
  return "upstream";
}

namespace {

constexpr std::string_view kFileLogTarget = "staging::peer";
// One read of 1 MiB (1 << 20 = 1048576 bytes), which is also the longest stretch hashed between
// two looks at the cancel flags.
constexpr std::size_t kHashBlock = 1 << 20;
// Verifying a file this large takes long enough to show at once.
constexpr std::uint64_t kForcedVerifyingSize = 16ull << 20;

using Transferred = std::expected<std::optional<std::string>, StageError>;

StageError local_failure(std::string text) {
  return StageError::message(StageErrorKind::kLocalFile, std::move(text));
}

ModelSourceKind kind_of(const ModelSourceRef& source) {
  if (std::holds_alternative<model_source::Origin>(source)) return ModelSourceKind::kOrigin;
  if (std::holds_alternative<model_source::Peer>(source)) return ModelSourceKind::kPeer;
  return ModelSourceKind::kUpstream;
}

// The label shown in the transfer status and in failure lists. It is not unique: peers without a
// name of their own share "LAN peer". The origin appears as "shared" here, but as "origin" in
// model_source_kind_name.
std::string source_label(const ModelSourceRef& source) {
  if (std::holds_alternative<model_source::Origin>(source)) return "shared";
  if (const auto* peer = std::get_if<model_source::Peer>(&source)) {
    return peer->source.value_or("LAN peer");
  }
  return "upstream";
}

// The operation's extra sources go just before the first upstream source, where the controller
// wants them tried ahead of leaving the LAN.
std::vector<ModelSourceRef> assigned_sources(const ModelFileFetch& fetch) {
  // Works on a copy, so the plan in `fetch` stays as the controller sent it.
  std::vector<ModelSourceRef> sources = fetch.file.sources;
  if (!fetch.operation) return sources;
  std::vector<ModelSourceRef> extra = fetch.operation->extra_sources();
  if (extra.empty()) return sources;
  auto upstream = std::find_if(sources.begin(), sources.end(), [](const ModelSourceRef& source) {
    return std::holds_alternative<model_source::Upstream>(source);
  });
  // With planned sources [peer A, upstream] and extra [peer B], the result is [peer A, peer B,
  // upstream]. Without an upstream source, find_if gives the end and the extra ones are appended.
  // Moving out of `extra` is harmless to the operation, which returned its list by value.
  sources.insert(upstream, std::make_move_iterator(extra.begin()),
                 std::make_move_iterator(extra.end()));
  return sources;
}

std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  for (const std::string& segment : encode_path_segments(rel_path)) {
    url += '/';
    url += segment;
  }
  return url;
}

// Does nothing when the fetch has no transfer status to report to.
void report(const ModelFileFetch& fetch, std::string_view label, TransferProgressKind kind,
            std::uint64_t amount) {
  if (fetch.transfer)
    report_transfer_progress(*fetch.transfer, fetch.file.rel_path, label, kind, amount);
}

// A missing file, a failed stat and anything but a regular file all count as length 0, so a caller
// cannot tell them from an empty file. stat follows symbolic links.
std::uint64_t regular_file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

util::Task<std::optional<cache::FileIdentity>> part_identity(std::filesystem::path path) {
  // The job owns its path, so it does not depend on the waiting coroutine staying alive.
  auto measuring =
      util::spawn_blocking([path = std::move(path)] { return cache::file_identity(path); });
  co_return co_await std::move(measuring);
}

// Records a digest against the identity of the file it was computed from. Without an identity
// nothing is recorded, as there would be no way to tell later that the file is still the same.
void trust_digest(const ModelFileFetch& fetch, const std::optional<cache::FileIdentity>& identity,
                  std::string_view sha256) {
  if (fetch.trusted && identity) fetch.trusted->record(*identity, sha256);
}

// What a source finds of the part file before it starts: its resume record and its length.
struct PartLook {
  // Present when a valid resume record was read; `length` must then not be taken as the count of
  // bytes that arrived.
  std::optional<std::vector<PartState>> record;
  std::uint64_t length = 0;
};

// Blocks on the file system, so the callers run it inside spawn_blocking.
PartLook look_at_part(const std::filesystem::path& path, std::uint64_t size) {
  return PartLook{read_part_sidecar(path, size), regular_file_length(path)};
}

// What the part file holds before a source starts on it.
struct PartStart {
  // Used by the origin copy; the peer and upstream paths look at `complete` alone.
  std::uint64_t resume_from = 0;
  bool complete = false;  // exactly the planned size: verify it, transfer nothing
};

// The part-file rules every source shares. A multi-part download's part is preallocated at full
// size, so its length says nothing about what arrived: with a valid resume record it is left to
// the download that can continue it, and any other source starts it over. `seen` is a look taken
// since the last change to the part (the first source's comes with the directory's creation);
// without it the part is looked at now.
util::Task<std::expected<PartStart, StageError>> prepare_part(const ModelFileFetch& fetch,
                                                              std::string_view label,
                                                              bool chunked_source,
                                                              std::optional<PartLook> seen) {
  // With a planned size of 100 and no resume record, 40 bytes on disk resume from 40, 100 bytes
  // count as complete, and 130 bytes are cut to 0 and fetched again.
  const std::uint64_t size = fetch.file.size_bytes;
  if (!seen) {
    auto looking =
        util::spawn_blocking([path = fetch.part_path, size] { return look_at_part(path, size); });
    seen = co_await std::move(looking);
  }
  const bool has_record = seen->record.has_value();
  // This test must come before any look at the length: a preallocated part already has the planned
  // size and would otherwise pass for complete.
  if (has_record && chunked_source) co_return PartStart{};
  if (has_record) {
    auto resetting = reset_partial_download(fetch.part_path);
    auto reset = co_await std::move(resetting);
    if (!reset) co_return std::unexpected(local_failure(std::move(reset.error())));
    co_return PartStart{};
  }
  std::uint64_t length = seen->length;
  if (length > size) {
    auto truncating =
        util::spawn_blocking([path = fetch.part_path]() -> std::expected<void, std::string> {
          // A part that vanished since the look is as good as an empty one, so ENOENT is no
          // failure.
          if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(util::IoError::from_errno({}).to_string());
          }
          return {};
        });
    auto truncated = co_await std::move(truncating);
    if (!truncated) {
      co_return std::unexpected(local_failure("reset oversized partial: " + truncated.error()));
    }
    report(fetch, label, TransferProgressKind::kTakenBack, size);
    length = 0;
  }
  if (size == 0) {
    // Nothing to transfer, but hashing and publishing need the file itself (an "__init__.py").
    auto creating =
        util::spawn_blocking([path = fetch.part_path]() -> std::expected<void, std::string> {
          // O_TRUNC is not needed: anything longer than zero bytes was cut just above. The length
          // then equals the planned size of 0, so the part counts as complete and no source is
          // asked for data.
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd < 0) return std::unexpected(util::IoError::from_errno({}).to_string());
          ::close(fd);
          return {};
        });
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(local_failure("create empty file: " + created.error()));
  }
  if (length == size) {
    // The whole file is reported as already present. For a shorter part nothing is reported here;
    // the origin path reports its own resume point.
    report(fetch, label, TransferProgressKind::kResumePoint, length);
    co_return PartStart{length, true};
  }
  co_return PartStart{length, false};
}

// Fills in a chunked download from the fetch and the given URL. `cause` may be null; it is written
// on failure and left untouched on success, so the caller sets its starting value.
util::Task<Transferred> download(const ModelFileFetch& fetch, std::string url,
                                 std::optional<std::string> authorization,
                                 std::shared_ptr<TransferProgress> progress,
                                 ChunkedError::Kind* cause, bool web = false) {
  ChunkedDownload d;
  d.web = web;
  d.client = fetch.client;
  d.url = std::move(url);
  d.authorization = std::move(authorization);
  d.part_path = fetch.part_path;
  d.size = fetch.file.size_bytes;
  if (fetch.operation) {
    // An aliasing shared_ptr: it points at the budget but shares ownership of the whole operation,
    // so the budget cannot go away while the download holds it.
    d.connections =
        std::shared_ptr<ConnectionBudget>(fetch.operation, &fetch.operation->connections);
    d.limiter = fetch.operation->limiter;
  }
  d.progress = std::move(progress);
  d.config = fetch.chunks;
  auto fetching = fetch_with_chunked_download(std::move(d));
  auto fetched = co_await std::move(fetching);
  if (fetched) co_return std::move(*fetched);
  if (cause) *cause = fetched.error().cause;
  co_return std::unexpected(std::move(fetched.error().error));
}

std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

util::Task<Transferred> fetch_from_peer(const ModelFileFetch& fetch, const model_source::Peer& peer,
                                        std::string label,
                                        std::shared_ptr<TransferProgress> progress,
                                        std::optional<PartLook> seen) {
  const std::string url = peer_file_url(peer.base_url, fetch.file.rel_path);
  std::shared_ptr<const PeerGrantRefresh> refresh;
  if (fetch.peers) {
    // Looked up by the grant as the plan names it, so the map's keys must stay the planned grants
    // even after a renewal.
    if (auto found = fetch.peers->find(peer.grant); found != fetch.peers->end()) {
      refresh = found->second;
    }
  }
  std::string grant = peer.grant;
  // With a renewal record, the URL must parse and be plain HTTP, and the grant to send comes from
  // the lookup instead of the plan. Both URL checks run before the part file is touched.
  if (refresh) {
    auto parsed = util::CurlUrl::parse(url);
    if (!parsed) {
      co_return std::unexpected(
          StageError::message(StageErrorKind::kUnusableSource, "peer model source URL is invalid"));
    }
    if (parsed->scheme() != "http") {
      co_return std::unexpected(StageError::message(StageErrorKind::kUnusableSource,
                                                    "peer model source must use plain HTTP"));
    }
    auto looking = lookup_peer_grant(refresh->grant);
    grant = co_await std::move(looking);
  }

  // Done once for both attempts below: what the first download left in the part is not reset
  // before the second.
  auto preparing = prepare_part(fetch, label, true, std::move(seen));
  auto start = co_await std::move(preparing);
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (start->complete) co_return std::optional<std::string>();

  // Tells a refused grant from other failures, since the StageError itself carries kDownload in
  // both cases.
  ChunkedError::Kind cause = ChunkedError::Kind::kOther;
  auto first = download(fetch, url, bearer(grant), progress, &cause);
  auto fetched = co_await std::move(first);
  // Success, any failure other than a refused grant, and a source that cannot be renewed all end
  // here. One renewal and one further download follow otherwise; there is no loop.
  if (fetched || cause != ChunkedError::Kind::kGrantRejected || !refresh || !fetch.context) {
    co_return std::move(fetched);
  }
  // The grant just refused goes along with the request, so the renewal knows which one failed.
  auto renewing = refresh_peer_grant(refresh, fetch.context, grant);
  auto renewed = co_await std::move(renewing);
  if (!renewed) {
    co_return std::unexpected(
        StageError::message(StageErrorKind::kDownload, std::move(renewed.error())));
  }
  cause = ChunkedError::Kind::kOther;
  auto second = download(fetch, url, bearer(*renewed), std::move(progress), &cause);
  auto refetched = co_await std::move(second);
  // Refused again with the renewed grant: reported with a kind of its own, unlike other download
  // failures, and not tried a third time.
  if (!refetched && cause == ChunkedError::Kind::kGrantRejected) {
    co_return std::unexpected(StageError::message(
        StageErrorKind::kGrantRejected, "peer grant remained unauthorized after renewal"));
  }
  co_return std::move(refetched);
}

util::Task<Transferred> fetch_from_upstream(const ModelFileFetch& fetch,
                                            const model_source::Upstream& upstream,
                                            std::string label,
                                            std::shared_ptr<TransferProgress> progress,
                                            std::optional<PartLook> seen) {
  auto preparing = prepare_part(fetch, label, true, std::move(seen));
  auto start = co_await std::move(preparing);
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (start->complete) co_return std::optional<std::string>();
  std::optional<std::string> authorization;
  // The bearer token is sent when the fetch has one; otherwise the request carries no
  // authorization.
  if (fetch.hf_token) authorization = bearer(*fetch.hf_token);
  // No cause is asked for, because an upstream refusal has no renewal step. This is the one caller
  // that sets `web`.
  auto fetching =
      download(fetch, upstream.url, std::move(authorization), std::move(progress), nullptr, true);
  co_return co_await std::move(fetching);
}

util::Task<Transferred> fetch_from_origin(const ModelFileFetch& fetch, std::string label,
                                          std::optional<PartLook> seen) {
  // Checked before the part file is prepared, so a missing origin does not alter it here.
  if (!fetch.origin) co_return std::unexpected(StageError::origin_unavailable());
  // The origin copy cannot continue a chunked download, so a part with a resume record is reset
  // and the copy starts from byte 0.
  auto preparing = prepare_part(fetch, label, false, std::move(seen));
  auto start = co_await std::move(preparing);
  if (!start) {
    // The part file's failures are the origin step's local ones.
    co_return std::unexpected(StageError::origin_failure(describe_stage_error(start.error()),
                                                         cache::kOriginFailureLocal));
  }
  if (start->complete) co_return std::optional<std::string>();
  // Reported for 0 as well; a complete part has already been reported by prepare_part and returned
  // above.
  report(fetch, label, TransferProgressKind::kResumePoint, start->resume_from);

  cache::OriginFileCopy copy;
  copy.repo_id = fetch.repo_id;
  copy.revision = fetch.revision;
  copy.rel_path = fetch.file.rel_path;
  copy.size = fetch.file.size_bytes;
  copy.part_path = fetch.part_path;
  copy.resume_from = start->resume_from;
  if (fetch.operation) {
    copy.limiter = fetch.operation->limiter;
    // The copy watches the stop flag of the operation's transfers, the one that
    // cancel_stage_operation raises.
    copy.cancelled = cache::TransferCancelState::cancel_flag(fetch.operation->transfers);
  }
  SharedProgressReporter shared{fetch.transfer, fetch.file.rel_path};
  copy.progress = [shared](cache::CopyProgress kind, std::uint64_t n) {
    // Converts by number, so the two enums must keep matching values; reordering one of them alone
    // would report the wrong kind of progress.
    shared(static_cast<TransferProgressKind>(kind), n);
  };
  copy.limits = fetch.nfs_limits;
  copy.stripe = fetch.stripe;

  std::expected<cache::OriginCopyStats, cache::OriginCopyError> copied;
  if (const auto* path = std::get_if<core::PathOrigin>(&*fetch.origin)) {
    auto copying = cache::copy_local_origin_file(path->host_path, std::move(copy));
    copied = co_await std::move(copying);
  } else {
    // Whatever is not a path origin is taken as NFS; std::get throws if the variant holds anything
    // else.
    auto copying =
        cache::copy_nfs_origin_file(std::get<core::NfsOrigin>(*fetch.origin), std::move(copy));
    copied = co_await std::move(copying);
  }
  if (!copied) {
    co_return std::unexpected(
        StageError::origin_failure(std::move(copied.error().text), copied.error().kind));
  }
  // No digest comes from an origin copy, so verify_part reads the file back and hashes it.
  co_return std::optional<std::string>();
}

// Checks the size first, then the digest. `digest` is the SHA-256 the transfer computed, if it
// did; when the plan asks for SHA-256 it settles the matter without reading the file again.
util::Task<std::expected<void, StageError>> verify_part(const ModelFileFetch& fetch,
                                                        std::shared_ptr<TransferProgress> progress,
                                                        std::optional<std::string> digest) {
  const ModelSourcePlanFile& file = fetch.file;
  if (fetch.transfer) {
    set_origin_file_state(*fetch.transfer, file.rel_path, file.size_bytes >= kForcedVerifyingSize);
  }
  // The transfer has ended: no writer of this process touches the file again, so a digest it
  // computed is the digest of the file while the file keeps this identity.
  auto measuring = part_identity(fetch.part_path);
  const std::optional<cache::FileIdentity> arrived = co_await std::move(measuring);
  // A missing part counts as length 0 and fails here, unless the planned size is 0; in that case
  // opening it for hashing fails instead.
  const std::uint64_t length = arrived ? arrived->size : 0;
  if (length != file.size_bytes) {
    co_return std::unexpected(
        StageError::message(StageErrorKind::kIntegrity, "file size differs from the plan"));
  }
  const auto* sha = std::get_if<file_integrity::Sha256>(&file.integrity);
  // A plan with a git blob SHA-1 does not take this way even with a digest at hand: the two hashes
  // are not comparable, so the file must be read.
  if (sha && digest) {
    if (!util::iequals_ascii(*digest, sha->digest)) {
      co_return std::unexpected(StageError::message(StageErrorKind::kIntegrity, "sha256 mismatch"));
    }
    trust_digest(fetch, arrived, *digest);
    co_return std::expected<void, StageError>{};
  }

  // Hashing counts as a transfer of the operation, so that the target is not released under it. An
  // operation that no longer admits transfers ends here, before any hashing.
  std::optional<cache::TransferHandle> admitted;
  if (fetch.operation) {
    auto checked = cache::check_transfer_cancelled(fetch.operation->transfers);
    if (!checked) {
      co_return std::unexpected(
          StageError::message(StageErrorKind::kNotAdmitted, std::move(checked.error())));
    }
    admitted = std::move(*checked);
  }
  HashJob job{fetch.part_path, file.size_bytes, file.integrity, std::move(progress)};
  std::expected<HashedModelFile, StageError> hashed;
  try {
    // The handle rides with the job so the transfer stays counted in until the hash is done,
    // even when this call is dropped while the pool still hashes.
    auto hashing = util::spawn_blocking(
        [job = std::move(job),
         admitted = std::move(admitted)]() -> std::expected<HashedModelFile, StageError> {
          try {
            return hash_model_file(job);
          } catch (const std::exception& e) {
            return std::unexpected(StageError::hash_task(e.what()));
          }
        });
    hashed = co_await std::move(hashing);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const std::exception& e) {
    hashed = std::unexpected(StageError::hash_task(e.what()));
  }
  if (!hashed) co_return std::unexpected(std::move(hashed.error()));
  // Reached with a digest just for a git blob plan, as SHA-256 plans returned above. The blob hash
  // has now confirmed the file, so the transfer's SHA-256 may be recorded for it.
  if (digest) {
    trust_digest(fetch, arrived, *digest);
  } else if (sha) {
    // The identity is the one seen while hashing and is absent if the file changed meanwhile, in
    // which case nothing is recorded. A git blob hash without a transfer digest records nothing,
    // not being a SHA-256.
    trust_digest(fetch, hashed->identity, hashed->digest);
  }
  co_return std::expected<void, StageError>{};
}

util::Task<Transferred> transfer_from(const ModelFileFetch& fetch, const ModelSourceRef& source,
                                      const std::string& label,
                                      std::shared_ptr<TransferProgress> progress,
                                      std::optional<PartLook> seen) {
  if (const auto* peer = std::get_if<model_source::Peer>(&source)) {
    auto fetching = fetch_from_peer(fetch, *peer, label, std::move(progress), std::move(seen));
    co_return co_await std::move(fetching);
  }
  if (const auto* upstream = std::get_if<model_source::Upstream>(&source)) {
    auto fetching =
        fetch_from_upstream(fetch, *upstream, label, std::move(progress), std::move(seen));
    co_return co_await std::move(fetching);
  }
  // The remaining kind is the origin. It takes no progress object, since it reports through the
  // transfer status directly.
  auto fetching = fetch_from_origin(fetch, label, std::move(seen));
  co_return co_await std::move(fetching);
}

// Joins the failures into one log text, such as "shared: first error; upstream: second error".
std::string describe_failures(const std::vector<SourceFailure>& failures) {
  std::string list;
  for (const SourceFailure& failure : failures) {
    if (!list.empty()) list += "; ";
    list += failure.label;
    list += ": ";
    list += describe_stage_error(failure.error);
  }
  return list;
}

}  // namespace

// Each source in turn: name it in the transfer status, bring the part file to the planned size,
// verify it, and on any failure delete the part (with its resume record) so the next source
// starts from byte 0. A cancelled operation is the exception: its caller drops the call, and the
// part with its record stays for the next staging attempt to continue.
util::Task<std::expected<FetchedModelFile, StageError>> fetch_model_file(ModelFileFetch fetch) {
  const std::string& rel_path = fetch.file.rel_path;
  // The first source's look at the part file rides on the directory's creation: nothing touches
  // the part between the two.
  std::optional<PartLook> seen;
  {
    auto creating = util::spawn_blocking(
        [path = fetch.part_path,
         size = fetch.file.size_bytes]() -> std::expected<PartLook, std::string> {
          // An existing directory is no error, so files of one folder can be fetched in any order.
          std::error_code ec;
          std::filesystem::create_directories(path.parent_path(), ec);
          if (ec) return std::unexpected(ec.message());
          return look_at_part(path, size);
        });
    auto created = co_await std::move(creating);
    if (!created) {
      co_return std::unexpected(local_failure("create staging subdirectory: " + created.error()));
    }
    seen = std::move(*created);
  }

  std::vector<SourceFailure> failures;
  // Read once: sources added to the operation after this point are not tried for this file.
  const std::vector<ModelSourceRef> sources = assigned_sources(fetch);
  for (const ModelSourceRef& source : sources) {
    const std::string label = source_label(source);
    if (fetch.transfer) set_origin_file_source(*fetch.transfer, rel_path, label);
    // A cancelled operation touches nothing more: its part file and resume record stay for the
    // next staging attempt.
    if (stage_operation_cancelled(fetch.operation)) {
      failures.push_back(SourceFailure{label, false, StageError::cancelled()});
      // Going on instead of leaving the loop gives each remaining source its own cancelled entry
      // in the failure list.
      continue;
    }
    auto progress =
        std::make_shared<FileFetchProgress>(rel_path, label, fetch.transfer, fetch.operation);
    // The early look serves the first source tried and is emptied by the exchange. Later sources
    // look afresh, because the part has changed since.
    auto transferring = transfer_from(fetch, source, label, progress, std::exchange(seen, {}));
    Transferred transferred = co_await std::move(transferring);
    std::expected<void, StageError> outcome;
    if (transferred) {
      auto verifying = verify_part(fetch, progress, std::move(*transferred));
      outcome = co_await std::move(verifying);
    } else {
      outcome = std::unexpected(std::move(transferred.error()));
    }
    if (outcome) {
      if (fetch.transfer) record_origin_file_progress(*fetch.transfer, rel_path, label);
      // The verified file stays at the part path. The size returned is the planned one, including
      // bytes resumed from an earlier attempt.
      co_return FetchedModelFile{kind_of(source), fetch.file.size_bytes};
    }

    // Read before the error is moved into the list on the next line.
    const bool integrity = outcome.error().kind == StageErrorKind::kIntegrity;
    failures.push_back(SourceFailure{label, integrity, std::move(outcome.error())});
    if (stage_operation_cancelled(fetch.operation)) continue;
    auto resetting = reset_partial_download(fetch.part_path);
    auto reset = co_await std::move(resetting);
    // A failed delete does not end the fetch: the next source looks at the part itself and decides
    // what to do with it.
    if (!reset) {
      log::warn(kFileLogTarget, "could not delete a failed partial file",
                {{"path", rel_path}, {"error", reset.error()}});
    }
    report(fetch, label, TransferProgressKind::kReset, 0);
  }

  log::warn(kFileLogTarget, "all controller-assigned sources failed for model file",
            {{"path", rel_path}, {"failures", describe_failures(failures)}});
  // Also reached when there was no source at all, with an empty failure list.
  co_return std::unexpected(StageError::all_sources_failed(rel_path, std::move(failures)));
}

// Reads the whole file and compares its hash with the planned digest. It blocks, so verify_part
// runs it on the pool.
std::expected<HashedModelFile, StageError> hash_model_file(const HashJob& job) {
  const bool git_blob = std::holds_alternative<file_integrity::GitBlobSha1>(job.integrity);
  util::UniqueFd fd(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        local_failure(util::IoError::from_errno("open for hashing").to_string()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(local_failure(util::IoError::from_errno("hash read").to_string()));
  }
  // Taken before the first read, to be compared with a second look after the last one.
  const std::optional<cache::FileIdentity> opened = cache::file_identity(fd.get());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), git_blob ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
    return std::unexpected(StageError::hash_task("digest setup failed"));
  }
  if (git_blob) {
    // Git hashes a blob as "blob ", the length in decimal, a zero byte and then the content: a
    // 5-byte file starts with the 7 bytes of "blob 5" and its zero. The length comes from fstat,
    // so a file that changes length while being read will not match.
    const std::string header = fmt::format("blob {}", static_cast<std::uint64_t>(info.st_size));
    EVP_DigestUpdate(ctx.get(), header.data(), header.size() + 1);  // with its zero byte
  }

  std::vector<char> buffer(kHashBlock);
  std::uint64_t size = 0;
  for (;;) {
    // Looked at before each block. The first flag stands for a cancelled transfer, the second for
    // a pool job asked to stop, which also covers a job without a progress object.
    if ((job.progress && job.progress->is_cancelled()) || util::blocking_job_stop_requested()) {
      return std::unexpected(StageError::cancelled());
    }
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read has consumed nothing, so it is repeated after another look at the
      // cancel flags.
      if (errno == EINTR) continue;
      return std::unexpected(local_failure(util::IoError::from_errno("hash read").to_string()));
    }
    if (n == 0) break;
    // A read may return less than a full block, so just the n bytes received are hashed and
    // counted.
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
    if (job.progress) job.progress->mark_file_verifying();
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_size) != 1) {
    return std::unexpected(StageError::hash_task("digest finish failed"));
  }
  HashedModelFile hashed{
      util::hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_size)), size, {}};
  // The identity is handed on if the bytes read match the size at opening and the file looks the
  // same before and after. Otherwise it stays empty, while the digest is still judged below.
  if (opened && opened->size == size && opened == cache::file_identity(fd.get())) {
    hashed.identity = opened;
  }
  // Works for each kind of integrity, as they all have a `digest` member.
  const std::string expected =
      std::visit([](const auto& integrity) { return integrity.digest; }, job.integrity);
  // The computed digest is lower-case hex; ignoring case accepts a plan that writes it in
  // capitals.
  if (!util::iequals_ascii(hashed.digest, expected)) {
    return std::unexpected(StageError::message(
        StageErrorKind::kIntegrity, git_blob ? "git blob sha1 mismatch" : "sha256 mismatch"));
  }
  return hashed;
}

}  // namespace velmora::staging
