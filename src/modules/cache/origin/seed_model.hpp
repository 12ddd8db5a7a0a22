// "cmd:seed_model_to_origin": publishes a model this node holds completely into the shared origin
// (a mounted path or an NFS export), so other nodes can fetch it from there. Readers never see a
// half-written repository: the copy fills a staging place and one rename moves it into place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "module.hpp"
#include "modules/weights/weights.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::cache {

struct SeedModelPayload {
  // White space around the id is ignored.
  std::string hf_repo;
  // Compared with the local revision only when no manifest is given.
  std::optional<std::string> revision;
  // When given, the local copy must pass it before anything is written.
  std::optional<WeightsManifest> manifest;
};

// Replies {"seeded": true, "hfRepo", "revision", "originPath"}, or {"seeded": false, "reason",
// "hfRepo"} when the origin already holds the repository (whatever its revision).
util::Task<core::ModuleResult> seed_model_to_origin(json::Value payload,
                                                    std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::cache

template <>
struct velmora::json::Record<velmora::cache::SeedModelPayload> {
  using T = velmora::cache::SeedModelPayload;
  static constexpr std::string_view kName = "SeedModelPayload";
  static constexpr auto kFields =
      std::make_tuple(field("hfRepo", &T::hf_repo), field("revision", &T::revision),
                      field("manifest", &T::manifest));
};
