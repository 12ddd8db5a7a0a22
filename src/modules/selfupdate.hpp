// Start-up side of the self-update: the crash-loop check of the update marker.
//
// This build does not install self-updates, so it never rolls one back: the check answers
// "go on" and only reports a marker it finds. Blocks on one file-system lookup; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::update {

inline constexpr std::string_view kUpdateMarkerPath = "/var/lib/gpu-velmora/rozozav-update.json";

// True to go on with start-up; false after the previous executable was restored because the
// update marker showed a crash loop (the caller then exits with status 70).
bool rollback_crash_looping_update();
// The same with the marker at `marker_path`.
bool rollback_crash_looping_update(const std::filesystem::path& marker_path);

}  // namespace velmora::update
