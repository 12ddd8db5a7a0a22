// The model_transfer module: tells the controller how this node's plain-LAN model-transfer
// listener is doing, and checks from this node whether another node's listener answers. The
// controller uses the probe to decide whether two nodes can exchange model files directly.
//
// The module only reads what the listener publishes (its status record and counters, a host
// service); it starts nothing and keeps no per-session state. Every network outcome of a probe is
// a successful answer carrying its code: only an unreadable payload fails the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "module.hpp"
#include "module/command_table.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::gateway {
class ModelTransferShared;
}

namespace velmora::staging {

inline constexpr std::string_view kModelTransferStatusCommand = "cmd:model_transfer_status";
inline constexpr std::string_view kProbeModelTransferCommand = "cmd:probe_model_transfer";
inline constexpr std::string_view kModelTransferStatusDetail =
    "plain-LAN listener status and peer reachability diagnostics";
inline constexpr std::string_view kModelTransferProbePath = "/__vlmr_model_transfer_probe__";

inline constexpr std::uint64_t kMinProbeTimeoutMs = 100;
inline constexpr std::uint64_t kMaxProbeTimeoutMs = 10000;
// The answer's header must end within this many bytes.
inline constexpr std::size_t kProbeHeaderLimit = 4096;

// The payload of "cmd:probe_model_transfer": all three keys required, no other allowed.
struct ProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t timeout_ms = 0;
};

struct ProbeAnswer {
  std::string code;  // "available", "invalid_address", "dns_error", "connection_refused",
                     // "timeout", "network_error", "unexpected_http"
  std::string detail;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint16_t> http_status;

  bool operator==(const ProbeAnswer&) const = default;
};

// The probe's budget: `timeout_ms` clamped to 100..10000 ms. Pure.
std::chrono::milliseconds clamp_probe_timeout(std::uint64_t timeout_ms);

// The bare host of a probe: trimmed, square brackets around it dropped, then 1 to 253
// characters without white space, "/", "?" or "#". None when it is not one. Pure.
std::optional<std::string> probe_host(std::string_view host);

// "[host]:port" for a host that contains ":", else "host:port". Pure.
std::string probe_authority(std::string_view host, std::uint16_t port);

// The status code of an HTTP answer's status line: the second white-space separated word of the
// first line (carriage returns at its end dropped), as a decimal number of at most 65535. None
// when that line is not UTF-8 or has no such word. Pure; looks no further than the first line
// feed.
std::optional<std::uint16_t> parse_probe_status_line(std::string_view bytes);

// The probe answer's JSON object: "code", "detail", "latencyMs", "httpStatus".
json::OJson probe_answer_json(const ProbeAnswer& answer);

// Probes the model-transfer listener at host:port: one raw HTTP request on the probe path, read
// until the end of the answer's header or the peer's close, all within the clamped budget. Runs
// on the runtime; the socket is its own and is closed however the probe ends.
util::Task<ProbeAnswer> probe_model_transfer(ProbeRequest request);

// The status answer: the listener's published record with the live counts of its counters, seven
// keys in a fixed order. Callable from any thread.
json::OJson model_transfer_status_json(const gateway::ModelTransferShared& shared);

// The module. Built once per session by the registry; handlers may run concurrently.
class ModelTransferModule final : public core::TableModule {
 public:
  ModelTransferModule();

  std::string_view name() const override { return "model_transfer"; }
  core::ModuleStatus status(const core::ModuleContext& context) const override;
};

std::unique_ptr<core::Module> make_model_transfer_module(core::ModuleHost& host);

}  // namespace velmora::staging

template <>
struct velmora::json::Record<velmora::staging::ProbeRequest> {
  using T = velmora::staging::ProbeRequest;
  static constexpr std::string_view kName = "ProbeRequest";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(field("host", &T::host), field("port", &T::port),
                                                  field("timeoutMs", &T::timeout_ms));
};
