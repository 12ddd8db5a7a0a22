/*
 * Measures every cache root and the shared origin, decides whether the cache is ready for use, and
 * keeps the last published result. Blocking file system work goes through spawn_blocking, while
 * the NFS calls are awaited in place. The probe cache and the report are the state shared between
 * callers; each has its own mutex and hands out copies, so no reader holds a reference into them.
 * Readiness does its own probing instead of reading the disk records, and the digest covers both.
 */
#include "modules/cache/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriteProbeContent = "probe";

// Plain unsigned subtraction would wrap and make an overdrawn disk look enormous; here 5 less 8 is
// 0.
std::uint64_t subtract_to_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Creates the probe file exclusively and without following a link, so nothing that already sits
// under its name is ever opened (a link would make a root-run worker truncate its target, a FIFO
// would block the open).
util::UniqueFd create_probe_file(const fs::path& file) {
  return util::UniqueFd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// Usable bytes of the file system found for a path: statvfs through the reservation module, or
// the test's figures of the same directory.
std::optional<std::uint64_t> usable_bytes_of(const model_import::FilesystemOf& filesystem,
                                             const DiskFiguresSource& figures) {
  if (!figures) return model_import::usable_disk_bytes(filesystem.ancestor);
  auto read = figures(filesystem.ancestor);
  if (!read) return std::nullopt;
  return read->available_bytes;
}

// The device travels with the byte count because reservations are summed per device, not per path.
struct Usable {
  std::uint64_t usable = 0;
  std::uint64_t device = 0;
};

std::optional<Usable> usable_space(const fs::path& path, const DiskFiguresSource& figures) {
  auto filesystem = model_import::resolve_filesystem_of(path);
  if (!filesystem) return std::nullopt;
  auto usable = usable_bytes_of(*filesystem, figures);
  if (!usable) return std::nullopt;
  return Usable{*usable, filesystem->device};
}

// The margin comes off first, then what is reserved on the same device, each step stopping at
// zero. With 100 usable, a margin of 10 and 30 reserved, 60 remain; with 95 reserved, none. A null
// registry means no reservations are counted.
std::uint64_t spare_of(const Usable& space,
                       const model_import::DiskReservationRegistry* reservations) {
  const std::uint64_t above_margin = subtract_to_zero(space.usable, kUsableSpaceMargin);
  if (reservations == nullptr) return above_margin;
  return subtract_to_zero(above_margin,
                          model_import::reserved_bytes_on(*reservations, space.device));
}

void fill_sizes(DiskStatus& record, const fs::path& path, const DiskFiguresSource& figures) {
  if (auto space = disk_space_of(path, figures)) {
    record.total_gb = space->total_gb;
    record.free_gb = space->free_gb;
  }
}

DiskStatus root_status(std::uint64_t id, const CacheRoot& root, const DiskStatusSources& sources) {
  DiskStatus record;
  record.id = id;
  record.path = root.host_path;
  record.label = root.label;
  record.read_only = root.read_only;
  record.is_default_download = root.primary;
  record.budget_gb = root.budget_gb;
  const fs::path path = root.host_path;
  const DirAccess access = probe_dir_access(path);
  record.exists = access.exists;
  record.readable = access.readable;
  record.writable = access.writable;
  // A missing directory keeps the default figures; measuring on would describe whatever file
  // system the path happens to fall under.
  if (!access.exists) return record;

  fill_sizes(record, path, sources.figures);
  if (auto space = usable_space(path, sources.figures)) {
    record.available_gb = gigabytes(spare_of(*space, sources.reservations.get()));
    // Judged on the usable bytes before reservations, so reservations alone can bring
    // `available_gb` to zero without marking the disk critical.
    record.critical = space->usable < kUsableSpaceMargin;
  }
  record.used_by_models_gb = gigabytes(dir_usage_bytes(hub_subdir(path)));
  return record;
}

DiskStatus origin_record(std::uint64_t id, const core::SharedOrigin& origin) {
  DiskStatus record;
  record.id = id;
  // For a mounted origin collect_origin_status uses this text again as the directory to probe, so
  // it has to remain a usable path.
  record.path = nfs_origin_url(origin);
  record.label = std::string(kSharedOriginLabel);
  record.shared = true;
  record.read_only = std::holds_alternative<core::NfsOrigin>(origin);
  return record;
}

// Settings and record are taken by value because the coroutine needs them across its waits. A
// failed open returns the record as it came. After a successful open no step returns early: a
// refused call leaves its own fields unset and the origin is still closed.
util::Task<DiskStatus> nfs_origin_status(DiskStatus record, core::NfsOrigin settings) {
  auto opening = open_nfs_origin(std::move(settings));
  auto opened = co_await std::move(opening);
  if (!opened) co_return record;
  NfsOrigin origin = std::move(*opened);
  record.exists = true;

  // One page from the start of the directory is enough to show that it can be read.
  auto paging = nfs_read_dir_page(origin, origin.root, 0, std::string(8, '\0'));
  record.readable = (co_await std::move(paging)).has_value();

  auto writing = nfs_write_file(origin, origin.root, kWriteProbeName, kWriteProbeContent);
  record.writable = (co_await std::move(writing)).has_value();
  // Also after a failed write: its CREATE may have left the file behind, half written.
  auto removing = nfs_remove_file(origin, origin.root, kWriteProbeName);
  (void)co_await std::move(removing);

  auto asking = nfs_fs_stat(origin);
  if (auto figures = co_await std::move(asking)) {
    record.total_gb = gigabytes(figures->total_bytes);
    record.free_gb = gigabytes(figures->available_bytes);
  }
  auto closing = close_nfs_origin(std::move(origin));
  co_await std::move(closing);
  co_return record;
}

}  // namespace

