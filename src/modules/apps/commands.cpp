/*
 * Carries out the image pull, the network removal and the data purge of companion apps. Each
 * command checks its payload first and only then opens the engine or hands file work to the
 * blocking pool. The purge walks from the apps root through open directory descriptors and refuses
 * a path that a symbolic link redirects; the link-following helpers serve only to explain such a
 * refusal.
 */
#include "modules/apps/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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

// For input the caller has to change; `failed` is for valid input that the node could not carry
// out.
core::ModuleResult bad_payload(std::string message) {
  return std::unexpected(core::ModuleError::bad_payload(std::move(message)));
}

core::ModuleResult failed(std::string message) {
  return std::unexpected(core::ModuleError::failed(std::move(message)));
}

// Where `path` leads with every link followed, a dangling one too: weakly_canonical stops at
// the first component that does not exist, which may be a link to a place not made yet.
fs::path follow_links(const fs::path& path, std::error_code& ec) {
  constexpr int kMaxHops = 40;  // the kernel's own limit on links in one lookup
  fs::path at = path;
  // Each pass replaces one dangling link. If "/d/apps/x" links to an absent "/mnt/new", then
  // "/d/apps/x/data" becomes "/mnt/new/data" in the first pass, and the second returns it because
  // "/mnt/new" is no link.
  for (int hop = 0; hop < kMaxHops; ++hop) {
    const fs::path resolved = fs::weakly_canonical(at, ec);
    if (ec) return {};
    fs::path existing;
    auto part = resolved.begin();
    for (; part != resolved.end() && fs::exists(existing / *part, ec); ++part) existing /= *part;
    if (ec) return {};
    if (part == resolved.end()) return resolved;
    const fs::path dangling = existing / *part;
    // Kept apart from `ec`: a component that does not exist at all is an ordinary end here, and
    // its error must not reach the caller as a failure.
    std::error_code not_a_link;
    if (!fs::is_symlink(dangling, not_a_link)) return resolved;
    // A relative target is taken from the folder that holds the link; an absolute one replaces the
    // whole path, as path joining does.
    at = existing / fs::read_symlink(dangling, ec);
    if (ec) return {};
    // Steps over the link itself, then appends what followed it in the path.
    for (++part; part != resolved.end(); ++part) at /= *part;
  }
  ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return {};
}

}  // namespace

util::Task<core::ModuleResult> app_pull(PullPayload payload,
                                        std::shared_ptr<core::ModuleContext> context) {
  // The trimmed text goes into the error message and the use marker, while the engine is given the
  // canonical form.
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
  // The marker is written on the blocking pool, with copies of the folder and the name, so the job
  // does not depend on this coroutine's locals.
  auto marking = util::spawn_blocking(
      [dir = context->runtime_dir, image] { docker::record_image_use(dir, image); });
  co_await std::move(marking);
  // Comes after the pull and the marker, so a failed pull emits nothing from here.
  auto emitting = docker::emit_images_event(access, context);
  co_await std::move(emitting);
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  co_return answer;
}

util::Task<core::ModuleResult> app_network_remove(NetworkPayload payload,
                                                  std::shared_ptr<core::ModuleContext> context) {
  // The name becomes part of the request path below, so it is checked before the engine is opened.
  if (auto named = host::check_app_container_name(payload.network); !named) {
    co_return bad_payload(std::move(named.error()));
  }
  auto engine = docker::engine_access(*context->host).open(*context);
  if (!engine) co_return failed(std::move(engine.error()));
  auto removing = engine->request("DELETE", "/networks/" + docker::path_segment(payload.network));
  const auto removed = co_await std::move(removing);
  json::OJson answer = json::OJson::object();
  // An error from the request is answered with "removed" false; only a bad name or an engine that
  // cannot be opened fails the command.
  answer["removed"] = removed.has_value();
  co_return answer;
}

