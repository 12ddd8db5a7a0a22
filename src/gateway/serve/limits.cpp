#include "gateway/serve/limits.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "config.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::gateway::serve";

constexpr std::array<std::string_view, 9> kHopByHopNames = {
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade",
};

// An unsigned decimal of plain digits after an optional "+", nothing else; none on overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unlike core::env_string, an empty value counts as set here: an operator who exported an empty
// limit should hear that it was ignored.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!util::is_utf8(text)) return std::nullopt;
  return text;
}

std::uint16_t port_from_env(const char* name, std::uint16_t fallback) {
  const std::optional<std::string> value = core::env_string(name);
  return parse_port_value(value ? std::optional<std::string_view>(*value) : std::nullopt, fallback);
}

std::size_t limit_from_env(const char* name, std::size_t fallback, std::size_t ceiling) {
  const std::optional<std::string> value = env_value(name);
  return parse_connection_limit(
      name, value ? std::optional<std::string_view>(*value) : std::nullopt, fallback, ceiling);
}

// Header values that are not visible ASCII (tab and space allowed) are skipped rather than
// guessed at.
bool limits_is_visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) return false;
  }
  return true;
}

// Powers of two only: a flood of refusals logs a handful of lines, not one per connection.
void count_refusal(const ListenerConfig& config, std::string_view listener) {
  const std::uint64_t rejected =
      config.counters->rejected_connections.fetch_add(1, std::memory_order_relaxed) + 1;
  if (std::has_single_bit(rejected)) {
    log::warn(kLogTarget, "listener saturated; connection rejected",
              {{"listener", std::string(listener)},
               {"rejected_connections", rejected},
               {"max_connections", static_cast<std::uint64_t>(config.max_connections)}});
  }
}

// What a connection's place in the line holds: its permit, released with the place when a newer
// connection takes it, and its eviction signal, given at that moment. A place the connection
// leaves itself comes back to it whole, with the signal unset.
struct WaitingPlace {
  WaitingPlace(std::shared_ptr<ConnectionPermit> p, std::shared_ptr<util::Notify> e)
      : permit(std::move(p)), evicted(std::move(e)) {}
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() {
    permit.reset();
    // A stored wake-up: the connection may not be waiting for it yet.
    if (evicted) evicted->notify_one();
  }

  std::shared_ptr<ConnectionPermit> permit;
  std::shared_ptr<util::Notify> evicted;
};

}  // namespace

std::uint16_t parse_port_value(std::optional<std::string_view> value, std::uint16_t fallback) {
  if (!value) return fallback;
  const std::optional<std::uint16_t> port = parse_unsigned<std::uint16_t>(*value);
  if (!port || *port == 0) return fallback;
  return *port;
}

std::uint16_t configured_data_port() { return port_from_env("VLMR_DATA_PORT", kDefaultDataPort); }

std::uint16_t model_transfer_port() {
  return port_from_env("VLMR_MODEL_TRANSFER_PORT", kDefaultModelTransferPort);
}

std::size_t parse_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                   std::size_t fallback, std::size_t ceiling) {
  if (!value) return fallback;
  const std::optional<std::size_t> limit = parse_unsigned<std::size_t>(*value);
  if (limit && *limit >= 1 && *limit <= ceiling) return *limit;
  // The rejected text stays out of the log: it is operator input of any length and content.
  log::warn(kLogTarget, "invalid listener connection limit; using default",
            {{"variable", std::string(variable)},
             {"default", static_cast<std::uint64_t>(fallback)},
             {"ceiling", static_cast<std::uint64_t>(ceiling)}});
  return fallback;
}

std::size_t data_gateway_max_connections() {
  static const std::size_t limit = limit_from_env("VLMR_DATA_GATEWAY_MAX_CONNS", 256, 4096);
  return limit;
}

std::size_t model_transfer_max_connections() {
  static const std::size_t limit = limit_from_env("VLMR_MODEL_TRANSFER_MAX_CONNS", 64, 1024);
  return limit;
}

ListenerConfig make_listener_config(std::size_t max_connections) {
  ListenerConfig config;
  config.max_connections = max_connections;
  config.counters = std::make_shared<ListenerCounters>();
  config.permits = std::make_shared<util::AsyncSemaphore>(max_connections);
  config.waiting = std::make_shared<util::WaitingLine>();
  return config;
}

ConnectionPermit::ConnectionPermit(util::AsyncSemaphore::Permit permit,
                                   std::shared_ptr<ListenerCounters> counters)
    : permit_(std::move(permit)), counters_(std::move(counters)) {}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& other) noexcept {
  if (this != &other) {
    // The connection this permit stood for has ended: count it out before taking the other's.
    if (counters_) counters_->active_connections.fetch_sub(1, std::memory_order_relaxed);
    permit_ = std::move(other.permit_);
    counters_ = std::move(other.counters_);
  }
  return *this;
}