DirAccess probe_dir_listing(const fs::path& dir) {
  struct stat st {};
  // A failing stat for whatever reason, a dangling link or a forbidden parent included, reports
  // the directory as absent.
  if (::stat(dir.c_str(), &st) != 0) return {};
  DirAccess access;
  access.exists = true;
  std::error_code ec;
  // Opening the listing is the whole test; no entry is read. A path that is a plain file therefore
  // exists but is not readable.
  fs::directory_iterator listing(dir, ec);
  access.readable = !ec;
  return access;
}

DirAccess probe_dir_access(const fs::path& dir) {
  DirAccess access = probe_dir_listing(dir);
  if (access.exists) access.writable = probe_writable(dir);
  return access;
}

bool probe_writable(const fs::path& dir) {
  const fs::path file = dir / kWriteProbeName;
  util::UniqueFd fd = create_probe_file(file);
  // errno still belongs to the failed open, so nothing may be called in between. Only a name
  // already taken earns a second attempt; a read-only file system or missing permission fails at
  // once.
  if (!fd && errno == EEXIST) {
    // The name is the worker's own: a leftover (or anything put there) goes, unless it is a
    // directory, which is never removed here.
    struct stat st {};
    // lstat looks at the name itself, so a link is removed and its target is left alone.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(file.c_str()) == 0) {
      fd = create_probe_file(file);
    }
  }
  if (!fd) return false;
  // Closed before the unlink, because on an NFS mount removing a file that is still open leaves a
  // renamed remnant until it is closed.
  fd.reset();
  ::unlink(file.c_str());
  return true;
}

std::optional<DiskFigures> read_disk_figures(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks kept back for the superuser, so total less available can exceed
  // what files really occupy.
  return DiskFigures{
      .total_bytes = model_import::usable_bytes_from(st.f_blocks, st.f_frsize, st.f_bsize),
      .available_bytes = model_import::usable_bytes_from(st.f_bavail, st.f_frsize, st.f_bsize)};
}

std::optional<DiskSpace> disk_space_of(const fs::path& path, const DiskFiguresSource& figures) {
  auto read = figures ? figures(path) : read_disk_figures(path);
  if (!read) return std::nullopt;
  return DiskSpace{.total_gb = gigabytes(read->total_bytes),
                   .free_gb = gigabytes(read->available_bytes)};
}

// None means the space could not be read; zero means it was read and the margin and reservations
// take all of it. Callers must keep the two apart.
std::optional<std::uint64_t> spare_disk_bytes(
    const fs::path& path, const model_import::DiskReservationRegistry& reservations,
    const DiskFiguresSource& figures) {
  auto space = usable_space(path, figures);
  if (!space) return std::nullopt;
  return spare_of(*space, &reservations);
}

util::Task<std::vector<DiskStatus>> collect_disk_status(CacheRootSet roots,
                                                        DiskStatusSources sources) {
  // Captures copies, since `roots` and `sources.figures` are needed again for the origin after
  // this work is done.
  auto measure = [roots, sources] {
    std::vector<DiskStatus> records;
    records.reserve(roots.roots.size() + 1);
    for (std::size_t i = 0; i < roots.roots.size(); ++i) {
      records.push_back(root_status(i, roots.roots[i], sources));
    }
    return records;
  };
  auto measuring = util::spawn_blocking(std::move(measure));
  std::vector<DiskStatus> records = co_await std::move(measuring);

  // Ids are positions: three roots take 0, 1 and 2, and the origin gets 3. The count is kept
  // before the origin's record is appended.
  const std::uint64_t root_count = records.size();
  auto collecting = collect_origin_status(std::move(roots), root_count, std::move(sources.figures));
  if (auto origin = co_await std::move(collecting)) records.push_back(std::move(*origin));
  co_return records;
}

