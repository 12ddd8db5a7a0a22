// The worker's own executable replaced by a verified new build, with a rollback copy beside it,
// and that copy put back. Blocking file work, callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

// The running executable: the target of /proc/self/exe without a trailing " (deleted)", so that
// an executable replaced on disk still names its install location.
std::expected<std::filesystem::path, std::string> current_exe_path();

// What a swap keeps as the rollback copy: the image this process runs, which has proved itself by
// running, never the file at the install path, which after an earlier swap may be an update that
// never ran.
inline constexpr std::string_view kRunningImagePath = "/proc/self/exe";

// `exe` with its extension replaced ("gpu-velmora-worker" -> "gpu-velmora-worker.new").
std::filesystem::path new_binary_path(const std::filesystem::path& exe);
std::filesystem::path backup_binary_path(const std::filesystem::path& exe);

// The steps of a swap a test can make fail.
enum class SwapStep { kStageNew, kFlushNew, kBackup, kRename, kFlushDirectory };

struct SwapFaults {
  // Called before each step; a text makes the step fail with it as the system error.
  std::function<std::optional<std::string>(SwapStep)> fail;
};

// Writes `bytes` beside `exe` (the new copy, 0755, fsynced), copies `running_image` to the
// rollback copy (through a temporary file, fsynced, then renamed, so that the rollback copy is at
// all times either the old one or a whole new one), renames the new copy over `exe` and fsyncs the
// directory. A failure after the new copy was written removes it; a failed directory flush puts
// the rollback copy back. Errors: "cannot stage new binary: E", "cannot chmod new binary: E",
// "cannot flush new binary: E", "cannot create rollback backup B: E", "cannot swap binary: E",
// "cannot flush the swapped binary's directory: E".
std::expected<void, std::string> swap_in_new_binary(
    const std::filesystem::path& exe, std::string_view bytes, const SwapFaults& faults = {},
    const std::filesystem::path& running_image = std::filesystem::path(kRunningImagePath));

// Removes what a swap cut short by a kill leaves beside `exe`: the new copy and the temporary
// files of the rollback copy (".<exe name>.bak.tmp-<16 hex digits>"). Only for start-up while this
// process holds the node lock, when no swap on this node can be running. Failures are logged.
// Blocks.
void remove_swap_leftovers(const std::filesystem::path& exe);

// Renames the rollback copy over `exe` and fsyncs the directory (a failed flush is only logged).
// Errors: "rollback backup B is missing", "restore rollback backup: E".
std::expected<void, std::string> restore_binary_backup(const std::filesystem::path& exe);

}  // namespace velmora::update
