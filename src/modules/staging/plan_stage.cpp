/*
 * Turns a per-file source plan into a published snapshot in one fixed sequence: check, find the
 * missing files, measure their parts, reserve space, fetch, publish, clean up. Filesystem work in
 * the sequence is sent to a blocking pool, while the fetches run as a few coroutine slots sharing
 * one FetchRun, whose cursor, first failure and totals are passed between them without a lock. The
 * missing files are plan indices in ascending order, and the later steps pair parts, sizes and
 * progress records by those indices. Each error returns before the cleanup step, so parts survive
 * for a later attempt.
 */
#include "modules/staging/plan_stage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/staging/operation.hpp"
#include "util/arith.hpp"
#include "util/curl.hpp"

namespace velmora::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kUserAgent = "gpu-velmora-worker";
constexpr std::string_view kPlanStageResumedSource = "resumed";

using util::saturating_add;

// An empty text passes, because all_of is true for an empty range; the callers therefore check the
// length as well. Both letter cases are accepted.
bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The digest pointer refers into the integrity value given to digest_rule, so a rule must not
// outlive the plan file it was made from.
struct DigestRule {
  std::string_view algorithm;
  std::size_t length = 0;
  const std::string* digest = nullptr;
};

// Lengths are counted in hexadecimal digits, two per byte: 64 for a 32-byte SHA-256, 40 for a
// 20-byte SHA-1. A further alternative in the variant would make std::get throw, so it needs its
// own branch here.
DigestRule digest_rule(const ModelFileIntegrity& integrity) {
  if (const auto* sha = std::get_if<file_integrity::Sha256>(&integrity)) {
    return {"sha256", 64, &sha->digest};
  }
  const auto& blob = std::get<file_integrity::GitBlobSha1>(integrity);
  return {"git-blob-sha1", 40, &blob.digest};
}

// Present means a regular file of exactly the planned size, the leaf itself not a link: the
// publication takes only such a file as already published, and a link could point anywhere.
std::vector<std::size_t> files_to_fetch(const fs::path& snapshot, const ModelSourcePlan& plan) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const ModelSourcePlanFile& file = plan.files[i];
    struct stat info {};
    const fs::path path = snapshot / file.rel_path;
    // Any lstat error counts as not present, not just a missing file. Only type and size are
    // compared; the contents are not hashed here.
    const bool present = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                         static_cast<std::uint64_t>(info.st_size) == file.size_bytes;
    // Indices are added in ascending order, which the binary search in stage_plan_files depends
    // on.
    if (!present) missing.push_back(i);
  }
  return missing;
}

// Creates S with its parents one level at a time below the hub, refusing a level that is not a
// real directory (a link could lead the part files out of the hub) before going deeper.
std::expected<void, std::string> create_staging_dir(const fs::path& hub_dir,
                                                    const fs::path& staging_dir) {
  std::error_code ec;
  // The hub itself may be reached through links, since create_directories follows them; the strict
  // check covers only the levels below it.
  fs::create_directories(hub_dir, ec);
  if (ec) return std::unexpected(util::IoError{ec, {}}.system_message());
  fs::path dir = hub_dir;
  // The relative path is worked out from the text alone, so staging_dir must lie below hub_dir, as
  // plan_staging_dir builds it. For /h and /h/.staging-tmp/r/v the loop visits .staging-tmp, r and
  // v in turn.
  for (const fs::path& part : staging_dir.lexically_relative(hub_dir)) {
    dir /= part;
    // An existing entry is normal: an earlier attempt or another repository's staging may have
    // made it. The lstat below then decides whether it is usable.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(util::IoError::from_errno({}).system_message());
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
      return std::unexpected(util::IoError::from_errno({}).system_message());
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  }
  return {};
}

