// The answer of a model-folder probe and the pieces it is made of, as the controller receives
// them and echoes them back with an import or a deletion: what the folder holds, where it stands
// among the node's caches, its repositories and importable units, and which import modes each
// can use. Also the cancel check every walk of a source calls, and the byte-count rule that
// keeps every reported size exact in the controller's JSON numbers.
//
// The records bind both ways: written with their keys in declaration order (folder and
// repository records in camelCase, unit records in snake_case, "kind" first), read back with
// unknown keys ignored and only suggestedSlug and reason optional.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/binder.hpp"

namespace velmora::model_import {

enum class ModelFolderKind : std::uint8_t { kHubCache, kHubRepository, kRawWeights };
enum class SourceOwnership : std::uint8_t { kManaged, kReferenced, kExternal };
enum class ImportMode : std::uint8_t { kLink, kMove, kCopy };

struct ModeAvailability {
  bool available = false;
  // Why the mode cannot be used; none when it can.
  std::optional<std::string> reason;

  static ModeAvailability from(bool available, std::string_view reason);
  static ModeAvailability yes() { return {true, std::nullopt}; }
  static ModeAvailability no(std::string_view reason) { return from(false, reason); }

  friend bool operator==(const ModeAvailability&, const ModeAvailability&) = default;
};

struct ProbeModes {
  ModeAvailability link;
  ModeAvailability move;
  ModeAvailability copy;

  const ModeAvailability& of(ImportMode mode) const;

  friend bool operator==(const ProbeModes&, const ProbeModes&) = default;
};

struct ProbeRepository {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  std::string source_relative_path;
  std::vector<std::string> unit_ids;
  bool root_fully_listed = false;
  ProbeModes modes;

  friend bool operator==(const ProbeRepository&, const ProbeRepository&) = default;
};

// Where `repository` lies under the probed `source`: the source itself for a repository folder
// (written "" or ".").
std::filesystem::path repository_source_dir(const std::filesystem::path& source,
                                            const ProbeRepository& repository);

// A whole hub repository.
struct RepositoryUnit {
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;

  friend bool operator==(const RepositoryUnit&, const RepositoryUnit&) = default;
};

// One GGUF quantisation of a hub repository, with the repository's shared files.
struct GgufQuantUnit {
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;
  std::string group_key;
  std::uint64_t weight_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shard_count = 0;

  friend bool operator==(const GgufQuantUnit&, const GgufQuantUnit&) = default;
};

// A folder of model files without hub layout.
struct RawWeightsUnit {
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;

  friend bool operator==(const RawWeightsUnit&, const RawWeightsUnit&) = default;
};

using ProbeImportUnit = std::variant<RepositoryUnit, GgufQuantUnit, RawWeightsUnit>;

// The fields every unit has.
const std::string& unit_id(const ProbeImportUnit& unit);
std::uint64_t unit_size_bytes(const ProbeImportUnit& unit);
const ProbeModes& unit_modes(const ProbeImportUnit& unit);

// "link", "move" or "copy", as payloads and messages spell it.
std::string_view import_mode_name(ImportMode mode);

struct ProbeModelFolderResponse {
  ModelFolderKind kind = ModelFolderKind::kRawWeights;
  std::string canonical_path;
  std::uint64_t repo_count = 0;
  std::uint64_t total_bytes = 0;
  SourceOwnership source_ownership = SourceOwnership::kExternal;
  std::optional<std::string> suggested_slug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;

  friend bool operator==(const ProbeModelFolderResponse&,
                         const ProbeModelFolderResponse&) = default;
};

inline constexpr std::string_view kImportCancelledText =
    "Model folder import cancelled by the operator";

// What every walk of an import source calls once per directory entry, so that a cancelled
// import stops re-reading its source promptly. A default one never cancels (the probe and the
// deletion); an import's reads its operation's flag.
class ImportCancelCheck {
 public:
  ImportCancelCheck() = default;
  // `cancelled` outlives the check.
  explicit ImportCancelCheck(const std::atomic<bool>* cancelled) : cancelled_(cancelled) {}

  // kImportCancelledText once the flag is set.
  std::expected<void, std::string> check() const;

 private:
  const std::atomic<bool>* cancelled_ = nullptr;
};

// How deep the walks of a source go: directories may nest this many levels below a walk's root.
inline constexpr std::uint32_t kMaxSourceDepth = 16;
inline constexpr std::string_view kSourceTooDeepText =
    "source tree exceeds the maximum depth of 16";
// Units in one answer, and in one repository.
inline constexpr std::size_t kMaxImportUnits = 2048;

// The largest byte count reported to the controller is below this: 2^53, where JSON numbers stop
// being exact.
inline constexpr std::uint64_t kSafeIntegerLimit = std::uint64_t{1} << 53;

// total + bytes: "source size overflow" past 64 bits, "source size exceeds the protocol's safe
// integer range" at 2^53 or more.
std::expected<std::uint64_t, std::string> add_source_bytes(std::uint64_t total,
                                                           std::uint64_t bytes);

}  // namespace velmora::model_import

