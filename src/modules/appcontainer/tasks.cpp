/*
 * Makes sure a release image is on the node, and applies a patch to the manifest file. Both jobs
 * report failure as a text ready to send and success as a small JSON object. The patch job is a
 * load, change and write under one file lock, followed by saving the local models folder that
 * belongs to the manifest just written.
 */
#include "modules/appcontainer/tasks.hpp"

#include <utility>

#include <fmt/format.h>

#include "modules/appcontainer/image_use.hpp"
#include "modules/manifest.hpp"
#include "util/log.hpp"

namespace velmora::docker {
namespace {

constexpr std::string_view kTasksTarget = "gpu_velmora_worker::appcontainer";

json::OJson prefetch_result(std::string_view image, bool pulled) {
  json::OJson result = json::OJson::object();
  result["ok"] = true;
  result["image"] = image;
  result["pulled"] = pulled;
  return result;
}

}  // namespace

std::expected<json::OJson, std::string> prefetch_release_image(
    const DockerCli& docker, std::string_view image, const std::filesystem::path& runtime_dir) {
  // Runs before the name reaches either docker call below, so a rejected name starts no docker
  // work.
  if (auto ok = check_docker_operand("image", image); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (docker.image_present(image)) {
    log::info(kTasksTarget, "release image already present (VER-28)", {{"image", image}});
    return prefetch_result(image, false);
  }
  if (auto pulled = docker.pull(image); !pulled) {
    return std::unexpected(fmt::format("prefetch of {} failed: {}", image, pulled.error()));
  }
  // Reached only after a successful pull, so a failed one leaves no marker for an image the node
  // does not hold.
  record_image_use(runtime_dir, image);
  log::info(kTasksTarget, "release image prefetched (VER-28)", {{"image", image}});
  return prefetch_result(image, true);
}

std::expected<json::OJson, std::string> persist_manifest_task(
    const std::filesystem::path& manifest_path, const json::Value& patch,
    const cache::CacheEnvironment& env) {
  const std::string shown = manifest_path.string();
  // Held until the return, failures included: the lock goes with its owner.
  auto lock = core::lock_manifest_file(manifest_path);
  if (!lock) {
    return std::unexpected(
        fmt::format("cannot lock the manifest at {}: {}", shown, lock.error().to_string()));
  }
  // Loaded only once the lock is held; a copy read earlier could lack another holder's change, and
  // writing it back would undo that change.
  auto loaded = core::load_manifest(manifest_path);
  if (!loaded) {
    if (loaded.error().is_not_found()) {
      return std::unexpected(
          fmt::format("no manifest to patch at {} ({}); it is written locally at install", shown,
                      loaded.error().to_string()));
    }
    return std::unexpected(
        fmt::format("manifest is unreadable at {} ({}); regenerate it explicitly with: vlmr "
                    "install --reset-manifest",
                    shown, loaded.error().to_string()));
  }
  core::Manifest manifest = std::move(*loaded);
  // Changes the copy in memory only, so a rejected patch leaves the file as it was.
  if (auto patched = core::apply_manifest_patch(manifest, patch); !patched) {
    return std::unexpected(std::move(patched.error()));
  }
  if (auto written = core::write_manifest(manifest, manifest_path); !written) {
    return std::unexpected(
        fmt::format("cannot persist manifest at {}: {}", shown, written.error().to_string()));
  }
  // The new manifest is already on disk here and is not rolled back when this step fails, which is
  // why the error text says it was persisted.
  if (auto saved = cache::save_local_models_root(manifest, manifest_path, env); !saved) {
    return std::unexpected(fmt::format(
        "manifest persisted but local worker state could not save models path: {}", saved.error()));
  }
  // Nothing below touches the file; the answer is built from the local copy, so other holders need
  // not wait for it.
  lock->release();
  json::OJson result = json::OJson::object();
  result["ok"] = true;
  result["manifest"] = core::manifest_to_json(manifest);
  return result;
}

}  // namespace velmora::docker
