// What the controller is told about the node's cache disks and the shared origin: one status
// record per cache root plus one for the origin, a readiness record saying whether the node can
// stage models at all, and the latest pair with its digest in the cache report the heartbeat
// carries.
//
// Nothing here fails: a probe that fails becomes a false flag, a null size or a reason text; the
// error texts of failing NFS calls never reach the records.
//
// Threads: the synchronous probes block on the file system (run them on the blocking pool); the
// asynchronous calls put their local file-system work on the blocking pool themselves and run
// their NFS work in the calling task, one connection per call. CacheReport and
// ReadinessProbeCache may be used from any thread; their locks are held only to copy values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/origin/mod.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "util/binder.hpp"
#include "util/task.hpp"

namespace velmora::cache {

inline constexpr std::string_view kWriteProbeName = ".vlmr-write-probe";
inline constexpr std::string_view kSharedOriginLabel = "models-shared";
// Below this much usable space a cache disk is critical; staging also leaves it free.
inline constexpr std::uint64_t kUsableSpaceMargin = model_import::kDiskReserveFloor;
// How long a probe of an NFS shared origin answers readiness checks.
inline constexpr std::chrono::seconds kReadinessProbeMaxAge{10};

struct DirAccess {
  bool exists = false;
  bool readable = false;
  bool writable = false;

  bool operator==(const DirAccess&) const = default;
};

// exists: the path's metadata can be read (links followed); readable: it can be listed;
// writable: probe_writable. All false when it does not exist.
DirAccess probe_dir_access(const std::filesystem::path& dir);

// probe_dir_access without the write probe (writable stays false): for checks that must not
// create anything.
DirAccess probe_dir_listing(const std::filesystem::path& dir);

// Whether the file ".vlmr-write-probe" can be created in `dir` (mode 0666 before the umask); it is
// removed again at once. Whatever already sits under that name (a leftover probe, a link, a FIFO)
// is removed and never opened, so a planted link cannot make the worker truncate its target.
bool probe_writable(const std::filesystem::path& dir);

// statvfs figures of one file system, in bytes (blocks times the fragment size, or the block size
// when the fragment size is 0).
struct DiskFigures {
  std::uint64_t total_bytes = 0;
  // Available to unprivileged users: what usable_disk_bytes reports.
  std::uint64_t available_bytes = 0;
};

// statvfs of `path` itself; none when it fails.
std::optional<DiskFigures> read_disk_figures(const std::filesystem::path& path);

// Where disk figures come from: statvfs when empty, a test's exact figures otherwise. Asked only
// for paths that exist.
using DiskFiguresSource = std::function<std::optional<DiskFigures>(const std::filesystem::path&)>;

struct DiskSpace {
  double total_gb = 0;
  double free_gb = 0;
};

// The figures of `path` in gigabytes; none when statvfs fails.
std::optional<DiskSpace> disk_space_of(const std::filesystem::path& path,
                                       const DiskFiguresSource& figures = {});

// Usable bytes of the file system holding `path` (its nearest existing ancestor) less the 100 MiB
// margin and less what live reservations hold there, each subtraction stopping at 0; none when
// the file system or its usable space cannot be read.
std::optional<std::uint64_t> spare_disk_bytes(
    const std::filesystem::path& path, const model_import::DiskReservationRegistry& reservations,
    const DiskFiguresSource& figures = {});

// One record of the disk status list; JSON keys as the members, in this order.
struct DiskStatus {
  std::uint64_t id = 0;
  std::string path;
  std::optional<std::string> label;
  bool shared = false;
  bool read_only = false;
  bool is_default_download = false;
  bool enabled = true;
  std::optional<double> budget_gb;
  bool exists = false;
  bool readable = false;
  bool writable = false;
  std::optional<double> total_gb;
  std::optional<double> free_gb;
  std::optional<double> available_gb;
  std::optional<double> used_by_models_gb;
  bool critical = false;

  bool operator==(const DiskStatus&) const = default;
};

struct CacheReadiness {
  bool local_ok = false;
  std::optional<std::string> local_reason;
  bool shared_required = false;
  bool shared_ok = true;
  std::optional<std::string> shared_reason;

