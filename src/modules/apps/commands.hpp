// The apps commands that change the node: pull, network removal and data purge (launch and
// preflight follow). Each answers its JSON object or one command error: bad payload for what the
// payload says, the Engine connection's own error, or a plain failure for what went wrong here.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/apps/payloads.hpp"
#include "util/task.hpp"

namespace velmora::apps {

// "cmd:app_pull": {"ok": true} once the Engine has the image; marks its use and sends the
// images event.
util::Task<core::ModuleResult> app_pull(PullPayload payload,
                                        std::shared_ptr<core::ModuleContext> context);

// "cmd:app_network_remove": {"removed": whether the Engine removed it}; never fails on the
// removal itself.
util::Task<core::ModuleResult> app_network_remove(NetworkPayload payload,
                                                  std::shared_ptr<core::ModuleContext> context);

// "cmd:app_purge_data": {"ok": true, "removed": whether a directory was deleted}.
util::Task<core::ModuleResult> app_purge_data(PurgePayload payload,
                                              std::shared_ptr<core::ModuleContext> context);

// The purge's file-system part for a trimmed, non-empty data root and a checked dataSubdir. Only
// the apps root is resolved (it may be a link the operator placed); the folders between it and
// the target are entered from it without following a link, and the target entry itself is
// removed as it is: a link in its place is unlinked and what the link names stays. A link on the
// way to the target is refused (refuse_linked_data_folder), since through it the purge would
// reach another app's data or leave the apps root. A target that is not there answers
// {"ok": true, "removed": false}. Blocks.
core::ModuleResult purge_app_directory(const std::filesystem::path& data_root,
                                       std::string_view data_subdir);

// The refusal of the app data folder `dir` that a symbolic link below the apps root leads
// elsewhere, as "refusing to <verb> ...": where it resolves when that is outside the apps root
// (given as joined, `apps_root`), or the folder when it resolves to the apps root itself or to
// another place below it. `canonical_root` is the resolved apps root. Reads the file system
// only to name the place.
std::string refuse_linked_data_folder(std::string_view verb, const std::filesystem::path& dir,
                                      const std::filesystem::path& canonical_root,
                                      const std::filesystem::path& apps_root);

}  // namespace velmora::apps