// Only words the refusal and touches nothing. With the root at "/d/apps", a link to "/etc" is
// reported as outside, one to "/d/apps" as the whole root, and one to "/d/apps/b" by the last
// message.
std::string refuse_linked_data_folder(std::string_view verb, const fs::path& dir,
                                      const fs::path& canonical_root, const fs::path& apps_root) {
  std::error_code ec;
  const fs::path resolved = follow_links(dir, ec);
  if (ec) {
    return fmt::format("refusing to {} {}: a symbolic link on its way cannot be resolved: {}", verb,
                       dir.string(), util::system_message(ec));
  }
  if (!util::lexically_at_or_under(resolved, canonical_root)) {
    return fmt::format("refusing to {} {}: it resolves outside {}", verb, resolved.string(),
                       apps_root.string());
  }
  // The check above has established that the path is at or below the root, so this holds only when
  // the two are equal.
  if (util::lexically_at_or_under(canonical_root, resolved)) {
    return fmt::format("refusing to {} {}: it resolves to the whole apps data root", verb,
                       dir.string());
  }
  return fmt::format("refusing to {} {}: a symbolic link leads it to {}", verb, dir.string(),
                     resolved.string());
}

core::ModuleResult purge_app_directory(const fs::path& data_root, std::string_view data_subdir) {
  const auto nothing_removed = [] {
    json::OJson answer = json::OJson::object();
    answer["ok"] = true;
    answer["removed"] = false;
    return core::ModuleResult(std::move(answer));
  };
  const fs::path apps_root = data_root / host::kAppsRootFolder;
  const fs::path dir = data_root / data_subdir;
  std::error_code ec;
  // The apps root may be a link the operator placed; below it nothing is followed.
  const fs::path canonical_root = fs::canonical(apps_root, ec);
  if (ec) return nothing_removed();
  // Relies on `data_subdir` being at least as long as the prefix, since substr throws otherwise;
  // app_purge_data checks the payload before it calls here.
  const fs::path relative(data_subdir.substr(host::kAppDataPrefix.size()));
  const fs::path target = canonical_root / relative;
  const auto cannot = [&](const util::IoError& error) {
    return failed(fmt::format("cannot purge {}: {}", target.string(), error.to_string()));
  };
  // A missing entry, or a plain file where a folder was expected, means there is nothing to purge.
  // Repeating a purge therefore succeeds with "removed" false.
  const auto absent = [](const util::IoError& error) {
    return error.is_not_found() || error.code == std::errc::not_a_directory;
  };
  auto root = util::open_directory(canonical_root);
  if (!root) return absent(root.error()) ? nothing_removed() : cannot(root.error());
  util::UniqueFd parent;
  // For "a/b" the folder "a" is opened and "b" is the entry to remove; for "a" alone the root
  // itself is the parent.
  if (relative.has_parent_path()) {
    auto opened = util::open_directory_below(root->get(), relative.parent_path(), canonical_root);
    if (!opened) {
      // This code marks a symbolic link on the way down, which gets a refusal that says where the
      // link leads instead of a bare system error.
      if (opened.error().code == std::errc::too_many_symbolic_link_levels) {
        return failed(refuse_linked_data_folder("purge", dir, canonical_root, apps_root));
      }
      return absent(opened.error()) ? nothing_removed() : cannot(opened.error());
    }
    parent = std::move(*opened);
  } else {
    parent = std::move(*root);
  }
  // The entry is removed as it is: a link planted in its place goes, and what it names stays.
  const std::string name = relative.filename().string();
  struct stat entry {};
  // Looks at the entry itself and not at what it may point to, so a dangling link counts as
  // present and is removed.
  if (::fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return nothing_removed();
    return cannot(util::IoError::from_errno("inspect " + target.string()));
  }
  if (auto removed = util::remove_tree_at(parent.get(), name, target); !removed) {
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
  // The job owns its copies of the path and the folder name because it runs on another thread,
  // where the manifest is also read.
  auto purge = [manifest_path = context->manifest_path,
                subdir = std::move(payload.data_subdir)]() -> core::ModuleResult {
    auto manifest = core::load_node_manifest(manifest_path);
    if (!manifest) return failed(std::move(manifest.error()));
    const std::string data_root(util::trim_unicode(manifest->data_root));
    // An empty root would make the joined paths relative to the process's working directory, so
    // the purge stops before building them.
    if (data_root.empty()) {
      return failed("the node manifest declares no dataRoot — nothing to purge");
    }
    return purge_app_directory(data_root, subdir);
  };
  auto purging = util::spawn_blocking(std::move(purge));
  co_return co_await std::move(purging);
}

}  // namespace velmora::apps
