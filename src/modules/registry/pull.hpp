// Image pulls through the Docker Engine ("POST /images/create"), read to the end of their progress
// stream: the one pull of the worker, for the registry module's command and for engine image
// staging alike.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "modules/docker/engine_client.hpp"
#include "modules/registry/references.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::docker {

// What the Engine hands to the registry when it asks for credentials. Secrets: never logged.
struct RegistryCredentials {
  std::string username;
  std::string password;

  bool operator==(const RegistryCredentials&) const = default;
};

// The "X-Registry-Auth" value: the padded base64url form of {"username","password"}. The Engine
// reads it as a padded stream, so an unpadded value would lose its last bytes and with them the
// credentials, silently.
std::string registry_auth_header(const RegistryCredentials& credentials);

// Told of every progress record of the stream that reports no error.
using PullProgressSink = std::function<void(const json::Value& record)>;

// Pulls `pull` and waits for the end of its stream. The Engine's failure as its display text (an
// error answer as docker_error_text gives it, the first error record's message, or what broke the
// stream), or none on success.
util::Task<std::optional<std::string>> pull_image(EngineClient engine, PullArguments pull,
                                                  std::optional<RegistryCredentials> credentials,
                                                  PullProgressSink on_progress = {});

}  // namespace velmora::docker
