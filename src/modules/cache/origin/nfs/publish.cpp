/*
 * Publishes a local repository to the NFS origin in attempts that each open a handle, run the
 * steps on it and close it again. The steps find or make the hub, compare the local revision with
 * the destination's, fill a staging directory, rename it into place and write the marker last.
 * Between attempts only the last error is kept in memory; what lets a later one resume is the
 * staging directory on the server, named after the revision and identified by a revision file
 * inside it. Two probes, a test write and a query for file system figures, follow the same open,
 * call, close pattern.
 */
#include "modules/cache/origin/nfs/publish.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/status.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

constexpr std::string_view kNfsPublishLogTarget = "cache";
constexpr std::string_view kHubName = "hub";
constexpr std::string_view kWriteProbeBytes = "probe";
// More than any revision id: a longer file is not one this worker wrote.
constexpr std::uint32_t kStagingRevisionReadBytes = 128;

using Attempt = std::expected<void, SeedError>;

// The result is a std::unexpected, so it converts to an Attempt at each co_return in the steps
// below.
std::unexpected<SeedError> origin_failure(std::string text) {
  return std::unexpected(SeedError::origin_call(std::move(text)));
}

// The upload reports local and origin failures alike as texts; the local ones name the local
// step that failed.
SeedError upload_failure(std::string text) {
  // Matched against the start of the text, so these prefixes must stay in step with the messages
  // the upload builds. "read local x: ..." gives a local error; a text that matches none of them,
  // such as "nfs origin read: ...", counts as a failed origin call.
  static constexpr std::array<std::string_view, 6> kLocalPrefixes = {
      "read local ", "stat local ",        "open local ",
      "seek local ", "nfs origin: local ", "nfs origin: upload refused"};
  for (const std::string_view prefix : kLocalPrefixes) {
    if (text.starts_with(prefix)) return SeedError::local(std::move(text));
  }
  return SeedError::origin_call(std::move(text));
}

// The staging directory `name` in `hub`, ready for the upload: kept when its revision file names
// `revision` (a resumed upload), otherwise (re)made with that file.
util::Task<std::expected<NfsFileHandle, std::string>> prepare_staging(NfsOrigin& origin,
                                                                      NfsFileHandle hub,
                                                                      std::string name,
                                                                      std::string revision) {
  auto looking = nfs_lookup_dir(origin, hub, name);
  std::expected<std::optional<NfsFileHandle>, std::string> existing = co_await std::move(looking);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) {
    const NfsFileHandle staging = **existing;
    auto finding = nfs_lookup_path(origin, staging, kStagingIdentityName);
    std::expected<NfsLookup, std::string> found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // No revision file, or something other than a file under that name, falls through to the
    // removal below.
    if (const auto* file = std::get_if<NfsFound>(&*found)) {
      auto reading = read_nfs_once(origin, file->handle, kStagingRevisionReadBytes);
      std::expected<std::string, std::string> bytes = co_await std::move(reading);
      // A failed read is not reported here: like a differing revision, it leads to a fresh
      // directory. Trimming lets a revision followed by a newline still match.
      if (bytes && util::trim_unicode(util::utf8_lossy(*bytes)) == revision) co_return staging;
    }
    // Another writer's partial copy, or one whose owner cannot be told: start afresh.
    auto removing = nfs_remove_tree(origin, hub, name);
    std::expected<void, std::string> removed = co_await std::move(removing);
    // Going on after a failed removal could mix another copy's files into the one that is later
    // renamed into place.
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }
  auto making = nfs_make_dir(origin, hub, name);
  std::expected<NfsFileHandle, std::string> made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Written before any repository file, so an upload cut short leaves a directory the next attempt
  // recognises. A stop between making the directory and this write leaves one without the file,
  // which is removed and made again.
  auto writing = nfs_write_file(origin, *made, kStagingIdentityName, revision);
  std::expected<void, std::string> written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::move(*made);
}