util::Task<std::optional<DiskStatus>> collect_origin_status(CacheRootSet roots,
                                                            std::uint64_t root_count,
                                                            DiskFiguresSource figures) {
  if (!roots.shared_origin) co_return std::nullopt;
  DiskStatus record = origin_record(root_count, *roots.shared_origin);
  if (auto* nfs = std::get_if<core::NfsOrigin>(&*roots.shared_origin)) {
    auto measuring = nfs_origin_status(std::move(record), *nfs);
    co_return co_await std::move(measuring);
  }

  auto measure = [record = std::move(record), figures = std::move(figures)]() mutable {
    const fs::path path = record.path;
    const DirAccess access = probe_dir_access(path);
    record.exists = access.exists;
    record.readable = access.readable;
    record.writable = access.writable;
    if (access.exists) fill_sizes(record, path, figures);
    // A captured member is not moved implicitly on return, hence the explicit move and the mutable
    // lambda. The closure is good for one call only.
    return std::move(record);
  };
  auto measuring = util::spawn_blocking(std::move(measure));
  co_return co_await std::move(measuring);
}

std::optional<ProbeResult> ReadinessProbeCache::lookup(
    std::string_view key, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  // An entry exactly as old as the limit still counts. Another key misses, so a changed origin
  // never gets the previous one's result.
  if (!entry_ || entry_->key != key || now - entry_->at > kReadinessProbeMaxAge) {
    return std::nullopt;
  }
  return entry_->result;
}

void ReadinessProbeCache::store(std::string key, std::chrono::steady_clock::time_point at,
                                ProbeResult result) {
  std::lock_guard lock(mu_);
  // There is room for one entry: storing a result for one origin displaces that of another.
  entry_ = Entry{std::move(key), at, std::move(result)};
}

void ReadinessProbeCache::forget() {
  std::lock_guard lock(mu_);
  entry_.reset();
}

// Probes the primary root first, then the shared origin if there is one, and fills in a reason for
// what failed. The probe cache may be null, in which case the origin is probed on every call.
util::Task<CacheReadiness> check_cache_readiness(CacheRootSet roots,
                                                 std::shared_ptr<ReadinessProbeCache> probe_cache,
                                                 ReadinessProbing probing) {
  const std::string primary = roots.primary.host_path;
  auto probe_local = [primary] { return probe_dir_access(primary); };
  auto probing_local = util::spawn_blocking(std::move(probe_local));
  const DirAccess local = co_await std::move(probing_local);

  CacheReadiness ready;
  // The order picks the most basic reason: a missing directory is also neither writable nor
  // readable, but is reported as missing.
  if (!local.exists) {
    ready.local_reason = fmt::format("local cache dir missing: {}", primary);
  } else if (!local.writable) {
    ready.local_reason = fmt::format("local cache dir not writable: {}", primary);
  } else if (!local.readable) {
    ready.local_reason = fmt::format("local cache dir not readable: {}", primary);
  }
  ready.local_ok = local.exists && local.writable;

  if (!roots.shared_origin) co_return ready;
  ready.shared_required = true;

  // Refers into the coroutine's own parameter, which lives until the coroutine ends, so it stays
  // valid across the wait for the probe.
  const core::SharedOrigin& origin = *roots.shared_origin;
  std::optional<ProbeResult> result;
  std::optional<std::string> key;
  // Only an NFS origin gets a key. A mounted one leaves it empty and so skips both the lookup and
  // the store.
  if (const auto* nfs = std::get_if<core::NfsOrigin>(&origin)) {
    key = nfs_origin_url(*nfs);
    if (probe_cache) result = probe_cache->lookup(*key, probing.clock());
  }
  if (!result) {
    auto probe = probing.probe(origin);
    result = co_await std::move(probe);
    // Failures are stored like successes, so an unreachable server is not asked again until the
    // entry expires. The clock is read anew, making the age count from the end of the probe.
    if (key && probe_cache) probe_cache->store(*key, probing.clock(), *result);
  }
  ready.shared_ok = result->has_value();
  if (!*result) ready.shared_reason = result->error();
  co_return ready;
}

void CacheReport::replace(Published report) {
  // The three parts are swapped in together under the lock, so a reader never sees the digest of
  // one report beside the status of another.
  std::lock_guard lock(mu_);
  published_ = std::move(report);
}

std::optional<CacheReport::Published> CacheReport::latest() const {
  std::lock_guard lock(mu_);
  return published_;
}

std::string CacheReport::digest() const {
  std::lock_guard lock(mu_);
  // An empty digest means nothing has been published yet.
  return published_ ? published_->digest : std::string();
}

std::string report_digest(const std::vector<DiskStatus>& status, const CacheReadiness& ready) {
  json::OJson report = json::OJson::object();
  report["status"] = json::to_json(status);
  report["ready"] = json::to_json(ready);
  // FNV-1a is a quick non-cryptographic hash: it serves to notice that a report changed, not to
  // vouch for its content.
  return util::fnv1a64_hex(json::dump_compact(report));
}

void publish_report_digest(CacheReport& report, std::vector<DiskStatus> status,
                           CacheReadiness ready) {
  // Has to come before the moves below, which leave `status` and `ready` without their contents.
  std::string digest = report_digest(status, ready);
  report.replace({std::move(status), std::move(ready), std::move(digest)});
}

}  // namespace velmora::cache
