// The inference proxy in front of the app container. This build does not run it yet: a
// manifest that declares one is refused at the proxy step, after the app container is up.
#pragma once

#include <expected>
#include <string>

#include "modules/appcontainer/docker_cli.hpp"
#include "modules/manifest.hpp"
#include "util/json.hpp"

namespace velmora::docker {

inline constexpr std::string_view kProxyNotInThisBuild = "proxy container is not in this build";

// The proxy step of an apply: null for a manifest without a proxy; otherwise the refusal
// kProxyNotInThisBuild.
std::expected<json::OJson, std::string> apply_proxy_container(const DockerCli& docker,
                                                              const core::Manifest& manifest);

}  // namespace velmora::docker
