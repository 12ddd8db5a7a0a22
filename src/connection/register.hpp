// The registration a session sends first ("worker:register") and its GPU report
// ("worker:gpu_inventory"): what the controller learns about this node on every connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "host_facts.hpp"
#include "identity.hpp"
#include "lib.hpp"
#include "module.hpp"
#include "tls.hpp"
#include "util/json.hpp"

namespace velmora::link {

inline constexpr std::size_t kMaxRegisterTextUnits = 253;
inline constexpr std::size_t kMaxServerInfoTextUnits = 512;
inline constexpr std::size_t kMaxLabelKeyUnits = 64;  // a key this long or longer is skipped
inline constexpr std::size_t kMaxLabels = 32;

struct RegisterCapabilities {
  bool docker = false;
  std::optional<std::string> engine_runtime;
  std::optional<std::string> fat_image_digest;
  std::optional<std::string> engine_image_digest;
  std::uint32_t gpu_count = 0;
  // Present together: the data gateway is enabled and its certificate request was built.
  std::optional<std::uint16_t> data_gateway_port;
  std::uint16_t model_transfer_port = 8301;
  std::optional<bool> containerd_image_store;
};

// The five hand-over keys; each is left out when absent.
struct HandoverRegistration {
  std::optional<std::string> generation;
  std::optional<std::uint16_t> previous_gateway_port;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> abort_generation;
  std::optional<std::uint16_t> replacement_gateway_port;

  bool operator==(const HandoverRegistration&) const = default;
};

struct RegisterInputs {
  std::string node_id;
  std::string installation_id;
  HostFacts host;
  std::optional<std::string> display_name;  // NODE_DISPLAY_NAME
  core::BuildInfo build;
  RegisterCapabilities capabilities;
  std::map<std::string, std::string> labels;  // NODE_LABELS
  std::optional<ControllerEndpoint> controller;
  std::optional<std::string> data_host;
  std::optional<std::string> data_gateway_csr;
  HandoverRegistration handover;
};

// The "worker:register" payload, keys in protocol order; long texts are cut to whole characters.
json::OJson register_payload(const RegisterInputs& inputs);

// At most 32 labels with keys shorter than 64 UTF-16 units (and not empty), values cut to 253,
// keys in ascending byte order.
json::OJson node_labels_value(const std::map<std::string, std::string>& labels);

// The "worker:gpu_inventory" payload with the GPU list the modules contributed (empty while no
// module reports GPUs).
json::OJson gpu_inventory_payload(std::string_view node_id, json::OJson gpus);

// The hand-over keys for this process: `env` is the process's hand-over environment (a
// replacement), `record_path` the hand-over record (unreadable counts as none), `pid` this
// process. Blocks on the record file.
HandoverRegistration handover_registration(const std::optional<update::HandoverEnv>& env,
                                           const std::filesystem::path& record_path,
                                           std::uint32_t pid);

// The data gateway's certificate request, reusing "data_gateway_key.pem" in `identity_dir` or
// making (and saving) a new key. None when a step failed; failures are logged at ERROR. Only for
// a session where gateway::data_gateway_enabled() holds. Blocks (file system, RSA).
std::optional<std::string> data_gateway_csr(const std::filesystem::path& identity_dir);

// The port the registration announces for the data gateway: the port it listens on now when it
// has bound one (`bound_port` non-zero), else gateway::data_gateway_port().
std::uint16_t announced_gateway_port(std::uint16_t bound_port);

// The capabilities: what the modules contributed, the GPU count and the listener ports (the data
// gateway's only when the registration carries the gateway).
RegisterCapabilities registration_capabilities(const core::RegistrationContributions& modules,
                                               std::uint32_t gpu_count,
                                               std::optional<std::uint16_t> data_gateway_port);

}  // namespace velmora::link
