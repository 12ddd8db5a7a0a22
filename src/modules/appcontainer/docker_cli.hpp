// The `docker` command-line tool as the app container and its proxy use it: every call is a child
// process (no shell) with the worker's environment, whose exit status and captured output decide
// what happened. The Docker Engine API client of the docker module is not used here: the app
// container is managed the way its operators manage it by hand, with the same tool.
//
// Every member blocks until its `docker` process has ended: call them from the blocking pool or a
// thread of their own. A DockerCli holds only its options and may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::docker {

inline constexpr std::chrono::seconds kDockerPullLimit{600};
// Every call but "pull" and "stop" asks the engine for one quick change or answer; a minute is far
// beyond what a healthy engine takes, so only a wedged engine reaches it.
inline constexpr std::chrono::seconds kDockerCallLimit{60};
// What the engine gives a container created without "--stop-timeout" to end after SIGTERM before
// it kills it: a "stop" takes that long at most, plus the call's own bound.
inline constexpr std::chrono::seconds kDockerDefaultStopTimeout{10};
inline constexpr int kDockerLogLines = 40;

// How long each `docker` call may run before it is killed with its process group. Nothing here
// waits on an engine without end: a wedged engine turns into a "gave up" failure that the caller's
// own failure handling (bringing the previous container back) takes over.
struct DockerCliOptions {
  // Looked up on PATH when it holds no "/".
  std::string program = "docker";
  // A "pull" downloads the image, the one call whose length depends on its size and the network.
  std::chrono::nanoseconds pull_limit = kDockerPullLimit;
  // Every other call ("inspect", "create", "start", "rename", "rm", "logs", "update", "kill",
  // "ps", "exec") and the margin a "stop" gets beyond its stop timeout.
  std::chrono::nanoseconds call_limit = kDockerCallLimit;
  // The stop timeout of containers created without "--stop-timeout" (the app container).
  std::chrono::nanoseconds stop_timeout = kDockerDefaultStopTimeout;
  // The bound of the named subcommands in place of the above (and of a bound a caller names), so
  // that one call can be given a short bound while the others keep theirs.
  std::map<std::string, std::chrono::nanoseconds, std::less<>> subcommand_limits;
};

// One `docker` process that ran to its end, whatever its exit status.
struct DockerCall {
  bool ok = false;
  std::string out;
  std::string err;
  std::string status;  // "exit status: 1"

  // Why it failed, for the operator: the trimmed standard error, else the trimmed standard
  // output, else the exit status.
  std::string reason() const;
};

// A container as "inspect" shows it; `exists` false when there is no container of that name.
struct ContainerState {
  bool exists = false;
  bool running = false;
  std::string status;                 // "running", "exited", "restarting"...
  std::optional<std::string> health;  // "starting", "healthy", "unhealthy"; none without a check
  std::string image;                  // the reference it was created from
  std::string ip_address;             // its first network address; empty on host or no network
  // How often its restart policy has brought it back since it was last started by hand: the
  // engine sets it to zero at every "docker start" and counts the restart when the crash is seen.
  std::int64_t restart_count = 0;

  // {"exists", "running", "status", "health", "image"} as the apply report shows it.
  json::OJson to_json() const;
};

class DockerCli {
 public:
  explicit DockerCli(DockerCliOptions options = {}) : options_(std::move(options)) {}

  const DockerCliOptions& options() const { return options_; }

  // Runs `docker` with `args` and the worker's own environment, killed once `limit` has passed
  // (none: the bound of its subcommand, limit_for()). Nothing the app needs travels in that
  // environment: it configures the client itself (DOCKER_HOST, DOCKER_CONFIG, HOME, LD_PRELOAD).
  // Fails
  // only when the process cannot be started ("failed to exec docker: {}") or waited for ("cannot
  // wait for docker: {}"), ran past its limit ("docker {} gave up after {}s" with the subcommand),
  // or was cut short because the worker is stopping ("docker {} was stopped before its end: the
  // worker is stopping").
  std::expected<DockerCall, std::string> call(
      std::vector<std::string> args,
      std::optional<std::chrono::nanoseconds> limit = std::nullopt) const;

  // The bound of a call of `subcommand`: the pull limit, the stop timeout plus the call limit for
  // "stop", else the call limit.
  std::chrono::nanoseconds limit_for(std::string_view subcommand) const;

  // call() that must also exit 0; otherwise "{failure}: {reason}" with `failure` the caller's
  // words ("docker create failed").
  std::expected<DockerCall, std::string> run(std::vector<std::string> args,
                                             std::string_view failure) const;

  // "image" "inspect": whether the engine holds the reference.
  bool image_present(std::string_view reference) const;
  // "pull", killed after the pull limit; "docker pull failed: {}" with its trimmed output.
  std::expected<void, std::string> pull(std::string_view reference) const;
  // "inspect" "--type" "container".
  ContainerState inspect(std::string_view name) const;
  // "rm" "-f"; the outcome is ignored (the container may not exist).
  void remove(std::string_view name) const;
  // "stop", bounded by `stop_timeout` (default: the options') plus the call limit: the container's
  // own stop timeout is how long the engine waits before it kills it.
  std::expected<DockerCall, std::string> stop(
      std::string_view name,
      std::optional<std::chrono::nanoseconds> stop_timeout = std::nullopt) const;
  // The last `lines` lines of "logs" (standard output and error, decoded lossily); empty when
  // they cannot be read.
  std::string logs_tail(std::string_view name, int lines = kDockerLogLines) const;

 private:
  DockerCliOptions options_;
};

// Whether the work calling docker is being stopped: the blocking job it runs in was stopped or the
// worker is stopping. Every later call then fails at once, so loops that wait between calls (the
// health probe, the proxy's readiness) end early instead of polling on to their window.
bool docker_work_stopped();

// A container name or image reference is a positional `docker` argument: one that begins with "-"
// would be read as an option. The refusal names it: "refusing {what} \"{value}\": it begins with
// \"-\" and docker would read it as an option".
std::expected<void, std::string> check_docker_operand(std::string_view what,
                                                      std::string_view value);

}  // namespace velmora::docker