// After publication S holds nothing the cache needs; the repository's directory under the
// staging area goes too when no other revision is staged there. The staging area itself stays:
// another repository's staging may be creating its directory in it right now.
void remove_staging_dir(const fs::path& staging_dir) {
  // Errors are dropped on purpose: the snapshot is already published, so leftovers here must not
  // turn a success into a failure.
  std::error_code ec;
  fs::remove_all(staging_dir, ec);
  // fs::remove deletes a directory only when it is empty, so another revision's staging makes this
  // call fail harmlessly.
  fs::remove(staging_dir.parent_path(), ec);
}

// The shared state of the fetch slots, touched only on the staging task's strand.
struct FetchRun {
  std::vector<ModelFileFetch> fetches;  // in plan order
  // When empty, the slots call fetch_model_file instead.
  PlanFileFetcher fetch;
  std::shared_ptr<StageOperation> operation;
  // Index of the next unclaimed entry; the entries before it have been moved from and must not be
  // read again.
  std::size_t next = 0;
  // Holds the first failure only. Once set, no slot claims another file.
  std::optional<StageError> failure;
  // Bytes of completed fetches by source kind; files that were already in the snapshot add
  // nothing.
  std::map<ModelSourceKind, std::uint64_t> totals;
};

// One of the fetch slots: takes the next file in plan order until none is left or a fetch failed.
util::Task<void> run_fetch_slot(std::shared_ptr<FetchRun> run) {
  // Both conditions are read again after each fetch, because other slots advance the cursor or
  // record a failure while this one is suspended.
  while (!run->failure && run->next < run->fetches.size()) {
    if (stage_operation_cancelled(run->operation)) {
      run->failure = StageError::cancelled();
      co_return;
    }
    // Claiming the entry and advancing the cursor happen without a suspension in between, so two
    // slots cannot take the same file.
    ModelFileFetch fetch = std::move(run->fetches[run->next++]);
    auto fetching = run->fetch ? run->fetch(std::move(fetch)) : fetch_model_file(std::move(fetch));
    std::expected<FetchedModelFile, StageError> fetched = co_await std::move(fetching);
    if (!fetched) {
      // Fetches cancelled because of an earlier failure come back as errors too; keeping the first
      // one preserves the real cause.
      if (!run->failure) {
        // A source that broke off because the operator cancelled fails like any other; the
        // staging reports the cancellation itself.
        run->failure = stage_operation_cancelled(run->operation) ? StageError::cancelled()
                                                                 : std::move(fetched.error());
      }
      co_return;
    }
    std::uint64_t& total = run->totals[fetched->kind];
    total = saturating_add(total, fetched->size_bytes);
  }
}

// At most kPlanParallelFetches fetches at once, all polled by this task; the first failure
// cancels the others.
util::Task<std::expected<void, StageError>> run_fetches(std::shared_ptr<FetchRun> run) {
  // Two missing files with a limit of three give two slots, so no slot starts without a file to
  // claim.
  const std::size_t slots = std::min(kPlanParallelFetches, run->fetches.size());
  // Nothing is missing when the snapshot already holds every planned file; this counts as success
  // and the staging goes on to publish.
  if (slots == 0) co_return std::expected<void, StageError>{};
  auto executor = co_await asio::this_coro::executor;
  using SlotOp = decltype(asio::co_spawn(executor, run_fetch_slot(run), asio::deferred));
  // The group takes a range of one operation type, hence the decltype, whose operand is never
  // evaluated and starts no coroutine. Deferred operations begin only when the group is awaited.
  std::vector<SlotOp> ops;
  ops.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    ops.push_back(asio::co_spawn(executor, run_fetch_slot(run), asio::deferred));
  }
  // Asked after each slot ends. A slot reports a failed fetch through run->failure and returns
  // normally, so looking at the exception alone would miss it; a slot that merely ran out of files
  // leaves the others running.
  auto stop_on_failure = [run](std::exception_ptr error) {
    return error || run->failure ? asio::cancellation_type::all : asio::cancellation_type::none;
  };
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(stop_on_failure, asio::use_awaitable);
  auto [order, errors] = co_await std::move(waiting);
  (void)order;
  // Checked before the exceptions, since a cancelled slot can end by throwing and would otherwise
  // hide the failure that caused the cancellation.
  if (run->failure) co_return std::unexpected(std::move(*run->failure));
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  co_return std::expected<void, StageError>{};
}

