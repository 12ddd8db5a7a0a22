// The app image of the app-container tests: busybox sh that answers "GET /health" with a status
// chosen through its environment, or exits; each variable may come from the image (what makes
// one release differ from another) or from the manifest's "env" (which wins). In the role
// "proxy" (VLMR_ROLE) it reports ready at once and exits on SIGTERM.
//
//   APP_PORT             port to listen on (default 8001, the worker-mode probe port)
//   APP_STATUS           HTTP status of every answer (default 200)
//   APP_EXIT             exit at once with this status instead of serving
//   APP_FATAL            printed as "[controller] FATAL: <text>" before such an exit
//   APP_MIGRATE          set: "migrate" the database first (create MIGRATED in $VLMR_PGDATA)
//   APP_REFUSE_MIGRATED  set: exit 3 when $VLMR_PGDATA holds MIGRATED (an old release that
//                        cannot read a migrated database)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/engine_peers.hpp"

namespace velmora::testing {

ImageSpec app_image(std::string name, std::vector<std::string> env = {},
                    std::optional<ImageHealthcheck> healthcheck = std::nullopt);

}  // namespace velmora::testing