namespace velmora::json {

template <>
struct Enum<model_import::ModelFolderKind> {
  using E = model_import::ModelFolderKind;
  static constexpr std::array kValues = {
      std::pair{E::kHubCache, std::string_view{"hub_cache"}},
      std::pair{E::kHubRepository, std::string_view{"hub_repository"}},
      std::pair{E::kRawWeights, std::string_view{"raw_weights"}}};
};

template <>
struct Enum<model_import::SourceOwnership> {
  using E = model_import::SourceOwnership;
  static constexpr std::array kValues = {std::pair{E::kManaged, std::string_view{"managed"}},
                                         std::pair{E::kReferenced, std::string_view{"referenced"}},
                                         std::pair{E::kExternal, std::string_view{"external"}}};
};

template <>
struct Enum<model_import::ImportMode> {
  using E = model_import::ImportMode;
  static constexpr std::array kValues = {std::pair{E::kLink, std::string_view{"link"}},
                                         std::pair{E::kMove, std::string_view{"move"}},
                                         std::pair{E::kCopy, std::string_view{"copy"}}};
};

template <>
struct Record<model_import::ModeAvailability> {
  using T = model_import::ModeAvailability;
  static constexpr std::string_view kName = "ModeAvailability";
  static constexpr auto kFields =
      std::make_tuple(field("available", &T::available), field("reason", &T::reason));
};

template <>
struct Record<model_import::ProbeModes> {
  using T = model_import::ProbeModes;
  static constexpr std::string_view kName = "ProbeModes";
  static constexpr auto kFields =
      std::make_tuple(field("link", &T::link), field("move", &T::move), field("copy", &T::copy));
};

template <>
struct Record<model_import::ProbeRepository> {
  using T = model_import::ProbeRepository;
  static constexpr std::string_view kName = "ProbeRepository";
  static constexpr auto kFields = std::make_tuple(
      field("hfRepo", &T::hf_repo), field("revision", &T::revision),
      field("sizeBytes", &T::size_bytes), field("sourceRelativePath", &T::source_relative_path),
      field("unitIds", &T::unit_ids), field("rootFullyListed", &T::root_fully_listed),
      field("modes", &T::modes));
};

template <>
struct Record<model_import::RepositoryUnit> {
  using T = model_import::RepositoryUnit;
  static constexpr std::string_view kName = "RepositoryUnit";
  static constexpr auto kFields = std::make_tuple(
      field("id", &T::id), field("label", &T::label), field("size_bytes", &T::size_bytes),
      field("modes", &T::modes), field("hf_repo", &T::hf_repo), field("revision", &T::revision));
};

template <>
struct Record<model_import::GgufQuantUnit> {
  using T = model_import::GgufQuantUnit;
  static constexpr std::string_view kName = "GgufQuantUnit";
  static constexpr auto kFields = std::make_tuple(
      field("id", &T::id), field("label", &T::label), field("size_bytes", &T::size_bytes),
      field("modes", &T::modes), field("hf_repo", &T::hf_repo), field("revision", &T::revision),
      field("group_key", &T::group_key), field("weight_bytes", &T::weight_bytes),
      field("shared_bytes", &T::shared_bytes), field("shard_count", &T::shard_count));
};

template <>
struct Record<model_import::RawWeightsUnit> {
  using T = model_import::RawWeightsUnit;
  static constexpr std::string_view kName = "RawWeightsUnit";
  static constexpr auto kFields =
      std::make_tuple(field("id", &T::id), field("label", &T::label),
                      field("size_bytes", &T::size_bytes), field("modes", &T::modes));
};

template <>
struct TaggedUnion<model_import::ProbeImportUnit> {
  static constexpr std::string_view kName = "ProbeImportUnit";
  static constexpr std::string_view kTag = "kind";
  static constexpr std::array kTags = {std::string_view{"repository"},
                                       std::string_view{"gguf_quant"},
                                       std::string_view{"raw_weights"}};
};

template <>
struct Record<model_import::ProbeModelFolderResponse> {
  using T = model_import::ProbeModelFolderResponse;
  static constexpr std::string_view kName = "ProbeModelFolderResponse";
  static constexpr auto kFields = std::make_tuple(
      field("kind", &T::kind), field("canonicalPath", &T::canonical_path),
      field("repoCount", &T::repo_count), field("totalBytes", &T::total_bytes),
      field("sourceOwnership", &T::source_ownership), field("suggestedSlug", &T::suggested_slug),
      field("repositories", &T::repositories), field("units", &T::units),
      field("modes", &T::modes));
};

}  // namespace velmora::json
