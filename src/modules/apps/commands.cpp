#include "modules/apps/commands.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "modules/appcontainer/image_use.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/host/app_rules.hpp"
#include "modules/manifest.hpp"
#include "modules/registry/images.hpp"
#include "modules/registry/pull.hpp"
#include "modules/registry/references.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::apps {
namespace {

namespace fs = std::filesystem;

core::ModuleResult bad_payload(std::string message) {
  return std::unexpected(core::ModuleError::bad_payload(std::move(message)));
}

core::ModuleResult failed(std::string message) {
  return std::unexpected(core::ModuleError::failed(std::move(message)));
}

}  // namespace

util::Task<core::ModuleResult> app_pull(PullPayload payload,
                                        std::shared_ptr<core::ModuleContext> context) {
  const std::string image(util::trim_unicode(payload.image));
  if (image.empty()) co_return bad_payload("image is required");
  const docker::EngineAccess access = docker::engine_access(*context->host);
  auto engine = access.open(*context);
  if (!engine) co_return failed(std::move(engine.error()));
  auto pulling =
      docker::pull_image(*engine, docker::canonical_image_reference(image), std::nullopt);
  if (std::optional<std::string> error = co_await std::move(pulling)) {
    co_return failed(fmt::format("pull {}: {}", image, *error));
  }
  auto marking = util::spawn_blocking(
      [dir = context->runtime_dir, image] { docker::record_image_use(dir, image); });
  co_await std::move(marking);
  auto emitting = docker::emit_images_event(access, context);
  co_await std::move(emitting);
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  co_return answer;
}

util::Task<core::ModuleResult> app_network_remove(NetworkPayload payload,
                                                  std::shared_ptr<core::ModuleContext> context) {
  if (auto named = host::check_app_container_name(payload.network); !named) {
    co_return bad_payload(std::move(named.error()));
  }
  auto engine = docker::engine_access(*context->host).open(*context);
  if (!engine) co_return failed(std::move(engine.error()));
  auto removing = engine->request("DELETE", "/networks/" + docker::path_segment(payload.network));
  const auto removed = co_await std::move(removing);
  json::OJson answer = json::OJson::object();
  answer["removed"] = removed.has_value();
  co_return answer;
}

core::ModuleResult purge_app_directory(const fs::path& data_root, std::string_view data_subdir) {
  const fs::path apps_root = data_root / host::kAppsRootFolder;
  std::error_code ec;
  const fs::path target = fs::canonical(data_root / data_subdir, ec);
  if (ec) {
    // Already gone (or never made).
    json::OJson answer = json::OJson::object();
    answer["ok"] = true;
    answer["removed"] = false;
    return answer;
  }
  if (!host::is_under_root(target, apps_root)) {
    return failed(fmt::format("refusing to purge {}: it resolves outside {}", target.string(),
                              apps_root.string()));
  }
  // Compared with the canonical root: a target that resolves to the apps root through a link
  // is the whole apps data root as much as the joined path is.
  const fs::path canonical_root = fs::canonical(apps_root, ec);
  if (ec || target == canonical_root || target == apps_root) {
    return failed("refusing to purge the whole apps data root");
  }
  const auto cannot = [&](const util::IoError& error) {
    return failed(fmt::format("cannot purge {}: {}", target.string(), error.to_string()));
  };
  auto root = util::open_directory(canonical_root);
  if (!root) return cannot(root.error());
  const fs::path relative = target.lexically_relative(canonical_root);
  const fs::path parent_relative = relative.parent_path();
  util::UniqueFd parent;
  if (parent_relative.empty()) {
    parent = std::move(*root);
  } else {
    auto opened = util::open_directory_below(root->get(), parent_relative, canonical_root);
    if (!opened) return cannot(opened.error());
    parent = std::move(*opened);
  }
  if (auto removed = util::remove_tree_at(parent.get(), relative.filename().string(), target);
      !removed) {
    return cannot(removed.error());
  }
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  answer["removed"] = true;
  return answer;
}

util::Task<core::ModuleResult> app_purge_data(PurgePayload payload,
                                              std::shared_ptr<core::ModuleContext> context) {
  if (auto checked = host::check_app_data_subdir(payload.data_subdir); !checked) {
    co_return bad_payload(std::move(checked.error()));
  }
  auto purge = [manifest_path = context->manifest_path,
                subdir = std::move(payload.data_subdir)]() -> core::ModuleResult {
    auto manifest = core::load_node_manifest(manifest_path);
    if (!manifest) return failed(std::move(manifest.error()));
    const std::string data_root(util::trim_unicode(manifest->data_root));
    if (data_root.empty()) {
      return failed("the node manifest declares no dataRoot — nothing to purge");
    }
    return purge_app_directory(data_root, subdir);
  };
  auto purging = util::spawn_blocking(std::move(purge));
  co_return co_await std::move(purging);
}

}  // namespace velmora::apps