// Runs the steps of one attempt on an open handle. Closing it is left to the caller, which is why
// the early returns here need no cleanup of the connection.
util::Task<Attempt> attempt_steps(NfsOrigin& origin, const NfsRepoPublish& publish) {
  auto looking = nfs_lookup_dir(origin, origin.root, kHubName);
  std::expected<std::optional<NfsFileHandle>, std::string> found_hub = co_await std::move(looking);
  if (!found_hub) co_return origin_failure(std::move(found_hub.error()));
  NfsFileHandle hub;
  // An origin without a hub directory gets one here, before anything is looked up inside it.
  if (*found_hub) {
    hub = **found_hub;
  } else {
    auto making = nfs_make_dir(origin, origin.root, kHubName);
    std::expected<NfsFileHandle, std::string> made = co_await std::move(making);
    if (!made) co_return origin_failure(std::move(made.error()));
    hub = std::move(*made);
  }

  // Disk access blocks, so it runs off the runtime thread. The lambda owns a copy of the path and
  // does not refer back to the request.
  auto reading_local =
      util::spawn_blocking([local = publish.local] { return read_main_revision(local); });
  const std::optional<std::string> revision = co_await std::move(reading_local);
  if (!revision) {
    co_return std::unexpected(SeedError::local("nfs origin: local repo has no valid revision"));
  }
  const std::string& name = publish.repo_dir_name;

  auto reading_remote = read_origin_revision(origin, hub, name);
  std::expected<std::optional<std::string>, std::string> held = co_await std::move(reading_remote);
  if (!held) co_return origin_failure(std::move(held.error()));
  // Decided before any byte is uploaded. When no revision is found at the destination the upload
  // goes ahead, and the rename settles whether the name can be taken.
  if (*held) {
    if (**held == *revision) co_return Attempt{};
    co_return std::unexpected(SeedError::conflict(
        fmt::format("nfs origin: publish conflict — {} already holds revision {}", name, **held)));
  }

  // With the revision in the name, a retry of the same revision finds its own directory again,
  // while seeds of other revisions work in directories of their own.
  const std::string staging_name = fmt::format("{}{}-{}", name, kStagingSuffix, *revision);
  auto preparing = prepare_staging(origin, hub, staging_name, *revision);
  std::expected<NfsFileHandle, std::string> staging = co_await std::move(preparing);
  if (!staging) co_return origin_failure(std::move(staging.error()));

  auto uploading = nfs_upload_tree(origin, publish.local, *staging, publish.limiter, 0);
  std::expected<void, std::string> uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::unexpected(upload_failure(std::move(uploaded.error())));

  // The published directory holds exactly the repository.
  auto unmarking = nfs_remove_file(origin, *staging, kStagingIdentityName);
  // From here until the rename the staging directory has no revision file, so a failure in between
  // makes the next attempt start it afresh.
  std::expected<void, std::string> unmarked = co_await std::move(unmarking);
  if (!unmarked) co_return origin_failure(std::move(unmarked.error()));

  auto renaming = nfs_rename(origin, hub, staging_name, name);
  std::expected<void, std::string> renamed = co_await std::move(renaming);
  // The rename's error does not tell a lost race from another failure, so the destination's
  // revision is read again to decide.
  if (!renamed) {
    auto rereading = read_origin_revision(origin, hub, name);
    std::expected<std::optional<std::string>, std::string> now = co_await std::move(rereading);
    if (!now) co_return origin_failure(std::move(now.error()));
    // Nothing holds the name, so no other writer won; the rename's own error is the one to report.
    if (!*now) co_return origin_failure(std::move(renamed.error()));
    if (**now != *revision) {
      co_return std::unexpected(SeedError::conflict(
          fmt::format("nfs origin: publish conflict — {} now holds revision {}", name, **now)));
    }
    // Another writer published the same revision first: its copy stands, ours goes.
    auto discarding = nfs_remove_tree(origin, hub, staging_name);
    std::expected<void, std::string> discarded = co_await std::move(discarding);
    // Only a warning: the destination is complete with the right revision, and a leftover staging
    // directory does not change that.
    if (!discarded) {
      log::warn(kNfsPublishLogTarget,
                "nfs origin: could not remove the staging dir of a seed published "
                "by another writer",
                {{"dir", staging_name}, {"error", discarded.error()}});
    }
  }

  // The marker lies in the hub next to the directory, for example "models--org--name.vlmr.lock",
  // so the directory itself keeps only repository files. This point is also reached when another
  // writer's copy of the same revision was accepted.
  const std::string marker_name = fmt::format("{}.vlmr.lock", name);
  auto clearing = nfs_remove_file(origin, hub, marker_name);
  std::expected<void, std::string> cleared = co_await std::move(clearing);
  if (!cleared) co_return origin_failure(std::move(cleared.error()));
  auto marking = nfs_write_file(origin, hub, marker_name, publish.marker);
  std::expected<void, std::string> marked = co_await std::move(marking);
  if (!marked) co_return origin_failure(std::move(marked.error()));
  co_return Attempt{};
}

