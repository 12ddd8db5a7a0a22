// The `docker` command-line tool as the app container and its proxy use it: every call is a child
// process (no shell) with the worker's environment, whose exit status and captured output decide
// what happened. The Docker Engine API client of the docker module is not used here: the app
// container is managed the way its operators manage it by hand, with the same tool.
//
// Every member blocks until its `docker` process has ended: call them from the blocking pool or a
// thread of their own. A DockerCli holds only its options and may be shared between threads.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::docker {

inline constexpr std::chrono::seconds kDockerPullLimit{600};
inline constexpr int kDockerLogLines = 40;

struct DockerCliOptions {
  // Looked up on PATH when it holds no "/".
  std::string program = "docker";
  // How long a "pull" may run before it is killed.
  std::chrono::nanoseconds pull_limit = kDockerPullLimit;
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

  // {"exists", "running", "status", "health", "image"} as the apply report shows it.
  json::OJson to_json() const;
};

class DockerCli {
 public:
  explicit DockerCli(DockerCliOptions options = {}) : options_(std::move(options)) {}

  const DockerCliOptions& options() const { return options_; }

  // Runs `docker` with `args` (and `extra_env` laid over the worker's environment for this call
  // only). Fails only when the process cannot be started ("failed to exec docker: {}") or waited
  // for ("cannot wait for docker: {}"), or ran past `limit` ("docker {} gave up after {}s" with the
  // subcommand).
  std::expected<DockerCall, std::string> call(
      std::vector<std::string> args, std::vector<std::string> extra_env = {},
      std::optional<std::chrono::nanoseconds> limit = std::nullopt) const;

  // call() that must also exit 0; otherwise "{failure}: {reason}" with `failure` the caller's
  // words ("docker create failed").
  std::expected<DockerCall, std::string> run(std::vector<std::string> args,
                                             std::string_view failure,
                                             std::vector<std::string> extra_env = {}) const;

  // "image" "inspect": whether the engine holds the reference.
  bool image_present(std::string_view reference) const;
  // "pull", killed after the pull limit; "docker pull failed: {}" with its trimmed output.
  std::expected<void, std::string> pull(std::string_view reference) const;
  // "inspect" "--type" "container".
  ContainerState inspect(std::string_view name) const;
  // "rm" "-f"; the outcome is ignored (the container may not exist).
  void remove(std::string_view name) const;
  // The last `lines` lines of "logs" (standard output and error, decoded lossily); empty when
  // they cannot be read.
  std::string logs_tail(std::string_view name, int lines = kDockerLogLines) const;

 private:
  DockerCliOptions options_;
};

// A container name or image reference is a positional `docker` argument: one that begins with "-"
// would be read as an option. The refusal names it: "refusing {what} \"{value}\": it begins with
// \"-\" and docker would read it as an option".
std::expected<void, std::string> check_docker_operand(std::string_view what,
                                                      std::string_view value);

}  // namespace velmora::docker
