// The update marker: the probation state of a freshly installed worker executable, kept across
// restarts in one small JSON file, and the start-up check that puts the previous executable back
// when the new one keeps crashing right after its update.
//
// Blocking file work, callable from any thread; mark_update_stable is a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/task.hpp"

namespace velmora::update {

inline constexpr std::string_view kUpdateMarkerFileName = "rozozav-update.json";
inline constexpr std::string_view kUpdateMarkerPath = "/var/lib/gpu-velmora/rozozav-update.json";

inline constexpr std::string_view kMarkerFresh = "fresh";
inline constexpr std::string_view kMarkerStable = "stable";
inline constexpr std::string_view kMarkerRolledBack = "rolled_back";

// Three starts of a fresh update within two minutes are a crash loop.
inline constexpr std::uint64_t kCrashLoopWindowMs = 120'000;
inline constexpr std::size_t kCrashLoopThreshold = 3;
// How long a fresh update must run before it counts as stable.
inline constexpr std::chrono::seconds kUpdateProbation{120};

struct UpdateMarker {
  std::string state;    // kMarkerFresh, kMarkerStable or kMarkerRolledBack
  std::string version;  // build id of the installed update
  std::uint64_t updated_at_ms = 0;
  std::vector<std::uint64_t> boots;  // start times of the fresh update, ms since the epoch
  bool rolled_back = false;
  std::optional<std::string> rollback_reason;

  friend bool operator==(const UpdateMarker&, const UpdateMarker&) = default;
};

// Replaces the marker at `path` whole (0600, through a temporary file in its directory, fsynced,
// then the directory fsynced), creating the directory when missing. The error is the failure's
// text.
std::expected<void, std::string> write_update_marker(const std::filesystem::path& path,
                                                     const UpdateMarker& marker);

// The marker at `path`; none when it is missing, unreadable or malformed (a required key missing,
// a key of the wrong type, a key given twice).
std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path);

// What the start-up check works on; the defaults are the product's.
struct CrashLoopCheck {
  std::filesystem::path marker_path = std::filesystem::path(kUpdateMarkerPath);
  // Milliseconds since the Unix epoch.
  std::function<std::uint64_t()> now_ms;
  // The running executable (current_exe_path of swap.hpp).
  std::function<std::expected<std::filesystem::path, std::string>()> exe_path;
};

struct CrashLoopVerdict {
  // False once the previous executable was restored: the caller exits with status 70 so that the
  // service manager starts it.
  bool go_on = true;
  // Set when the marker is a fresh update that survived this start: run mark_update_stable with
  // it.
  std::optional<std::uint64_t> probation_stamp;
};

// Counts this start against a fresh marker and rolls a crash-looping update back.
CrashLoopVerdict rollback_crash_looping_update(const CrashLoopCheck& check = {});

// After `probation`, turns the marker "stable" when it is still the fresh update stamped
// `updated_at_ms` (a newer update in between is left alone).
util::Task<void> mark_update_stable(
    std::uint64_t updated_at_ms,
    std::filesystem::path marker_path = std::filesystem::path(kUpdateMarkerPath),
    std::chrono::steady_clock::duration probation = kUpdateProbation);

// Marks the update rolled back with `reason` (after a failed or aborted hand-over); nothing when
// there is no marker.
void mark_update_rolled_back(const std::filesystem::path& marker_path, std::string reason);

}  // namespace velmora::update
