// "cmd:app_launch" pieces: the Engine request bodies that a launch sends. The command itself
// (data directory placement, network, create, start) builds on these.
#pragma once

#include <string>
#include <string_view>

#include "modules/apps/payloads.hpp"
#include "util/json.hpp"

namespace velmora::apps {

// The container-create body: Env sorted by key, Cmd only when given, the one bind, ports
// published on 0.0.0.0 only when both ports are given, json-file logs of 10m x 3, and nothing
// else (no labels, user, entrypoint or GPU requests).
json::OJson launch_create_body(const LaunchPayload& launch, std::string_view bind);

// The network-create body of a missing app network: the engine's default driver, no IPAM
// configuration, nothing internal, attachable or IPv6.
json::OJson network_create_body(std::string_view network);

}  // namespace velmora::apps
