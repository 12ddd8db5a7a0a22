// The apply of the node manifest's app container: the new container replaces the serving one
// under its name, the previous one waits aside as "<name>-old" until the new one has passed its
// health probe, and every failure after the move puts the previous one back. An update to a new
// release first snapshots the app's embedded database so that a failed release can be rolled
// back onto the database it left.
//
// Applies are serialised, in the process and with the `apply` subcommand of another process, by
// the apply lock in the runtime directory: the fixed container names leave room for one at a
// time, and a second apply running beside the first would remove the first one's way back.
//
// Everything here blocks (docker calls, copies, the probe): run it on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/appcontainer/docker_cli.hpp"
#include "modules/appcontainer/probe.hpp"
#include "modules/manifest.hpp"
#include "modules/proxycontainer/drain.hpp"
#include "modules/proxycontainer/proxy.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace velmora::docker {

inline constexpr std::string_view kApplyLockName = "app-container.lock";

// Whether an apply copies the embedded database before the new container starts.
enum class SnapshotChoice { kYes, kNo, kAutomatic };

// How long the database snapshot's `cp -a` may run before it is killed and the update refused. A
// copy takes as long as the database is big: half an hour copies a few hundred GiB on local disks
// (and a reflink clone takes moments), while an update held that long has failed in any case.
inline constexpr std::chrono::minutes kSnapshotCopyLimit{30};

// Seams of the app container, provided as a host service by tests (production: the defaults).
struct AppContainerOptions {
  DockerCliOptions docker;
  ProbeTimes probe;
  ProxyTimes proxy;
  std::chrono::nanoseconds snapshot_copy_limit = kSnapshotCopyLimit;
};

// The steps an apply hands off: the health probe of a started container and the proxy step, and
// the bound of the database copy.
struct ApplySteps {
  std::function<ProbeOutcome(const core::Manifest&, std::string_view container)> probe;
  std::function<std::expected<json::OJson, std::string>(const core::Manifest&)> proxy;
  std::chrono::nanoseconds copy_limit = kSnapshotCopyLimit;
};

// The production steps for `docker` and `options`; old proxy generations drain through `drains`.
ApplySteps default_apply_steps(const DockerCli& docker, const AppContainerOptions& options,
                               const ProxyDrains& drains);

// One held apply lock: the process-wide apply mutex plus an exclusive flock on
// <runtime dir>/app-container.lock. Released by destruction. Move-only.
class AppApplyLock {
 public:
  AppApplyLock(AppApplyLock&& other) noexcept;
  AppApplyLock& operator=(AppApplyLock&&) = delete;
  AppApplyLock(const AppApplyLock&) = delete;
  ~AppApplyLock();

 private:
  friend std::expected<AppApplyLock, std::string> lock_app_apply(
      const std::filesystem::path& runtime_dir);
  explicit AppApplyLock(util::UniqueFd fd) : fd_(std::move(fd)) {}

  util::UniqueFd fd_;
  bool held_ = true;
};

// Waits until no other apply of this process or another holds the lock, creating the runtime
// directory when it is missing. Failure: "cannot lock the app container apply at {}: {}". The
// wait ends early, with the reason "the worker is stopping", when the blocking job it runs in is
// stopped or the worker is stopping: the apply holding the lock may take minutes.
std::expected<AppApplyLock, std::string> lock_app_apply(const std::filesystem::path& runtime_dir);

// The "create" arguments of the serving container, in docker's order, ending with the image. The
// secrets named in `secret_names` reach the container through the env file `env_file`
// ("--env-file", none when empty), never as values on a command line that any local user can read
// in /proc; an "env" entry of the same name is left out, so the secret's value is the one the app
// sees.
std::vector<std::string> app_create_arguments(const core::Manifest& manifest,
                                              const std::filesystem::path& runtime_dir,
                                              const std::vector<std::string>& secret_names = {},
                                              const std::filesystem::path& env_file = {});

// The apply itself; the caller holds the apply lock. The report, or the failure text (with the
// database recovery appended when a rollback ran after a snapshot).
std::expected<json::OJson, std::string> apply_app_container(
    const DockerCli& docker, const core::Manifest& manifest,
    const std::filesystem::path& runtime_dir, SnapshotChoice choice, const ApplySteps& steps);

// The apply as the `apply` subcommand and "cmd:host_apply" run it: under the apply lock, with
// the choice automatic and the production steps. The daemon passes drains watched by the host's
// node gate; the subcommand's default watches nothing (it exits with its drains running).
std::expected<json::OJson, std::string> run_app_container_apply(
    const core::Manifest& manifest, const std::filesystem::path& manifest_path,
    const std::filesystem::path& runtime_dir, const AppContainerOptions& options = {},
    const ProxyDrains& drains = ProxyDrains());

// "cmd:host_update" with an app container: under the apply lock, "pull" of the manifest's image,
// then the apply with `choice` (kYes or kNo).
std::expected<json::OJson, std::string> run_app_container_update(
    const core::Manifest& manifest, const std::filesystem::path& runtime_dir, SnapshotChoice choice,
    const AppContainerOptions& options = {}, const ProxyDrains& drains = ProxyDrains());

}  // namespace velmora::docker
