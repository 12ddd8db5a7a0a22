// The discovery relay: an enrolled worker answering LAN discovery on behalf of
// its controller, so that workers on its network segment that look for a
// controller learn where it is. The controller switches the relay on, off or
// over with "cmd:lan_discovery_config"; while it is on, one relay task listens
// on the discovery port and answers every matching query with an announce
// describing the controller.
//
// One module per controller session: the relay runs only while its session is
// up and every session starts with the relay off. Command handlers and the
// relay task meet only through two latest-value cells: the configuration (with
// a generation number the handler takes) and the relay's status (with the
// generation it describes), so each command waits for a status at least as new
// as its own configuration.
//
// Answers are capped per destination address and in all: a query's source
// address can be forged, and an announce is several times the size of a query,
// so without a cap the relay would reflect amplified traffic at a third host.
// Queries over the cap are dropped like non-matching ones; a worker's own
// discovery (at most one query a second) never meets it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "module.hpp"
#include "module/command_table.hpp"
#include "util/binder.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::link {

inline constexpr std::string_view kLanDiscoveryConfigCommand = "cmd:lan_discovery_config";
inline constexpr std::string_view kDiscoveryRelayStatusDetail =
    "host-network UDP responder controlled by the controller";

// The payload of "cmd:lan_discovery_config". The initial value is the relay's
// state before the first command: off, with the protocol's default ports.
struct LanDiscoveryConfig {
  bool enabled = false;
  std::string cluster;
  std::string host;
  bool host_detected = false;
  std::uint16_t mtls_port = 8443;
  std::string spki_pin;
  // Kept as text so that a wrong word is refused with the relay's own message.
  std::string enrollment_mode = "disabled";
  std::optional<std::string> enrollment_expires_at;
  std::vector<std::string> directed_authorities;
  std::uint16_t discovery_port = 48700;

  bool operator==(const LanDiscoveryConfig &) const = default;
};

// The first rule the configuration breaks, in the order the controller is told
// about them, or none: "cluster must contain 1..64 characters", "ports must be
// non-zero", "enabled discovery requires host and spkiPin", "invalid
// enrollmentMode", "discovery cannot be enabled in token-only mode".
std::optional<std::string_view> validate_lan_discovery_config(const LanDiscoveryConfig &config);

// The keys of a query the relay reads; others (such as "ts") are ignored.
struct RelayQuery {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::optional<std::string> directed_to;
};

// The query a datagram carries when it is one the relay considers: a JSON query
// record (no repeated or mistyped key) of version 2, kind "zorudivezi.query"
// and exactly `cluster`. None for anything else. Pure; bounded by the
// datagram's size.
std::optional<RelayQuery> parse_relay_query(std::string_view datagram, std::string_view cluster);

// Whether a directed query's target names this relay: trimmed and compared
// ignoring ASCII case with each trimmed entry of the configuration's directed
// authorities, then with the announced host (the configured one, or the
// detected address).
bool directed_to_matches(std::string_view directed_to, const LanDiscoveryConfig &config,
                         std::string_view announced_host);

// What the relay task last did with a configuration.
struct RelayStatus {
  std::uint64_t generation = 0;  // of the configuration it describes
  bool active = false;           // the socket is bound and answering
  std::optional<std::string> error;

  bool operator==(const RelayStatus &) const = default;
};

// Answers allowed per destination address and in all, each as a burst of that
// many that is refilled evenly over a second. Not thread-safe: the relay task
// owns it. Memory stays bounded whatever the sources: only answered addresses
// get an entry, and entries that have refilled are forgotten.
class AnswerRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  AnswerRateLimiter(double per_address_per_sec, double total_per_sec);

  // True, and one answer counted against both caps, when neither cap is
  // reached.
  bool allow(const std::array<std::uint8_t, 16> &address, Clock::time_point now);
  // Addresses currently remembered.
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  struct AddressHash {
    std::size_t operator()(const std::array<std::uint8_t, 16> &a) const noexcept;
  };
  static double refill(const Bucket &bucket, double rate, Clock::time_point now);
  void forget_refilled(Clock::time_point now);

  double per_address_;
  double total_;
  Bucket all_;
  std::unordered_map<std::array<std::uint8_t, 16>, Bucket, AddressHash> buckets_;
};

// Seams of the relay. The defaults are the protocol's; tests bind loopback and
// shorten waits.
struct DiscoveryRelayOptions {
  // IPv4 address the relay socket (and the socket that learns the route to a
  // querier) binds.
  std::string bind_address = "0.0.0.0";
  // How long a command waits for the relay to take its configuration up.
  std::chrono::steady_clock::duration activation_timeout = std::chrono::seconds(2);
  double answers_per_address_per_sec = 5;
  double answers_per_sec = 200;
};

