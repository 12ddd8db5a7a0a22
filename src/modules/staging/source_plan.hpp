// The controller's per-file source plan of a model: for each file its size, its expected digest
// and the places to fetch it from, tried in the order given. It travels as "sourcePlan" in the
// stage and launch payloads and, as bare source lists, in "cmd:extend_stage_sources".
//
// Reading follows the payload rules of modules/staging/payloads.hpp. The two tagged unions
// ("kind" of a source, "algorithm" of a digest) take their tag once, wherever it stands in the
// object, and read the remaining keys as the chosen variant; a source of kind "origin" ignores
// every other key. Digest texts are kept as sent: only the fetcher's comparison judges them.
//
// Plain values: copy and compare them freely on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/binder.hpp"

namespace velmora::staging {

namespace model_source {

// The node's shared model origin.
struct Origin {
  bool operator==(const Origin&) const = default;
};

// A LAN peer serving model files over plain HTTP under a transfer grant.
struct Peer {
  std::string base_url;
  std::string grant;
  // Names the serving peer; the fetcher may use it in its reports.
  std::optional<std::string> source;
  bool operator==(const Peer&) const = default;
};

struct Upstream {
  std::string url;
  bool operator==(const Upstream&) const = default;
};

}  // namespace model_source

using ModelSourceRef =
    std::variant<model_source::Origin, model_source::Peer, model_source::Upstream>;

namespace file_integrity {

// SHA-256 of the file's bytes, hexadecimal.
struct Sha256 {
  std::string digest;
  bool operator==(const Sha256&) const = default;
};

// Git's blob id of the file: SHA-1 over "blob ", the decimal size, a zero byte and the content.
struct GitBlobSha1 {
  std::string digest;
  bool operator==(const GitBlobSha1&) const = default;
};

}  // namespace file_integrity

using ModelFileIntegrity = std::variant<file_integrity::Sha256, file_integrity::GitBlobSha1>;

struct ModelSourcePlanFile {
  // Below the model's snapshot directory, "/" separators; not checked here.
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  ModelFileIntegrity integrity;
  // May be empty: the fetcher then has nothing to try.
  std::vector<ModelSourceRef> sources;
  bool operator==(const ModelSourcePlanFile&) const = default;
};

struct ModelSourcePlan {
  // May be empty when read; the stage operation refuses an empty plan.
  std::vector<ModelSourcePlanFile> files;
  bool operator==(const ModelSourcePlan&) const = default;
};

}  // namespace velmora::staging

namespace velmora::json {

template <>
struct Record<staging::model_source::Origin> {
  static constexpr std::string_view kName = "Origin";
  static constexpr auto kFields = std::make_tuple();
  // The tag alone; written by hand because a record without fields has nothing to write.
  static OJson to_json(const staging::model_source::Origin&) { return OJson::object(); }
};

template <>
struct Record<staging::model_source::Peer> {
  using T = staging::model_source::Peer;
  static constexpr std::string_view kName = "Peer";
  static constexpr auto kFields = std::make_tuple(
      field("baseUrl", &T::base_url), field("grant", &T::grant), field("source", &T::source));
};

template <>
struct Record<staging::model_source::Upstream> {
  using T = staging::model_source::Upstream;
  static constexpr std::string_view kName = "Upstream";
  static constexpr auto kFields = std::make_tuple(field("url", &T::url));
};

template <>
struct TaggedUnion<staging::ModelSourceRef> {
  static constexpr std::string_view kName = "ModelSourceRef";
  static constexpr std::string_view kTag = "kind";
  static constexpr std::array kTags = {std::string_view{"origin"}, std::string_view{"peer"},
                                       std::string_view{"upstream"}};
};

template <>
struct Record<staging::file_integrity::Sha256> {
  using T = staging::file_integrity::Sha256;
  static constexpr std::string_view kName = "Sha256";
  static constexpr auto kFields = std::make_tuple(field("digest", &T::digest));
};

template <>
struct Record<staging::file_integrity::GitBlobSha1> {
  using T = staging::file_integrity::GitBlobSha1;
  static constexpr std::string_view kName = "GitBlobSha1";
  static constexpr auto kFields = std::make_tuple(field("digest", &T::digest));
};

template <>
struct TaggedUnion<staging::ModelFileIntegrity> {
  static constexpr std::string_view kName = "ModelFileIntegrity";
  static constexpr std::string_view kTag = "algorithm";
  static constexpr std::array kTags = {std::string_view{"sha256"},
                                       std::string_view{"git-blob-sha1"}};
};

template <>
struct Record<staging::ModelSourcePlanFile> {
  using T = staging::ModelSourcePlanFile;
  static constexpr std::string_view kName = "ModelSourcePlanFile";
  static constexpr auto kFields =
      std::make_tuple(field("relPath", &T::rel_path), field("sizeBytes", &T::size_bytes),
                      field("integrity", &T::integrity), field("sources", &T::sources));
};

template <>
struct Record<staging::ModelSourcePlan> {
  static constexpr std::string_view kName = "ModelSourcePlan";
  static constexpr auto kFields = std::make_tuple(field("files", &staging::ModelSourcePlan::files));
};

}  // namespace velmora::json
