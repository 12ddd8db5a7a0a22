// The record a private model (one without a hub origin, imported from a folder of weights)
// carries in its repository directory as ".vlmr-private.json": its weights manifest and a few
// architecture numbers. A private repository id is "vlmr/<slug>" and its revision is the
// manifest's root hash, so its files live in snapshots/<root hash>/.
//
// Problems with the record are never errors: a model whose record is missing, unreadable or not
// accepted simply has no private metadata. Everything here is reentrant; the readers block on
// disk I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "modules/weights/weights.hpp"
#include "util/binder.hpp"

namespace velmora::cache {

inline constexpr std::string_view kPrivateMetadataFile = ".vlmr-private.json";
// Larger records are not read at all.
inline constexpr std::uint64_t kMaxPrivateMetadataBytes = std::uint64_t{64} << 20;

struct PrivateModelArchitecture {
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_key_value_heads;
  std::optional<std::uint64_t> max_position_embeddings;
  std::optional<std::uint64_t> hidden_size;
  std::optional<std::uint64_t> num_hidden_layers;

  bool operator==(const PrivateModelArchitecture&) const = default;
};

struct PrivateModelMetadata {
  // 1 is the only version accepted.
  std::uint32_t version = 0;
  // The private repository id.
  std::string handle;
  WeightsManifest manifest;
  PrivateModelArchitecture architecture;

  bool operator==(const PrivateModelMetadata&) const = default;
};

// The record from its JSON text: an object with exactly the keys version, handle, manifest and
// architecture (or an array of the four values in that order); an unlisted key or a key given
// twice is refused. The error is the reader's text with its position.
std::expected<PrivateModelMetadata, std::string> parse_private_metadata(std::string_view bytes);

// The written form: keys in the order above, all five architecture keys, absent numbers as null.
json::OJson private_metadata_value(const PrivateModelMetadata& metadata);

// The record of `repo_dir`, when it is a regular file (not a link) of at most 64 MiB that parses,
// passes validate_private_metadata, and every manifest file exists in snapshots/<root hash>/ at
// its declared size without resolving to anything outside the repository directory (links into
// blobs/ are fine). `expected_revision` is the revision refs/main names.
std::optional<PrivateModelMetadata> read_private_metadata(const std::filesystem::path& repo_dir,
                                                          std::string_view repo_id,
                                                          std::string_view expected_revision);

// Version 1 with `repo_id` as its handle; a "vlmr/" id whose slug has 1 to 64 characters of
// lower-case letters, digits, "-", "." and "_", begins and ends with a letter or digit and
// holds neither "--" nor ".."; a sound manifest (manifest_is_sound) whose root hash is
// `expected_revision` (64 lower-case hexadecimal digits) and none of whose path components
// begins with ".vlmr."; architecture numbers, where present, from 1 to 2147483647.
bool validate_private_metadata(const PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view expected_revision);

}  // namespace velmora::cache

template <>
struct velmora::json::Record<velmora::cache::PrivateModelArchitecture> {
  using T = velmora::cache::PrivateModelArchitecture;
  static constexpr std::string_view kName = "PrivateModelArchitecture";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(
      field("numAttentionHeads", &T::num_attention_heads),
      field("numKeyValueHeads", &T::num_key_value_heads),
      field("maxPositionEmbeddings", &T::max_position_embeddings),
      field("hiddenSize", &T::hidden_size), field("numHiddenLayers", &T::num_hidden_layers));
};

template <>
struct velmora::json::Record<velmora::cache::PrivateModelMetadata> {
  using T = velmora::cache::PrivateModelMetadata;
  static constexpr std::string_view kName = "PrivateModelMetadata";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields =
      std::make_tuple(field("version", &T::version), field("handle", &T::handle),
                      field("manifest", &T::manifest), field("architecture", &T::architecture));
};
