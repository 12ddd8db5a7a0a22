// The two small jobs of the app container module besides the apply: fetching a release image
// ahead of an update, and persisting a controller patch of the node manifest.
//
// Both block (a `docker pull`, the manifest lock): run them on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "modules/appcontainer/docker_cli.hpp"
#include "modules/cache/roots.hpp"
#include "util/json.hpp"

namespace velmora::docker {

// {"ok": true, "image", "pulled"}: "pulled" false when the engine already held the image (no
// marker then), true after a pull, which also records the image-use marker under `runtime_dir`.
// Failure: "prefetch of {} failed: {}".
std::expected<json::OJson, std::string> prefetch_release_image(
    const DockerCli& docker, std::string_view image, const std::filesystem::path& runtime_dir);

// Applies `patch` to the manifest at `manifest_path` under the manifest lock and writes it, then
// records the local models folder of the new manifest's cache roots (resolved against `env`).
// {"ok": true, "manifest": the controller form}, or the failure text; the file is either the old
// one or the new one, never half of either.
std::expected<json::OJson, std::string> persist_manifest_task(
    const std::filesystem::path& manifest_path, const json::Value& patch,
    const cache::CacheEnvironment& env);

}  // namespace velmora::docker
