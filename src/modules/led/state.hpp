// The durable worker state "worker-state.json" beside the node manifest: the node's local models
// folder and the LED effects applied to the GPU boards, both of which must survive a restart.
//
// Every read-modify-write of the file in this process holds worker_state_lock() from before the
// read until after the write; the lock is a plain mutex, so take it only inside synchronous code
// on one thread (the blocking pool or a plain thread), never across a co_await. Between processes
// each save replaces the file whole through its own uniquely named temporary file, so a reader or
// a second writer (the old and the new worker during a hand-over, an `apply` run beside the
// daemon) sees either the previous or the new content, never a mix. Loading and saving block on
// disk I/O. Errors are display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::led {

inline constexpr std::uint32_t kWorkerStateVersion = 1;
inline constexpr std::string_view kWorkerStateFileName = "worker-state.json";

struct WorkerLocalState {
  std::uint32_t version = kWorkerStateVersion;
  std::optional<std::string> local_models_path;
  // Kept as read, so an entry this build cannot interpret is written back unchanged.
  std::vector<json::Value> led_effects;

  // Structural: JSON values compare by content, not by where they were read.
  friend bool operator==(const WorkerLocalState&, const WorkerLocalState&) = default;
};

// The manifest path's directory joined with "worker-state.json" (a bare relative file name gives
// "worker-state.json" in the working directory); for a manifest path that names no file ("" or
// "/"), "/etc/gpu-velmora/worker-state.json".
std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path);

// The process-wide lock of every read-modify-write of the worker state file.
std::mutex& worker_state_lock();

// The state in the file; a file that does not exist gives the default state (version 1, nothing
// else). Other read errors, JSON errors (unknown, repeated or missing keys, wrong types) and
// "unsupported worker state version N" are returned.
std::expected<WorkerLocalState, std::string> load_worker_state(const std::filesystem::path& path);

// The file's text to a state, with the errors of load_worker_state.
std::expected<WorkerLocalState, std::string> parse_worker_state(std::string_view text);

// The written form: two-space indented JSON with "version", "localModelsPath" only when set and
// "ledEffects" only when not empty (every member of its entries as read, repeated keys
// included), followed by one newline.
std::string worker_state_text(const WorkerLocalState& state);

// Creates the parent directory when missing and replaces the file whole with mode 0600 (a
// temporary file created exclusively beside it, synced and renamed over it; the directory is
// synced afterwards, a failure of that last step ignored). On failure the previous file is left
// as it was. "worker state path has no parent" for a path without a file name.
std::expected<void, std::string> save_worker_state(const std::filesystem::path& path,
                                                   const WorkerLocalState& state);

// True when the file exists and its permission bits are exactly 0600.
bool file_mode_is_private(const std::filesystem::path& path);

}  // namespace velmora::led

namespace velmora::json {

template <>
struct Record<led::WorkerLocalState> {
  static constexpr std::string_view kName = "WorkerLocalState";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(
      field("version", &led::WorkerLocalState::version),
      field("localModelsPath", &led::WorkerLocalState::local_models_path, kSkipIfNone),
      field("ledEffects", &led::WorkerLocalState::led_effects, kDefault));
  static OJson to_json(const led::WorkerLocalState& state);
};

}  // namespace velmora::json
