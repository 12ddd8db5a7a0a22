/*
 * Reads, judges and rewrites the probation record of an installed update. The start-up check adds
 * the current time to a fresh marker and either restores the backup executable or hands back the
 * marker's stamp. The caller passes that stamp to the stabilising task, which ends the probation
 * if the stamp still matches. The changes made here read the marker, alter it and replace the file
 * whole, and an unreadable marker counts as no update at all.
 */
#include "modules/selfupdate/marker.hpp"

#include <sys/stat.h>

#include <chrono>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "modules/selfupdate/swap.hpp"
#include "util/binder.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

// Keys marked kDefault may be missing from the file; state, version and updated_at_ms must be
// there for a marker to count.
template <>
struct velmora::json::Record<velmora::update::UpdateMarker> {
  using T = velmora::update::UpdateMarker;
  static constexpr std::string_view kName = "UpdateMarker";
  static constexpr auto kFields = std::make_tuple(
      field("state", &T::state), field("version", &T::version),
      field("updated_at_ms", &T::updated_at_ms), field("boots", &T::boots, kDefault),
      field("rolled_back", &T::rolled_back, kDefault),
      field("rollback_reason", &T::rollback_reason, kDefault));
};

namespace velmora::update {
namespace {

constexpr std::string_view kMarkerLogTarget = "gpu_velmora_worker::modules::selfupdate";
// A marker is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxUpdateMarkerBytes = 64 * 1024;
constexpr mode_t kUpdateMarkerMode = 0600;

std::uint64_t system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Looks at the directory entry itself, so a symbolic link counts as present even when its target
// is gone.
bool entry_exists(const std::filesystem::path& path) { return util::lstat_path(path).has_value(); }

}  // namespace

std::expected<void, std::string> write_update_marker(const std::filesystem::path& path,
                                                     const UpdateMarker& marker) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path and is refused, not written into the working
  // directory.
  if (dir.empty()) return std::unexpected("update marker has no parent");
  if (auto created = util::create_directories(dir); !created) {
    return std::unexpected(
        fmt::format("create directory {}: {}", dir.string(), created.error().system_message()));
  }
  const std::string text = json::dump_pretty(json::to_json(marker), 2);
  auto written = util::write_file_atomic(path, text, {.mode = kUpdateMarkerMode});
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path) {
  auto text = util::read_file(path, kMaxUpdateMarkerBytes);
  // A file over the size cap fails here too, so it is treated like a missing marker.
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  // The binder refuses a repeated field of the record; a repeated unknown key is refused too.
  if (!parsed || json::find_repeated_key(*parsed) != nullptr) return std::nullopt;
  auto marker = json::bind<UpdateMarker>(*parsed);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

// Only a fresh marker is counted. A stable or rolled-back one keeps its boots, yields no probation
// stamp and lets the start go on.
CrashLoopVerdict rollback_crash_looping_update(const CrashLoopCheck& check) {
  std::optional<UpdateMarker> marker = read_update_marker(check.marker_path);
  if (!marker) return {};

  bool crash_loop = false;
  if (marker->state == kMarkerFresh) {
    const std::uint64_t now = check.now_ms ? check.now_ms() : system_now_ms();
    // Drops starts older than the window: with now at 500000, a boot at 379999 goes and one at
    // 380000 stays. The now > boot test keeps the unsigned subtraction from wrapping when the
    // clock was set back; such a boot is kept and still counts.
    std::erase_if(marker->boots, [now](std::uint64_t boot) {
      return now > boot && now - boot > kCrashLoopWindowMs;
    });
    // Added before the comparison so that this start counts itself: kept boots 1000 and 50000 plus
    // now at 100000 make three, which reaches the threshold.
    marker->boots.push_back(now);
    if (marker->boots.size() >= kCrashLoopThreshold) {
      crash_loop = true;
      const std::string_view version =
          marker->version.empty() ? std::string_view("(unknown)") : marker->version;
      marker->rollback_reason =
          fmt::format("{} restarts within {}s of update to {}", marker->boots.size(),
                      kCrashLoopWindowMs / 1000, version);
      marker->state = std::string(kMarkerRolledBack);
      marker->rolled_back = true;
    }
  }
  // Losing one count to a failed write is better than refusing to start over it.
  (void)write_update_marker(check.marker_path, *marker);

  if (!crash_loop) {
    CrashLoopVerdict verdict;
    if (marker->state == kMarkerFresh) verdict.probation_stamp = marker->updated_at_ms;
    return verdict;
  }

  // The early returns below carry the default go_on = true, so the worker keeps running on the
  // present executable when the backup cannot be put back.
  auto exe = check.exe_path ? check.exe_path() : current_exe_path();
  if (!exe) {
    log::error(kMarkerLogTarget, "crash-loop rollback: cannot locate the running executable",
               {{"error", exe.error()}});
    return {};
  }
  if (!entry_exists(backup_binary_path(*exe))) {
    log::error(kMarkerLogTarget, "crash-loop detected but no .bak to restore",
               {{"exe", exe->string()}, {"reason", marker->rollback_reason.value_or("")}});
    return {};
  }
  if (auto restored = restore_binary_backup(*exe); !restored) {
    log::error(kMarkerLogTarget, "crash-loop rollback: cannot restore .bak",
               {{"error", restored.error()}, {"exe", exe->string()}});
    return {};
  }
  log::warn(kMarkerLogTarget, "rolled back a crash-looping self-update; restarting",
            {{"exe", exe->string()}, {"reason", marker->rollback_reason.value_or("")}});
  return {.go_on = false};
}

// The stamp identifies the installation: the marker is read again after the wait, not carried
// across it, because it may have changed meanwhile.
util::Task<void> mark_update_stable(std::uint64_t updated_at_ms, std::filesystem::path marker_path,
                                    std::chrono::steady_clock::duration probation) {
  co_await util::sleep_for(probation);
  auto job = [updated_at_ms, marker_path = std::move(marker_path)] {
    std::optional<UpdateMarker> marker = read_update_marker(marker_path);
    // Another update may have been installed while this one was on probation: its marker is its
    // own task's business.
    if (!marker || marker->state != kMarkerFresh || marker->updated_at_ms != updated_at_ms) {
      return;
    }
    marker->state = std::string(kMarkerStable);
    // Starts are counted only while the marker is fresh, so the list has no further use.
    marker->boots.clear();
    if (auto written = write_update_marker(marker_path, *marker); !written) {
      log::warn(kMarkerLogTarget,
                "self-update survived probation but its stable marker could not be saved",
                {{"error", written.error()}, {"path", marker_path.string()}});
    }
  };
  auto marking = util::spawn_blocking(std::move(job));
  co_await std::move(marking);
}

// Applies whatever the present state is and replaces an earlier reason. The boots stay as they
// were, since the start-up check ignores them once the state is no longer fresh.
void mark_update_rolled_back(const std::filesystem::path& marker_path, std::string reason) {
  std::optional<UpdateMarker> marker = read_update_marker(marker_path);
  if (!marker) return;
  marker->state = std::string(kMarkerRolledBack);
  marker->rolled_back = true;
  marker->rollback_reason = std::move(reason);
  if (auto written = write_update_marker(marker_path, *marker); !written) {
    log::warn(kMarkerLogTarget, "cannot persist failed handover rollback marker",
              {{"error", written.error()}, {"path", marker_path.string()}});
  }
}

}  // namespace velmora::update
