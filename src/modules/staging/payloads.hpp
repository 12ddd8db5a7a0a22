// The payload records of the staging commands, read by the payload binder (util/binder.hpp):
//
//   "cmd:stage_resources"            StageResourcesPayload
//   "cmd:cancel_stage_resources"     StageControlCommand
//   "cmd:update_stage_limits"        StageOperationLimits
//   "cmd:extend_stage_sources"       ExtendStageSourcesPayload
//   "cmd:update_inference_pressure"  InferencePressure
//   "cmd:describe_model_files"       DescribeModelFilesPayload
//
// Reading rules, shared with the source plan and the launch recipe: keys exact and
// case-sensitive in any order; unknown keys skipped (DescribeModelFilesPayload refuses them); a
// known key twice, a missing required key, a wrong JSON type, an integer out of range or an
// unlisted word fails with the binder's text. An std::optional member may be absent or null; a
// member with a default may be absent but not null. Integers are integers by their written form,
// so 4.0 is no count.
//
// The checks that follow reading are separate functions, so that each handler runs them at the
// point its command fixes (the cancel command cancels before it looks at the purge request).
//
// Plain values and pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/staging/source_plan.hpp"
#include "modules/weights/weights.hpp"
#include "util/binder.hpp"

namespace velmora::staging {

enum class TargetStorage { kPrimary, kShared };

// "Primary" or "Shared", as log lines show the storage.
std::string_view target_storage_log_name(TargetStorage storage);

struct ModelRef {
  // Organisation and name joined by "/"; checked only where a command says so.
  std::string hf_repo;
  std::string source;
  std::optional<cache::WeightsManifest> manifest;
  // No default: the controller must say whether the model may be downloaded.
  bool downloadable = false;
  std::optional<std::string> revision;
  std::optional<std::string> gguf_file;
  bool operator==(const ModelRef&) const = default;
};

// Another node's data gateway serving an engine image.
struct LanRegistrySource {
  std::string host;
  std::uint16_t port = 0;
  std::string grant;
  std::string serving_node_id;
  bool operator==(const LanRegistrySource&) const = default;
};

struct StageEngine {
  std::string docker_image;
  std::optional<LanRegistrySource> source;
  bool operator==(const StageEngine&) const = default;
};

struct StageResourcesPayload {
  ModelRef model;
  std::optional<StageEngine> engine;
  std::optional<std::string> hf_token;
  std::optional<ModelSourcePlan> source_plan;
  bool direct_download = false;
  TargetStorage target_storage = TargetStorage::kPrimary;
  std::string operation_id;
  // Absent: no cap of the operation's own.
  std::optional<std::uint64_t> max_bytes_per_second;
  std::optional<std::size_t> max_connections;
  bool operator==(const StageResourcesPayload&) const = default;
};

struct StageControlCommand {
  std::string operation_id;
  TargetStorage target_storage = TargetStorage::kPrimary;
  bool purge = false;
  std::optional<std::string> repo_id;
  bool operator==(const StageControlCommand&) const = default;
};

struct StageOperationLimits {
  std::string operation_id;
  // Absent or null: the operation's own cap is removed.
  std::optional<std::uint64_t> max_bytes_per_second;
  std::size_t max_connections = 0;
  bool operator==(const StageOperationLimits&) const = default;
};

struct ExtendStageSourcesPayload {
  std::string operation_id;
  std::vector<ModelSourceRef> sources;
  bool operator==(const ExtendStageSourcesPayload&) const = default;
};

struct InferencePressure {
  bool active = false;
  // Any text; only "throttled" with a floor above 0 throttles (resolve_inference_pressure).
  std::string mode = "strict";
  std::optional<std::uint64_t> floor_bytes_per_second;
  bool operator==(const InferencePressure&) const = default;
};

// The one record here that refuses unknown keys.
struct DescribeModelFilesPayload {
  std::string hf_repo;
  std::string revision;
  bool operator==(const DescribeModelFilesPayload&) const = default;
};

// A purge needs the repository it clears: "repoId is required when purge is true", and that id
// must be one a stage operation could have written (check_writable_repo_id, field "repoId").
std::expected<void, std::string> check_stage_control(const StageControlCommand& command);

// A cap given as 0 or a connection limit of 0 is refused with
// "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive".
std::expected<void, std::string> check_stage_limits(const StageOperationLimits& limits);

// Two non-empty parts split at "/", neither "." nor "..", of ASCII letters, digits, "-", "." and
// "_" only: an id whose folder lies in the hub. Looser than is_hub_repo_id (it admits "--"): it
// judges ids that only read a folder.
bool is_safe_repo_id(std::string_view repo_id);

// An id that becomes a path must hold no control character (C0, DEL or C1): a NUL would cut the
// path short at the system call and name another repository than the one locked and checked.
// Refused with "<field> must not contain control characters", `field` as in the payload
// ("model.hfRepo", "repoId").
std::expected<void, std::string> check_no_control_characters(std::string_view value,
                                                             std::string_view field);

// A hub repository id: "name" or "org/name", each part non-empty, of ASCII letters, digits, "-",
// "." and "_", neither "." nor "..", holding no "--" and neither beginning nor ending with "-".
// The last two rules make the folder name (every "/" turned into "--") stand for this id alone:
// "a/b--c", "a--b/c" and "a/b/c" would all be models--a--b--c, and "a-/b" and "a/-b" both
// models--a---b. The hub itself gives out no id that breaks them, so every real id passes and
// keeps its folder name.
bool is_hub_repo_id(std::string_view repo_id);

// A repository id that names a folder to write, checked in this order:
// - no control character (as above);
// - no "." or ".." component between its "/"s and no backslash, which would name folders such as
//   "models--..--x": "<field> must not contain a "." or ".." component or a backslash";
// - is_hub_repo_id, so that no two ids share a folder and no id names a folder outside the hub's
//   naming ("/etc/pwned", "org//name", "a/b/c"): kHubRepoIdRule after the field name.
std::expected<void, std::string> check_writable_repo_id(std::string_view value,
                                                        std::string_view field);

inline constexpr std::string_view kHubRepoIdRule =
    " must be \"name\" or \"org/name\" with non-empty parts of ASCII letters, digits, \"-\", "
    "\".\" and \"_\", holding no \"--\" and neither beginning nor ending with \"-\"";

// The repository id first ("hfRepo must be a complete safe repository id"), then the revision
// ("revision must be an exact 40- or 64-character hexadecimal id").
std::expected<void, std::string> check_describe_model_files(
    const DescribeModelFilesPayload& payload);

// The pressure setting in force: throttled at the floor only for mode "throttled" with a floor
// above 0; every other combination is strict without a floor.
struct ResolvedPressure {
  bool active = false;
  bool throttled = false;
  std::optional<std::uint64_t> floor_bytes_per_second;
  // "throttled" or "strict".
  std::string_view mode() const { return throttled ? "throttled" : "strict"; }
  bool operator==(const ResolvedPressure&) const = default;
};

ResolvedPressure resolve_inference_pressure(const InferencePressure& pressure);

}  // namespace velmora::staging