// Holds the outcome until the handle is closed, so a failed attempt unmounts too. The steps borrow
// both the handle and the request by reference, and both outlive them because they are awaited
// here.
util::Task<Attempt> publish_attempt(const NfsRepoPublish& publish) {
  auto opening = open_nfs_origin(publish.settings, publish.limits);
  std::expected<NfsOrigin, std::string> opened = co_await std::move(opening);
  if (!opened) co_return origin_failure(std::move(opened.error()));
  auto running = attempt_steps(*opened, publish);
  Attempt outcome = co_await std::move(running);
  // The close consumes the handle; nothing may use it afterwards.
  auto closing = close_nfs_origin(std::move(*opened));
  co_await std::move(closing);
  co_return outcome;
}

}  // namespace

util::Task<std::expected<void, SeedError>> publish_nfs_repo(NfsRepoPublish publish) {
  std::optional<SeedError> last;
  // With three attempts, the first starts at once and the second and third each follow a warning
  // and a pause, so the default pause of 500 ms adds at most one second in total.
  for (std::uint32_t attempt = 1; attempt <= kSeedAttempts; ++attempt) {
    if (attempt > 1) {
      log::warn(kNfsPublishLogTarget,
                "nfs origin: seed interrupted; resuming from the remote staging dir",
                {{"attempt", attempt},
                 {"error", last ? describe_seed_error(*last) : "unknown seed failure"}});
      auto pausing = util::sleep_for(publish.retry_pause);
      co_await std::move(pausing);
    }
    auto trying = publish_attempt(publish);
    Attempt outcome = co_await std::move(trying);
    if (outcome) co_return outcome;
    // Kept for the next warning and for the final error, which carries only the last failure.
    last = std::move(outcome.error());
  }
  co_return std::unexpected(SeedError::exhausted(kSeedAttempts, std::move(last)));
}

// The write alone decides the answer. The removal's outcome is dropped, so a probe file that could
// not be removed still counts as writable.
util::Task<bool> nfs_origin_writable(core::NfsOrigin settings, NfsLimits limits) {
  auto opening = open_nfs_origin(std::move(settings), limits);
  std::expected<NfsOrigin, std::string> opened = co_await std::move(opening);
  if (!opened) co_return false;
  auto writing = nfs_write_file(*opened, opened->root, kWriteProbeName, kWriteProbeBytes);
  std::expected<void, std::string> outcome = co_await std::move(writing);
  const bool written = outcome.has_value();
  if (written) {
    // Only a successful write is followed by a removal; after a failed one the handle is closed
    // straight away.
    auto removing = nfs_remove_file(*opened, opened->root, kWriteProbeName);
    co_await std::move(removing);
  }
  auto closing = close_nfs_origin(std::move(*opened));
  co_await std::move(closing);
  co_return written;
}

util::Task<std::optional<NfsFsStat>> nfs_origin_fs_stat(core::NfsOrigin settings,
                                                        NfsLimits limits) {
  auto opening = open_nfs_origin(std::move(settings), limits);
  std::expected<NfsOrigin, std::string> opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  auto asking = nfs_fs_stat(*opened);
  std::optional<NfsFsStat> figures = co_await std::move(asking);
  // Closed whether or not the call gave figures, and before they are returned.
  auto closing = close_nfs_origin(std::move(*opened));
  co_await std::move(closing);
  co_return figures;
}

}  // namespace velmora::cache
