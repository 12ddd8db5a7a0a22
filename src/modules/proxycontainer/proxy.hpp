// The inference proxy in front of the app container, brought to what the manifest declares
// without a gap in service: a proxy whose create-argument fingerprint matches is left alone;
// otherwise a new generation starts beside the serving one as "<name>-next", takes the serving name
// once it reports ready, and the old generation drains in the background under
// "<name>-draining-<milliseconds>". A new generation that fails never takes the serving name; it
// is kept, stopped, as "<name>-failed" for its operator to read.
//
// Everything here blocks on `docker` calls: run it on the blocking pool or a thread of its own.
// The functions are reentrant, but the fixed generation names leave room for one apply at a time:
// callers serialise applies (the app container's apply lock does).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/appcontainer/docker_cli.hpp"
#include "modules/manifest.hpp"
#include "modules/proxycontainer/drain.hpp"
#include "util/json.hpp"

namespace velmora::docker {

inline constexpr std::string_view kProxySpecLabel = "io.zorudivezi.proxy-spec";
inline constexpr std::string_view kProxyStateDir = "/var/lib/vlmr-proxy";
inline constexpr std::string_view kProxyReadyFile = "/run/vlmr-proxy/ready";
inline constexpr std::uint16_t kDefaultAppPort = 8080;

// The proxy step's clock, scaled down by tests.
struct ProxyTimes {
  // How long a new generation may take to report ready.
  std::chrono::milliseconds readiness_limit{120'000};
  std::chrono::milliseconds readiness_poll{500};
  DrainTimes drain;
};

// What `docker create` is given for the proxy, and the fingerprint that tells whether a running
// generation was created from the same arguments.
struct ProxySpec {
  std::string name;  // the serving name, "proxy.containerName"
  std::uint64_t drain_timeout_secs = 0;
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  // Everything after "create" "--name" <generation name>, the label first and the image last.
  std::vector<std::string> args;
};

// The port the proxy forwards to: VLMR_PORT of the app's "env" (else 8080); off host networking
// the host port that "ports" publishes it on, else VLMR_PUBLIC_PORT when it parses.
std::uint16_t proxy_app_port(const core::Manifest& manifest);

// None when the manifest declares no proxy. The manifest is expected to be validated.
std::optional<ProxySpec> build_proxy_spec(const core::Manifest& manifest);

// A generation as "inspect -f" shows it: its state ("running", "exited"...) and the spec label
// ("<no value>" when it carries none).
struct ProxySpecLabel {
  std::string state;
  std::string label;
};

// The "{state}|{label}" line "inspect -f" printed, each part trimmed; none without a "|".
std::optional<ProxySpecLabel> parse_proxy_spec_label(std::string_view output);

// The generation's state and spec label; none when no container carries `name` (or docker cannot
// say).
std::optional<ProxySpecLabel> read_proxy_spec_label(const DockerCli& docker, std::string_view name);

// "<serving>-draining-<milliseconds since the epoch>"; never the same name twice in a process,
// even for two generations moved aside within one millisecond.
std::string proxy_draining_name(std::string_view serving);

// Moves a generation aside (the serving one, or a leftover "-next") and tells it to drain. Returns
// the name it carries afterwards: the draining name, or `current` when the rename failed.
std::string rename_proxy_draining(const DockerCli& docker, std::string_view serving,
                                  std::string_view current);

// What the sweep does with one line of "ps --format {{.Names}}|{{.State}}".
enum class SweepAction { kSkip, kRemove, kKill, kKeep };

struct SweepDecision {
  SweepAction action = SweepAction::kSkip;
  std::string name;
};

// `prefix` is "<serving>-draining-"; lines that do not name a generation of it are skipped. A
// stopped generation is removed, a running one whose time is older than `timeout` killed, any
// other kept (its own drain job, if any, still watches it).
SweepDecision sweep_decision(std::string_view line, std::string_view prefix,
                             std::int64_t now_epoch_ms, std::chrono::milliseconds timeout);

// The proxy step of an apply: the report {"container", "handover", "note"|"draining"}, null for a
// manifest without a proxy, or the failure text. Old generations moved aside are drained through
// `drains`.
std::expected<json::OJson, std::string> apply_proxy_container(const DockerCli& docker,
                                                              const core::Manifest& manifest,
                                                              const ProxyTimes& times,
                                                              const ProxyDrains& drains);

}  // namespace velmora::docker