namespace velmora::json {

template <>
struct Enum<staging::TargetStorage> {
  static constexpr std::array kValues = {
      std::pair{staging::TargetStorage::kPrimary, std::string_view{"primary"}},
      std::pair{staging::TargetStorage::kShared, std::string_view{"shared"}}};
};

template <>
struct Record<staging::ModelRef> {
  using T = staging::ModelRef;
  static constexpr std::string_view kName = "ModelRef";
  static constexpr auto kFields =
      std::make_tuple(field("hfRepo", &T::hf_repo), field("source", &T::source),
                      field("manifest", &T::manifest), field("downloadable", &T::downloadable),
                      field("revision", &T::revision), field("ggufFile", &T::gguf_file));
};

template <>
struct Record<staging::LanRegistrySource> {
  using T = staging::LanRegistrySource;
  static constexpr std::string_view kName = "LanRegistrySource";
  static constexpr auto kFields =
      std::make_tuple(field("host", &T::host), field("port", &T::port), field("grant", &T::grant),
                      field("servingNodeId", &T::serving_node_id));
};

template <>
struct Record<staging::StageEngine> {
  using T = staging::StageEngine;
  static constexpr std::string_view kName = "StageEngine";
  static constexpr auto kFields =
      std::make_tuple(field("dockerImage", &T::docker_image), field("source", &T::source));
};

template <>
struct Record<staging::StageResourcesPayload> {
  using T = staging::StageResourcesPayload;
  static constexpr std::string_view kName = "StageResourcesPayload";
  static constexpr auto kFields = std::make_tuple(
      field("model", &T::model), field("engine", &T::engine), field("hfToken", &T::hf_token),
      field("sourcePlan", &T::source_plan), field("directDownload", &T::direct_download, kDefault),
      field("targetStorage", &T::target_storage), field("operationId", &T::operation_id),
      field("maxBytesPerSecond", &T::max_bytes_per_second),
      field("maxConnections", &T::max_connections));
};

template <>
struct Record<staging::StageControlCommand> {
  using T = staging::StageControlCommand;
  static constexpr std::string_view kName = "StageControlCommand";
  static constexpr auto kFields = std::make_tuple(
      field("operationId", &T::operation_id), field("targetStorage", &T::target_storage),
      field("purge", &T::purge, kDefault), field("repoId", &T::repo_id));
};

template <>
struct Record<staging::StageOperationLimits> {
  using T = staging::StageOperationLimits;
  static constexpr std::string_view kName = "StageOperationLimits";
  static constexpr auto kFields = std::make_tuple(
      field("operationId", &T::operation_id), field("maxBytesPerSecond", &T::max_bytes_per_second),
      field("maxConnections", &T::max_connections));
};

template <>
struct Record<staging::ExtendStageSourcesPayload> {
  using T = staging::ExtendStageSourcesPayload;
  static constexpr std::string_view kName = "ExtendStageSourcesPayload";
  static constexpr auto kFields =
      std::make_tuple(field("operationId", &T::operation_id), field("sources", &T::sources));
};

template <>
struct Record<staging::InferencePressure> {
  using T = staging::InferencePressure;
  static constexpr std::string_view kName = "InferencePressure";
  static constexpr auto kFields =
      std::make_tuple(field("active", &T::active), field("mode", &T::mode, kDefault),
                      field("floorBytesPerSecond", &T::floor_bytes_per_second));
};

template <>
struct Record<staging::DescribeModelFilesPayload> {
  using T = staging::DescribeModelFilesPayload;
  static constexpr std::string_view kName = "DescribeModelFilesPayload";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields =
      std::make_tuple(field("hfRepo", &T::hf_repo), field("revision", &T::revision));
};

}  // namespace velmora::json