ConnectionPermit::~ConnectionPermit() {
  if (counters_) counters_->active_connections.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<ConnectionPermit> try_acquire_connection(const ListenerConfig& config,
                                                       std::string_view listener) {
  std::optional<util::AsyncSemaphore::Permit> permit =
      config.permits ? config.permits->try_acquire() : std::nullopt;
  if (permit) {
    config.counters->active_connections.fetch_add(1, std::memory_order_relaxed);
    return ConnectionPermit(std::move(*permit), config.counters);
  }
  count_refusal(config, listener);
  return std::nullopt;
}

AdmittedConnection::AdmittedConnection(std::shared_ptr<util::WaitingLine> line,
                                       std::shared_ptr<ConnectionPermit> permit)
    : line_(std::move(line)),
      permit_(std::move(permit)),
      evicted_(std::make_shared<util::Notify>()) {
  mark_idle();
}

void AdmittedConnection::mark_served() {
  if (!ticket_) return;
  std::shared_ptr<void> hold = ticket_->leave();
  ticket_.reset();
  if (!hold) return;  // evicted meanwhile: the permit went to the newcomer
  auto place = std::static_pointer_cast<WaitingPlace>(std::move(hold));
  place->evicted.reset();
  permit_ = std::move(place->permit);
}

void AdmittedConnection::mark_idle() {
  if (ticket_ || !permit_) return;
  ticket_.emplace(line_->enter(std::make_shared<WaitingPlace>(std::move(permit_), evicted_)));
}

std::function<void()> mark_served_hook(const std::shared_ptr<AdmittedConnection>& admission) {
  return [weak = std::weak_ptr<AdmittedConnection>(admission)] {
    if (std::shared_ptr<AdmittedConnection> held = weak.lock()) held->mark_served();
  };
}

std::function<void()> mark_idle_hook(const std::shared_ptr<AdmittedConnection>& admission) {
  return [weak = std::weak_ptr<AdmittedConnection>(admission)] {
    if (std::shared_ptr<AdmittedConnection> held = weak.lock()) held->mark_idle();
  };
}

util::Task<std::optional<AdmittedConnection>> admit_connection(ListenerConfig config,
                                                               std::string_view listener) {
  std::optional<util::AsyncSemaphore::Permit> permit =
      config.permits ? config.permits->try_acquire() : std::nullopt;
  while (!permit && config.permits && config.waiting) {
    const auto now = std::chrono::steady_clock::now();
    // The evicted place's permit is released as it leaves the line, so it is free here at once:
    // only the accept loop admits, so no other newcomer can take it first.
    if (config.waiting->cut_oldest(now - config.eviction_grace)) {
      permit = config.permits->try_acquire();
      continue;
    }
    const std::optional<std::chrono::steady_clock::time_point> oldest =
        config.waiting->oldest_entry();
    if (!oldest) break;
    auto freed = util::race(config.permits->acquire(),
                            util::sleep_for(*oldest + config.eviction_grace - now));
    auto woke = co_await std::move(freed);
    if (woke.index() == 0) permit = std::move(std::get<0>(woke));
  }
  if (!permit) {
    count_refusal(config, listener);
    co_return std::nullopt;
  }
  config.counters->active_connections.fetch_add(1, std::memory_order_relaxed);
  auto held = std::make_shared<ConnectionPermit>(std::move(*permit), config.counters);
  // A config built by hand has no line: its connections wait in one of their own, never evicted.
  std::shared_ptr<util::WaitingLine> line =
      config.waiting ? config.waiting : std::make_shared<util::WaitingLine>();
  co_return AdmittedConnection(std::move(line), std::move(held));
}

util::Task<void> release_memory_if_idle(const ListenerConfig& config) {
  static std::atomic<bool> trimming{false};
  if (!config.counters ||
      config.counters->active_connections.load(std::memory_order_relaxed) != 0) {
    co_return;
  }
  if (trimming.exchange(true, std::memory_order_acq_rel)) co_return;
  auto trimmed = util::spawn_blocking([] {
    ::malloc_trim(0);
    trimming.store(false, std::memory_order_release);
  });
  co_await std::move(trimmed);
}

std::expected<void, std::error_code> apply_socket_priority(int socket_fd, bool bulk) {
  const int priority = bulk ? 1 : 6;
  const int tos = bulk ? 0x20 : 0x88;
  // IP_TOS first: setting it makes Linux derive the socket priority from the TOS value, which
  // would overwrite a priority set before it.
  const bool tos_set = ::setsockopt(socket_fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  const bool priority_set =
      ::setsockopt(socket_fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
  if (!priority_set && !tos_set) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::vector<std::string> connection_tokens(std::span<const std::string_view> values) {
  std::vector<std::string> tokens;
  for (std::string_view value : values) {
    if (!limits_is_visible_ascii(value)) continue;
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string_view piece = util::trim_unicode(value.substr(0, comma));
      if (!piece.empty()) tokens.push_back(util::to_lower_ascii(piece));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

bool is_hop_by_hop_header(std::string_view name, std::span<const std::string> tokens) {
  for (std::string_view hop : kHopByHopNames) {
    if (name == hop) return true;
  }
  for (const std::string& token : tokens) {
    if (name == token) return true;
  }
  return false;
}

}  // namespace velmora::gateway
