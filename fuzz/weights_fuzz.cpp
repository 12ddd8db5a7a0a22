// Feeds arbitrary bytes to the readers of the model cache's own files and of the manifests the
// controller sends (weights manifest, verification marker, private model metadata) and to the
// path rules every outside path passes, and checks what the callers rely on: a record reads back
// from its written form as the same value, a record the checks accept names only canonical paths,
// and a path the canonical check accepts stays below whatever directory it is joined to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "modules/cache/layout.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/weights/weights.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool paths_canonical(const velmora::cache::WeightsManifest& manifest) {
  return !velmora::cache::first_invalid_manifest_path(manifest.files).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto manifest = json::from_text<cache::WeightsManifest>(in)) {
    const std::string text = json::dump_compact(cache::serialize_weights_manifest(*manifest));
    auto again = json::from_text<cache::WeightsManifest>(text);
    check(again.has_value() && *again == *manifest);
    if (cache::manifest_is_sound(*manifest)) {
      check(paths_canonical(*manifest) && cache::manifest_is_consistent(*manifest));
    }
  }

  if (auto marker = json::from_text<cache::VerificationMarker>(in)) {
    auto again =
        json::from_text<cache::VerificationMarker>(json::dump_compact(json::to_json(*marker)));
    check(again.has_value() && *again == *marker);
  }

  if (auto metadata = cache::parse_private_metadata(in)) {
    auto again =
        cache::parse_private_metadata(json::dump_compact(cache::private_metadata_value(*metadata)));
    check(again.has_value() && *again == *metadata);
    if (cache::validate_private_metadata(*metadata, metadata->handle,
                                         metadata->manifest.root_sha256)) {
      check(paths_canonical(metadata->manifest));
    }
  } else {
    check(!metadata.error().empty());
  }

  if (cache::check_canonical_relative_path(in, "path")) {
    const std::filesystem::path joined =
        (std::filesystem::path("/base") / std::string(in)).lexically_normal();
    check(joined.string().starts_with("/base/") && joined.string().size() > 6);
  }
  check(cache::split_gguf_shard_name(in).size() <= in.size());
  if (auto id = cache::repo_id_from_hub_dir(in)) check(!id->empty());
  return 0;
}