namespace detail {

// A latest-value cell whose sending side can close it; waiters then wake and
// see it closed.
template <class T>
struct RelayCell {
  T value{};
  bool closed = false;
};

}  // namespace detail

using RelayConfigCell =
    util::Watch<detail::RelayCell<std::pair<LanDiscoveryConfig, std::uint64_t>>>;
using RelayStatusCell = util::Watch<detail::RelayCell<RelayStatus>>;

// The relay task's side of the status cell. It closes the cell when it goes
// away, however the task ends (returned, aborted, or dropped before it ever
// ran), so that a waiting command learns that the loop has stopped. Move-only.
class RelayStatusSender {
 public:
  explicit RelayStatusSender(std::shared_ptr<RelayStatusCell> cell) : cell_(std::move(cell)) {}
  RelayStatusSender(RelayStatusSender &&) noexcept = default;
  RelayStatusSender &operator=(RelayStatusSender &&) = delete;
  ~RelayStatusSender();

  void publish(RelayStatus status) const;

 private:
  std::shared_ptr<RelayStatusCell> cell_;
};

// The relay loop: applies every configuration the cell receives (each change,
// even to the same values, closes the socket and applies it anew) and publishes
// a status for each. Ends when the configuration cell is closed or the task is
// aborted. Runs on the runtime as a spawned task; the only owner of its UDP
// socket.
util::Task<void> run_discovery_relay(std::shared_ptr<RelayConfigCell> config,
                                     RelayStatusSender status, DiscoveryRelayOptions options);

// The `discovery_relay` module, and the shape every module copies: one folder,
// one factory, its commands in a table filled by the constructor, its
// per-session state in the module object and its seams in a host service.
// Constructed by the registry once per session; start() is called once by the
// session (on the runtime), the command handlers by any number of concurrent
// command tasks.
class DiscoveryRelayModule final : public core::TableModule {
 public:
  explicit DiscoveryRelayModule(DiscoveryRelayOptions options = {});
  // Closes the configuration cell, which ends the relay task.
  ~DiscoveryRelayModule() override;

  std::string_view name() const override { return "discovery_relay"; }
  std::vector<util::TaskHandle<void>> start(
      std::shared_ptr<core::ModuleContext> context) const override;
  core::ModuleStatus status(const core::ModuleContext &context) const override;

  // The relay's last published status (for tests and diagnostics).
  RelayStatus relay_status() const;

 private:
  // "cmd:lan_discovery_config": validates, publishes the configuration and
  // waits for the relay to take it up.
  util::Task<core::ModuleResult> configure(LanDiscoveryConfig config) const;

  DiscoveryRelayOptions options_;
  std::shared_ptr<RelayConfigCell> config_;
  std::shared_ptr<RelayStatusCell> status_;
  // Taking a generation and publishing its configuration happen together, so a
  // later generation is never overwritten by an earlier one.
  mutable std::mutex publish_mu_;
  mutable std::atomic<std::uint64_t> next_generation_{1};
};

// The module's factory. Its seams (bind address, waits, caps) come from the
// host's DiscoveryRelayOptions service when one is provided.
std::unique_ptr<core::Module> make_discovery_relay_module(core::ModuleHost &host);

}  // namespace velmora::link

template <>
struct velmora::json::Record<velmora::link::RelayQuery> {
  using T = velmora::link::RelayQuery;
  static constexpr std::string_view kName = "Query";
  static constexpr auto kFields =
      std::make_tuple(field("v", &T::v), field("kind", &T::kind), field("cluster", &T::cluster),
                      field("directed_to", &T::directed_to));
};

template <>
struct velmora::json::Record<velmora::link::LanDiscoveryConfig> {
  using T = velmora::link::LanDiscoveryConfig;
  static constexpr std::string_view kName = "LanDiscoveryConfig";
  static constexpr auto kFields = std::make_tuple(
      field("enabled", &T::enabled), field("cluster", &T::cluster), field("host", &T::host),
      field("hostDetected", &T::host_detected), field("mtlsPort", &T::mtls_port),
      field("spkiPin", &T::spki_pin), field("enrollmentMode", &T::enrollment_mode),
      field("enrollmentExpiresAt", &T::enrollment_expires_at),
      field("directedAuthorities", &T::directed_authorities),
      field("discoveryPort", &T::discovery_port));
};