// Stagings under the same host share its registry, so their reservations are kept in one place.
// Without a host, one registry for the whole process takes that role; a fresh one per call would
// know of no other reservation.
std::shared_ptr<model_import::DiskReservationRegistry> reservation_registry(
    const std::shared_ptr<core::ModuleContext>& context) {
  if (context && context->host) {
    return context->host->service_or_default<model_import::DiskReservationRegistry>();
  }
  static const auto fallback = std::make_shared<model_import::DiskReservationRegistry>();
  return fallback;
}

// Builds one refresh context per distinct grant, so files that name the same grant share it: two
// files with grant A give one entry. A peer without a source gets no entry. The map is filled
// before it is handed out as const, so the fetches can share it without a lock.
std::shared_ptr<const PeerTransferContexts> peer_contexts(const PlanStaging& staging,
                                                          const std::string& revision) {
  auto contexts = std::make_shared<PeerTransferContexts>();
  for (const ModelSourcePlanFile& file : staging.plan.files) {
    for (const ModelSourceRef& source : file.sources) {
      const auto* peer = std::get_if<model_source::Peer>(&source);
      if (peer == nullptr || !peer->source || contexts->contains(peer->grant)) continue;
      contexts->emplace(
          peer->grant,
          new_peer_grant_refresh(*peer->source, "models", staging.repo_id, revision, peer->grant));
    }
  }
  return contexts;
}

// Ties go to the later kind of peer, origin, upstream.
ModelSourceKind source_label(const std::map<ModelSourceKind, std::uint64_t>& totals) {
  auto total_of = [&totals](ModelSourceKind kind) {
    auto it = totals.find(kind);
    return it == totals.end() ? std::uint64_t{0} : it->second;
  };
  // The order of comparison carries the tie rule. With peer 500, origin 500 and upstream 200,
  // origin replaces peer and upstream does not replace origin. If nothing was fetched, all totals
  // are zero and the result is kUpstream.
  ModelSourceKind chosen = ModelSourceKind::kPeer;
  std::uint64_t best = total_of(chosen);
  for (ModelSourceKind kind : {ModelSourceKind::kOrigin, ModelSourceKind::kUpstream}) {
    if (total_of(kind) >= best) {
      chosen = kind;
      best = total_of(kind);
    }
  }
  return chosen;
}

}  // namespace

// The revision is tested for presence before it is dereferenced, and each path is checked for form
// before it is compared for duplicates. The errors are plain text; stage_plan_files turns them
// into kUnusableSource.
std::expected<void, std::string> check_source_plan(const std::optional<std::string>& revision,
                                                   const ModelSourcePlan& plan) {
  if (!revision)
    return std::unexpected(std::string("a per-file source plan requires an exact model revision"));
  if (plan.files.empty()) return std::unexpected(std::string("source plan contains no files"));
  if ((revision->size() != 40 && revision->size() != 64) || !all_hex(*revision)) {
    return std::unexpected(
        std::string("source plan revision must be a 40- or 64-character hexadecimal value"));
  }
  // The set holds views into the plan's own path strings, which stay in place during the loop, so
  // no path is copied.
  std::set<std::string_view> seen;
  for (const ModelSourcePlanFile& file : plan.files) {
    // These paths are later appended to both the snapshot and the staging directory, so their form
    // must be settled before any path is built from them. The duplicate test below compares text
    // only and relies on each file having one spelling.
    auto canonical = cache::check_canonical_relative_path(file.rel_path, "source plan file path");
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (!seen.insert(file.rel_path).second) {
      return std::unexpected(fmt::format("source plan repeats file {}", file.rel_path));
    }
    if (file.sources.empty()) {
      return std::unexpected(fmt::format("source plan file {} has no sources", file.rel_path));
    }
    const DigestRule rule = digest_rule(file.integrity);
    if (rule.digest->size() != rule.length || !all_hex(*rule.digest)) {
      return std::unexpected(fmt::format("source plan file {} has an invalid {} digest",
                                         file.rel_path, rule.algorithm));
    }
  }
  return {};
}