  bool operator==(const CacheReadiness&) const = default;
};

// What the disk status reads besides the file system: the host's disk reservations (null: none
// are held) and, where a test asserts exact sizes, its own figures.
struct DiskStatusSources {
  std::shared_ptr<const model_import::DiskReservationRegistry> reservations;
  DiskFiguresSource figures;
};

// One record per root of roots.roots (id = its position), then the shared origin's record.
util::Task<std::vector<DiskStatus>> collect_disk_status(CacheRootSet roots,
                                                        DiskStatusSources sources);

// The shared origin's record with id `root_count`; none without a shared origin. An NFS origin is
// opened, listed (one READDIRPLUS page), written to and removed from (".vlmr-write-probe") and
// asked for FSSTAT, then closed.
util::Task<std::optional<DiskStatus>> collect_origin_status(CacheRootSet roots,
                                                            std::uint64_t root_count,
                                                            DiskFiguresSource figures = {});

using ProbeResult = std::expected<void, std::string>;

// The last probe of an NFS shared origin (a host service): one entry, answered for at most
// kReadinessProbeMaxAge after it was stored.
class ReadinessProbeCache {
 public:
  std::optional<ProbeResult> lookup(std::string_view key,
                                    std::chrono::steady_clock::time_point now) const;
  void store(std::string key, std::chrono::steady_clock::time_point at, ProbeResult result);
  // The next check probes the origin afresh (after it changed, or when asked to refresh).
  void forget();

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point at;
    ProbeResult result;
  };
  mutable std::mutex mu_;
  std::optional<Entry> entry_;
};

// How readiness reaches the clock and the shared origin; tests replace either.
struct ReadinessProbing {
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  std::function<util::Task<ProbeResult>(core::SharedOrigin)> probe = probe_shared_origin;
};

// The primary root must exist and be writable; a configured shared origin must pass the shared
// origin probe (an NFS origin's result is reused from `probe_cache` for up to 10 s).
util::Task<CacheReadiness> check_cache_readiness(CacheRootSet roots,
                                                 std::shared_ptr<ReadinessProbeCache> probe_cache,
                                                 ReadinessProbing probing = {});

// The latest published status list and readiness record with their digest (a host service; the
// heartbeat sends the digest, the cache commands the whole report).
class CacheReport {
 public:
  struct Published {
    std::vector<DiskStatus> status;
    CacheReadiness ready;
    std::string digest;
  };

  void replace(Published report);
  // None until something was published.
  std::optional<Published> latest() const;
  // Empty until something was published.
  std::string digest() const;

 private:
  mutable std::mutex mu_;
  std::optional<Published> published_;
};

// fnv1a64_hex of the compact JSON text {"status": [...], "ready": {...}}.
std::string report_digest(const std::vector<DiskStatus>& status, const CacheReadiness& ready);

// Replaces the report with the pair and its digest.
void publish_report_digest(CacheReport& report, std::vector<DiskStatus> status,
                           CacheReadiness ready);

}  // namespace velmora::cache

namespace velmora::json {

template <>
struct Record<cache::DiskStatus> {
  static constexpr std::string_view kName = "DiskStatus";
  static constexpr auto kFields = std::make_tuple(
      field("id", &cache::DiskStatus::id), field("path", &cache::DiskStatus::path),
      field("label", &cache::DiskStatus::label), field("shared", &cache::DiskStatus::shared),
      field("read_only", &cache::DiskStatus::read_only),
      field("is_default_download", &cache::DiskStatus::is_default_download),
      field("enabled", &cache::DiskStatus::enabled),
      field("budget_gb", &cache::DiskStatus::budget_gb),
      field("exists", &cache::DiskStatus::exists), field("readable", &cache::DiskStatus::readable),
      field("writable", &cache::DiskStatus::writable),
      field("total_gb", &cache::DiskStatus::total_gb),
      field("free_gb", &cache::DiskStatus::free_gb),
      field("available_gb", &cache::DiskStatus::available_gb),
      field("used_by_models_gb", &cache::DiskStatus::used_by_models_gb),
      field("critical", &cache::DiskStatus::critical));
};

template <>
struct Record<cache::CacheReadiness> {
  static constexpr std::string_view kName = "CacheReadiness";
  static constexpr auto kFields =
      std::make_tuple(field("local_ok", &cache::CacheReadiness::local_ok),
                      field("local_reason", &cache::CacheReadiness::local_reason),
                      field("shared_required", &cache::CacheReadiness::shared_required),
                      field("shared_ok", &cache::CacheReadiness::shared_ok),
                      field("shared_reason", &cache::CacheReadiness::shared_reason));
};

}  // namespace velmora::json
