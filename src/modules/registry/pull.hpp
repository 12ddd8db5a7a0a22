// Image pulls through the Docker Engine ("POST /images/create"), read to the end of their progress
// stream: the one pull of the worker, for the registry module's command and for engine image
// staging alike.
#pragma once

#include <chrono>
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

// How long a pull may go without a word from the Engine. The Engine reports progress while any
// layer moves and has no bound of its own on a registry that stops sending in the middle of one,
// so without this a stalled registry would hold the pull, and its command, for good.
inline constexpr std::chrono::seconds kPullStallLimit{60};

// Pulls `pull` and waits for the end of its stream. The Engine's failure as its display text (an
// error answer as docker_error_text gives it, the first error record's message, what broke the
// stream, or "no progress for 60s" once `stall_limit` passed without a piece of the stream; the
// pull is then abandoned, which makes the Engine cancel it), or none on success.
util::Task<std::optional<std::string>> pull_image(
    EngineClient engine, PullArguments pull, std::optional<RegistryCredentials> credentials,
    PullProgressSink on_progress = {},
    std::chrono::steady_clock::duration stall_limit = kPullStallLimit);

}  // namespace velmora::docker