// The result depends only on hub, repository and revision, so a repeated attempt finds the same
// parts. Nothing is checked here: an absolute revision would replace the whole prefix, which is
// why stage_plan_files checks the plan first.
std::filesystem::path plan_staging_dir(const std::filesystem::path& hub_dir,
                                       std::string_view repo_id, std::string_view revision) {
  return hub_dir / ".staging-tmp" / cache::hub_repo_dir_name(repo_id) / std::string(revision);
}

util::Task<std::expected<ModelSourceKind, StageError>> stage_plan_files(PlanStaging staging) {
  auto checked = check_source_plan(staging.revision, staging.plan);
  if (!checked) {
    co_return std::unexpected(
        StageError::message(StageErrorKind::kUnusableSource, std::move(checked.error())));
  }
  const std::string revision = *staging.revision;
  const fs::path snapshot = staging.model_dir / "snapshots" / revision;

  // The job gets its own copies of the path and plan, so it does not depend on this coroutine's
  // frame while it runs on the pool.
  auto looking = util::spawn_blocking(
      [snapshot, plan = staging.plan] { return files_to_fetch(snapshot, plan); });
  const std::vector<std::size_t> missing = co_await std::move(looking);

  // Created before any directory is made, so a client failure leaves the disk unchanged.
  auto client = util::HttpClient::create(std::string(kUserAgent));
  if (!client) co_return std::unexpected(StageError::peer_client(std::move(client.error())));

  const fs::path staging_dir = plan_staging_dir(staging.hub_dir, staging.repo_id, revision);
  // What each missing file's part already holds is measured in the same job that makes S: one
  // trip to the pool for the whole plan rather than one or two per file.
  std::vector<std::pair<fs::path, std::uint64_t>> parts;
  parts.reserve(missing.size());
  for (std::size_t i : missing) {
    const ModelSourcePlanFile& file = staging.plan.files[i];
    // Entry k of parts belongs to the file missing[k], and the measured sizes come back in that
    // same order.
    parts.emplace_back(staging_dir / file.rel_path, file.size_bytes);
  }
  auto creating = util::spawn_blocking(
      [hub = staging.hub_dir, staging_dir,
       parts = std::move(parts)]() -> std::expected<std::vector<std::uint64_t>, std::string> {
        auto created = create_staging_dir(hub, staging_dir);
        if (!created) return std::unexpected(std::move(created.error()));
        std::vector<std::uint64_t> resumed;
        resumed.reserve(parts.size());
        for (const auto& [part, size] : parts) {
          resumed.push_back(measure_resumed_download_bytes(part, size));
        }
        return resumed;
      });
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(StageError::message(
        StageErrorKind::kLocalFile, "create per-file staging directory: " + created.error()));
  }

  std::map<std::size_t, std::uint64_t> present;  // by plan index, bytes already on disk
  std::uint64_t needed = 0;
  // Every file starts out as fully present; the next loop then lowers the missing ones to what
  // their parts hold.
  for (std::size_t i = 0; i < staging.plan.files.size(); ++i) {
    present[i] = staging.plan.files[i].size_bytes;
  }
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::size_t i = missing[k];
    const ModelSourcePlanFile& file = staging.plan.files[i];
    const std::uint64_t resumed = (*created)[k];
    present[i] = resumed;
    // Only the remaining bytes are reserved: a 100-byte file with 30 bytes in its part adds 70.
    // The min keeps the unsigned subtraction from wrapping should a part measure more than the
    // planned size.
    needed = saturating_add(needed, file.size_bytes - std::min(resumed, file.size_bytes));
  }

  auto registry = reservation_registry(staging.context);
  auto reserving = util::spawn_blocking([registry, hub = staging.hub_dir, needed] {
    return model_import::reserve_disk_space(*registry, hub, needed);
  });
  // The reservation stays in this frame until the staging returns, so it is held through the
  // fetches and the publication.
  auto reservation = co_await std::move(reserving);
  if (!reservation) {
    const StageFailure failure = disk_reservation_failure(reservation.error());
    co_return std::unexpected(StageError::message(StageErrorKind::kLocalFile, failure.message));
  }

  auto peers = peer_contexts(staging, revision);

  auto transfer = std::make_shared<OriginTransferContext>();
  if (staging.context) {
    transfer->node_id = staging.context->node_id;
    transfer->outbound = staging.context->outbound;
  }
  transfer->name = staging.repo_id;
  transfer->operation_id = staging.operation_id;
  transfer->total_files = staging.plan.files.size();
  {
    // Records for the whole plan are entered before the first fetch starts, so progress covers the
    // files that need no fetch as well.
    std::lock_guard lock(transfer->status->mu);
    OriginTransferStatus& status = transfer->status->status;
    for (std::size_t i = 0; i < staging.plan.files.size(); ++i) {
      const ModelSourcePlanFile& file = staging.plan.files[i];
      transfer->total_bytes = saturating_add(transfer->total_bytes, file.size_bytes);
      OriginFileProgress& record = status.files[file.rel_path];
      record.size = file.size_bytes;
      record.received = present[i];
      if (present[i] > 0) record.bytes_by_source[std::string(kPlanStageResumedSource)] = present[i];
      // Files already in the snapshot take the first completion numbers, in plan order. A part
      // that has reached full size is still listed as missing, so it is not marked complete here
      // and goes through its fetch.
      if (!std::binary_search(missing.begin(), missing.end(), i)) {
        record.completed_source = std::string(kPlanStageResumedSource);
        record.completion_order = ++status.completion_counter;
      }
    }
  }

  auto run = std::make_shared<FetchRun>();
  run->fetch = staging.fetch;
  run->operation = staging.operation;
  // Follows the order of missing, which makes the slots claim files in plan order. The transfer
  // context and peer map are shared by all fetches.
  for (std::size_t i : missing) {
    ModelFileFetch fetch;
    fetch.file = staging.plan.files[i];
    fetch.part_path = staging_dir / fetch.file.rel_path;
    fetch.repo_id = staging.repo_id;
    fetch.revision = revision;
    fetch.client = *client;
    fetch.peers = peers;
    fetch.origin = staging.origin;
    fetch.hf_token = staging.hf_token;
    fetch.transfer = transfer;
    fetch.operation = staging.operation;
    fetch.context = staging.context;
    fetch.trusted = staging.trusted;
    fetch.nfs_limits = staging.nfs_limits;
    fetch.stripe = staging.stripe;
    fetch.chunks = staging.chunks;
    run->fetches.push_back(std::move(fetch));
  }
  auto fetching = run_fetches(run);
  auto fetched = co_await std::move(fetching);
  // Returning here keeps an incomplete set of files from being published.
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  // Lists the whole plan, not just the fetched files, because the snapshot is published as one
  // set.
  std::vector<cache::PlannedFile> planned;
  planned.reserve(staging.plan.files.size());
  for (const ModelSourcePlanFile& file : staging.plan.files) {
    planned.push_back(cache::PlannedFile{file.rel_path, file.size_bytes});
  }
  auto publishing =
      cache::publish_into_cache(staging.model_dir, revision, staging_dir, std::move(planned));
  auto published = co_await std::move(publishing);
  if (!published) {
    co_return std::unexpected(StageError::cache_copy(
        cache::CopyError{cache::CopyErrorKind::kOther, std::move(published.error()), {}}));
  }

  // Runs only after a successful publication; any earlier and the parts would be lost to a retry.
  auto removing = util::spawn_blocking([staging_dir] { remove_staging_dir(staging_dir); });
  co_await std::move(removing);

  co_return source_label(run->totals);
}

}  // namespace velmora::staging
