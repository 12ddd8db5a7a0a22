// The apps commands that change the node: pull, network removal and data purge (launch and
// preflight follow). Each answers its JSON object or one command error: bad payload for what the
// payload says, the Engine connection's own error, or a plain failure for what went wrong here.
#pragma once

#include <filesystem>
#include <memory>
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

// The purge's file-system part for a trimmed, non-empty data root and a checked dataSubdir: the
// target is resolved, must lie strictly below the apps root, and is removed through directories
// opened from the canonical apps root without following a link, so a link swapped in while it
// runs cannot redirect it. Blocks.
core::ModuleResult purge_app_directory(const std::filesystem::path& data_root,
                                       std::string_view data_subdir);

}  // namespace velmora::apps
