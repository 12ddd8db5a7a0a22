// Environment helpers and the small process-wide values of the core.
// Every environment variable is read through env_string, every port through
// env_port, so all of them follow one rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora::core {

// None when the variable is unset, empty, or not valid UTF-8; otherwise the
// value unchanged (not trimmed). Thread-safe as long as nobody calls setenv.
std::optional<std::string> env_string(const char* name);

// env_string, and none as well for a value that is blank after trimming
// Unicode whitespace; otherwise the value unchanged.
std::optional<std::string> env_non_blank(const char* name);

// A decimal 0..65535 with an optional leading "+" and nothing else; the
// default for an unset or unparsable value. 0 is a valid result.
std::uint16_t env_port(const char* name, std::uint16_t default_port);
std::optional<std::uint16_t> parse_port(std::string_view text);

// "<pid>:<start time in clock ticks>"; stable for the life of the process and
// different for a later process that reuses the pid. Created on first use.
const std::string& process_instance_token();
// The token's pieces, for tests: reads `stat_text` as /proc/<pid>/stat content.
std::string instance_token_from(int pid, std::optional<std::string_view> stat_text,
                                std::uint64_t fallback_nanos);

// The embedded minisign public key (56 base64 characters, VLMR_UPDATE_PUBKEY at configure time)
// that verifies self-updates and the benchmark harness; none when the build embeds none (the
// default) or the embedded bytes are not text.
std::optional<std::string> update_public_key();
// The same rule over a given embedded value.
std::optional<std::string> update_public_key_from(std::string_view embedded);

// Number of controllers LAN discovery found while the node is not enrolled;
// read by the health endpoint.
std::atomic<std::uint32_t>& controller_count();

// Set once a hand-over replacement has consumed its hand-over variables.
std::atomic<bool>& handover_env_consumed();

// The controller's release base address from the last registration
// acknowledgement; none until one arrives. Thread-safe.
std::optional<std::string> release_base();
void set_release_base(std::optional<std::string> base);

// One container the worker manages, as the docker watchers last listed it.
struct ManagedContainer {
  std::string name;  // without its leading "/"
  std::string id;
  friend bool operator==(const ManagedContainer&, const ManagedContainer&) = default;
};

struct ManagedContainers {
  std::vector<ManagedContainer> containers;
  std::string fingerprint;  // changes whenever the list does; empty until the first store
};

// The managed-container cell: the docker watchers store what they listed, staging and the
// heartbeat read it (the heartbeat sends only the fingerprint). Both are copies under one lock,
// so a reader never sees a list with another list's fingerprint. Thread-safe.
ManagedContainers snapshot_managed_containers();
void store_managed_containers(ManagedContainers value);

// The daemon's configuration, read once from the environment when `run` starts and shared
// read-only from then on.
struct WorkerConfig {
  std::vector<std::string> controller_urls;               // VLMR_CONTROLLER_URLS, each normalisable
  std::map<std::string, std::string> node_labels;         // NODE_LABELS
  bool discovery_enabled = true;                          // DISCOVERY_ENABLED
  std::string cluster = "default";                        // VLMR_CLUSTER
  std::uint16_t discovery_port = 48700;                   // VLMR_DISCOVERY_PORT
  std::optional<std::string> display_name;                // NODE_DISPLAY_NAME
  std::uint16_t health_port = 8001;                       // VLMR_WORKER_HEALTH_PORT
  std::string health_bind = "127.0.0.1";                  // VLMR_HEALTH_BIND
  std::optional<std::filesystem::path> self_enroll_file;  // VLMR_SELF_ENROLL_FILE
  std::string node_id;                                    // NODE_ID, else the node id file
};

// Comma-separated entries, each trimmed, empty ones dropped; none for an unset variable.
std::vector<std::string> parse_controller_urls(std::optional<std::string_view> value);
// A JSON object whose values are all texts; anything else gives no labels.
std::map<std::string, std::string> parse_node_labels(std::optional<std::string_view> value);
// Set: enabled unless exactly "false". Unset: enabled exactly when no controller URL is set.
bool discovery_enabled_from(std::optional<std::string_view> value, bool has_controller_urls);

// "$HOME/.gpu-velmora-node-id", or "/tmp/.gpu-velmora-node-id" without a usable HOME.
std::filesystem::path node_id_file_path();
// The trimmed content of `path` when not empty; otherwise a fresh UUIDv4, written to `path` (a
// failed write is ignored: the id then lasts for this process only). Blocks on file I/O.
std::string load_or_create_node_id(const std::filesystem::path& path);

// Reads every field in the order of the struct. `check_url` vets each controller URL before
// anything else is read; its error ends the read. Blocks on the node id file.
using ControllerUrlCheck = std::function<std::expected<void, WorkerError>(std::string_view url)>;
std::expected<WorkerConfig, WorkerError> read_worker_config(const ControllerUrlCheck& check_url);

}  // namespace velmora::core
