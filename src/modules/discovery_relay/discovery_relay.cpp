/*
 * Answers LAN discovery queries over UDP with a JSON announce of the configured controller, and
 * applies the command that steers this. The command handler validates a configuration, stamps it
 * with a generation and puts it in a watched cell. The relay loop takes the newest configuration,
 * binds a fresh socket when discovery is enabled and publishes a status carrying that generation,
 * which the handler waits for. While active, the loop races a configuration change against the
 * next datagram and answers datagrams one at a time. A query must pass the parser, the target
 * check and the rate limiter, in that order, before an announce is built.
 */
#include "modules/discovery_relay/discovery_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "discovery.hpp"
#include "lib.hpp"
#include "module/host.hpp"
#include "util/net.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kLogTarget = "gpu_velmora_worker::discovery_relay";
// Delivers the error code as part of the awaited result instead of throwing it, so a failed send
// cannot unwind the relay loop.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Compared with std::string::size(), so it counts bytes: 22 characters of three UTF-8 bytes each
// make 66 and are refused.
constexpr std::size_t kMaxClusterBytes = 64;

using ConfigSlot = detail::RelayCell<std::pair<LanDiscoveryConfig, std::uint64_t>>;
using StatusSlot = detail::RelayCell<RelayStatus>;

// The comparison is exact, so a word in another case, such as "Approval", is refused.
bool is_enrollment_mode(std::string_view mode) {
  return mode == "disabled" || mode == "approval" || mode == "automatic";
}

// Returns a bound, non-blocking IPv4 socket, or the text of the first step that failed. That text
// goes into the published status and from there into the command's answer.
std::expected<udp::socket, std::string> bind_relay_socket(const asio::any_io_executor &executor,
                                                          const std::string &bind_address,
                                                          std::uint16_t port) {
  boost::system::error_code ec;
  const asio::ip::address_v4 address = asio::ip::make_address_v4(bind_address, ec);
  if (ec) return std::unexpected("bad bind address " + bind_address);
  // Opened here rather than by asio so that the descriptor is close-on-exec
  // from the start.
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  udp::socket socket(executor);
  socket.assign(udp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(ec.message());
  // assign() takes the descriptor over only when it succeeds. Until then fd still owns it and
  // closes it on the early return; without this release both owners would close the same
  // descriptor.
  fd.release();
  socket.bind(udp::endpoint(address, port), ec);
  if (ec) return std::unexpected(ec.message());
  return socket;
}

// The local IPv4 address of this host on the route to `peer`: a connected UDP
// socket learns it without sending anything. None when any step fails or the
// address is unspecified.
std::optional<std::string> local_address_towards(const std::string &bind_address,
                                                 const udp::endpoint &peer) {
  if (!peer.address().is_v4()) return std::nullopt;
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, so this short-lived socket does not compete with the
  // relay's own socket for the discovery port.
  local.sin_port = 0;
  if (::inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr) != 1) return std::nullopt;
  // A specific bind address becomes the result itself; with the unspecified address the kernel
  // chooses the source address from its routes during connect.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    return std::nullopt;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(peer.port());
  const auto bytes = peer.address().to_v4().to_bytes();
  // to_bytes() yields the four bytes in network order, which is what sin_addr holds, so no byte
  // swap is needed.
  std::memcpy(&to.sin_addr, bytes.data(), bytes.size());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    // An interrupted call is tried again; other errors mean that no address can be learnt for this
    // peer.
    if (errno != EINTR) return std::nullopt;
  }
  sockaddr_in found{};
  socklen_t length = sizeof found;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&found), &length) != 0 ||
      found.sin_family != AF_INET || found.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &found.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// A system clock set before 1970 gives 0, because casting the negative count to unsigned would
// give a huge timestamp.
std::uint64_t unix_millis_now() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::string announce_datagram(const LanDiscoveryConfig &config, const std::string &host,
                              const json::OJson &build_value) {
  json::OJson announce = json::OJson::object();
  announce["v"] = kDiscoveryVersion;
  announce["kind"] = kAnnounceKind;
  announce["cluster"] = config.cluster;
  announce["host"] = host;
  announce["mtls_port"] = config.mtls_port;
  announce["spki_pin"] = config.spki_pin;
  announce["enrollment_mode"] = config.enrollment_mode;
  // The key is sent even when no expiry is set; it then carries a default-constructed JSON value.
  announce["enrollment_expires_at"] =
      config.enrollment_expires_at ? json::OJson(*config.enrollment_expires_at) : json::OJson();
  announce["managerVersion"] = core::build_id();
  announce["managerBuildInfo"] = build_value;
  announce["ts"] = unix_millis_now();
  return json::dump_compact(announce);
}

// Gives both address families one key shape. An IPv4 address becomes ten zero bytes, two 0xff
// bytes and its own four bytes, so it shares its rate limit with the IPv4-mapped IPv6 form of the
// same address.
std::array<std::uint8_t, 16> address_key(const asio::ip::address &address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

// Turns the cell's wait into a task that util::race can take. The shared pointer is a by-value
// parameter, so the coroutine frame keeps the cell alive while it waits.
util::Task<void> config_changed(std::shared_ptr<RelayConfigCell> config, std::uint64_t seen) {
  auto waiting = config->changed(seen);
  co_await std::move(waiting);
}

// State of one relay task that outlives a single configuration.
struct RelayState {
  RelayState(DiscoveryRelayOptions relay_options)
      : options(std::move(relay_options)),
        limiter(options.answers_per_address_per_sec, options.answers_per_sec) {}

  // Must stay declared before limiter: members are initialised in declaration order, and limiter's
  // initialiser reads both caps from here.
  DiscoveryRelayOptions options;
  AnswerRateLimiter limiter;
  // The worker's build information as announced; produced on the first answer,
  // since it hashes the executable.
  std::optional<json::OJson> build_value;
};

// Answers one datagram when it is a matching query within the caps; everything
// else is dropped without a word, so the relay never tells a sender why.
util::Task<void> answer_datagram(udp::socket &socket, const LanDiscoveryConfig &config,
                                 std::string_view bytes, udp::endpoint from, RelayState &state) {
  std::optional<RelayQuery> query = parse_relay_query(bytes, config.cluster);
  if (!query) co_return;
  std::string host = config.host;
  // The lookup runs for each query because the local address depends on the route to its sender.
  // When it fails, the configured host is announced instead.
  if (config.host_detected) {
    if (auto detected = local_address_towards(state.options.bind_address, from)) {
      host = std::move(*detected);
    }
  }
  // This check comes after the detection because the query may name the detected address. A query
  // without a target passes.
  if (query->directed_to && !directed_to_matches(*query->directed_to, config, host)) co_return;
  // Last of the checks, so queries that do not match use up none of the allowance. An answer is
  // counted here even if its send fails later.
  if (!state.limiter.allow(address_key(from.address()), AnswerRateLimiter::Clock::now())) {
    co_return;
  }
  // A failed build_info() is remembered too, as an empty value, so the work is tried once per
  // relay task and later answers do not wait for it.
  if (!state.build_value) {
    auto job = [] { return core::build_info(); };
    auto building = util::spawn_blocking(std::move(job));
    std::expected<core::BuildInfo, core::WorkerError> info = co_await std::move(building);
    state.build_value = info ? core::build_info_to_value(*info) : json::OJson();
  }
  // The send buffer below only points into this string, which therefore has to live until the send
  // has completed.
  const std::string datagram = announce_datagram(config, host, *state.build_value);
  const asio::const_buffer out(datagram.data(), datagram.size());
  auto sending = socket.async_send_to(out, from, kUseTuple);
  std::tuple<boost::system::error_code, std::size_t> sent = co_await std::move(sending);
  (void)sent;
}

// Accepts a newer generation as well as the one asked for. If configurations 4 and 5 arrive before
// the loop wakes, it applies only 5, and the command that waits for 4 would otherwise never
// finish. None means the relay loop has ended.
util::Task<std::optional<RelayStatus>> status_at_least(std::shared_ptr<RelayStatusCell> status,
                                                       std::uint64_t generation) {
  for (;;) {
    std::pair<StatusSlot, std::uint64_t> now = status->snapshot();
    // Tested before the closed flag, so a status published just before the loop ended still
    // reaches its command.
    if (now.first.value.generation >= generation) co_return now.first.value;
    if (now.first.closed) co_return std::nullopt;
    auto waiting = status->changed(now.second);
    co_await std::move(waiting);
  }
}

}  // namespace

std::optional<RelayQuery> parse_relay_query(std::string_view datagram, std::string_view cluster) {
  auto query = json::from_text<RelayQuery>(datagram);
  if (!query || query->v != kDiscoveryVersion || query->kind != kQueryKind ||
      query->cluster != cluster) {
    return std::nullopt;
  }
  return std::move(*query);
}

bool directed_to_matches(std::string_view directed_to, const LanDiscoveryConfig &config,
                         std::string_view announced_host) {
  const std::string_view wanted = util::trim(directed_to);
  // The configured authorities count even when the announced host is a detected address, so a
  // querier can use either name.
  for (const std::string &authority : config.directed_authorities) {
    if (util::iequals_ascii(wanted, util::trim(authority))) return true;
  }
  return util::iequals_ascii(wanted, util::trim(announced_host));
}

std::optional<std::string_view> validate_lan_discovery_config(const LanDiscoveryConfig &config) {
  // Trimming serves only the test for a blank name. The stored cluster keeps its outer spaces, and
  // parse_relay_query compares it as it stands.
  if (util::trim(config.cluster).empty() || config.cluster.size() > kMaxClusterBytes) {
    return "cluster must contain 1..64 characters";
  }
  // The ports are checked for a disabled configuration too.
  if (config.mtls_port == 0 || config.discovery_port == 0) return "ports must be non-zero";
  // A host is required even with host_detected set, because it is the fallback when the detection
  // fails.
  if (config.enabled && (util::trim(config.host).empty() || util::trim(config.spki_pin).empty())) {
    return "enabled discovery requires host and spkiPin";
  }
  if (!is_enrollment_mode(config.enrollment_mode)) return "invalid enrollmentMode";
  // With "disabled" as the mode, only a configuration that is switched off passes, which is how
  // the defaults are set.
  if (config.enabled && config.enrollment_mode == "disabled") {
    return "discovery cannot be enabled in token-only mode";
  }
  return std::nullopt;
}

// ---- rate limiter
// -------------------------------------------------------------------------

AnswerRateLimiter::AnswerRateLimiter(double per_address_per_sec, double total_per_sec)
    : per_address_(per_address_per_sec),
      total_(total_per_sec),
      all_{total_per_sec, Clock::time_point{}} {}

// Hashes all sixteen bytes: keys made from IPv4 addresses share the first twelve and differ only
// in the last four.
std::size_t AnswerRateLimiter::AddressHash::operator()(
    const std::array<std::uint8_t, 16> &a) const noexcept {
  return static_cast<std::size_t>(
      util::fnv1a64(std::string_view(reinterpret_cast<const char *>(a.data()), a.size())));
}

// The rate is also the bucket's capacity. At rate 5, a bucket with 1 token holds 1 + 5 * 0.4 = 3
// after 0.4 seconds and stops at 5 after a full second. A time before the bucket's own counts as
// no time passed.
double AnswerRateLimiter::refill(const Bucket &bucket, double rate, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  return std::min(rate, bucket.tokens + rate * std::max(0.0, elapsed));
}

// An entry that is full again equals an absent one, since allow() gives an unknown address the
// full allowance. Dropping it therefore changes no later decision.
void AnswerRateLimiter::forget_refilled(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto &entry) {
    return refill(entry.second, per_address_, now) >= per_address_;
  });
}

// Works out both allowances before it stores either, so a refusal costs nothing and the refill
// goes on from the old time. With 5 per address, a sixth query at the same moment finds 0 tokens
// and is refused; 0.2 seconds later one token is back.
bool AnswerRateLimiter::allow(const std::array<std::uint8_t, 16> &address, Clock::time_point now) {
  const double total = refill(all_, total_, now);
  if (total < 1) return false;
  auto it = buckets_.find(address);
  const double mine = it == buckets_.end() ? per_address_ : refill(it->second, per_address_, now);
  if (mine < 1) return false;
  all_ = Bucket{total - 1, now};
  if (it != buckets_.end()) {
    it->second = Bucket{mine - 1, now};
    return true;
  }
  // Only answered addresses are remembered, and only until their bucket is full
  // again, so the map holds about one second's worth of answers at most.
  const std::size_t prune_at = std::max<std::size_t>(1024, static_cast<std::size_t>(4 * total_));
  // With a total of 200, 4 * 200 = 800 lies under the floor and the sweep starts at 1024 entries;
  // a total of 500 moves it to 2000. The address is not in the map here, so the sweep cannot
  // remove an entry that is still needed.
  if (buckets_.size() >= prune_at) forget_refilled(now);
  buckets_.emplace(address, Bucket{mine - 1, now});
  return true;
}

// ---- relay task
// ---------------------------------------------------------------------------

RelayStatusSender::~RelayStatusSender() {
  // A moved-from sender holds no cell and must not close the one its successor now uses.
  if (!cell_) return;
  // The last status is kept and only the flag changes, so relay_status() still reports it after
  // the loop has ended.
  StatusSlot last = cell_->get();
  last.closed = true;
  cell_->set(std::move(last));
}

void RelayStatusSender::publish(RelayStatus status) const {
  cell_->set(StatusSlot{std::move(status), false});
}

util::Task<void> run_discovery_relay(std::shared_ptr<RelayConfigCell> config,
                                     RelayStatusSender status, DiscoveryRelayOptions options) {
  auto publish = [&status](RelayStatus next) { status.publish(std::move(next)); };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  RelayState state(std::move(options));
  // One buffer serves all datagrams, so a datagram has to be dealt with fully before the next
  // receive overwrites it.
  std::vector<char> buffer(kDiscoveryDatagramBytes);

  for (;;) {
    std::pair<ConfigSlot, std::uint64_t> current = config->snapshot();
    // Returning destroys the status sender, which closes the status cell and wakes the commands
    // still waiting.
    if (current.first.closed) co_return;
    // Later waits refer to this version, so a change that arrives while this configuration is
    // being applied is not slept through.
    const std::uint64_t seen = current.second;
    const LanDiscoveryConfig applied = std::move(current.first.value.first);
    // Only the pair's first half was moved from above; the generation beside it is untouched.
    const std::uint64_t generation = current.first.value.second;

    // The socket of the previous configuration went out of scope with its loop turn, so the port
    // is already released when this status is published.
    if (!applied.enabled) {
      publish(RelayStatus{generation, false, std::nullopt});
      auto waiting = config->changed(seen);
      co_await std::move(waiting);
      continue;
    }

    std::expected<udp::socket, std::string> bound =
        bind_relay_socket(executor, state.options.bind_address, applied.discovery_port);
    if (!bound) {
      log::warn(kLogTarget, "LAN discovery relay bind failed",
                {{"port", applied.discovery_port}, {"error", bound.error()}});
      // A failed bind does not end the loop. There is no retry by timer; the next configuration,
      // even an identical one, tries again.
      publish(RelayStatus{generation, false, bound.error()});
      auto waiting = config->changed(seen);
      co_await std::move(waiting);
      continue;
    }
    udp::socket socket = std::move(*bound);
    log::info(kLogTarget, "LAN discovery relay active",
              {{"port", applied.discovery_port},
               {"cluster", applied.cluster},
               {"host", applied.host},
               {"host_detected", applied.host_detected}});
    publish(RelayStatus{generation, true, std::nullopt});

    for (;;) {
      util::Task<void> changing = config_changed(config, seen);
      util::Task<util::Received> receiving = util::receive_datagram(socket, buffer);
      auto racing = util::race(std::move(changing), std::move(receiving));
      std::variant<std::monostate, util::Received> next = co_await std::move(racing);
      // Index 0 is the configuration change. Leaving the inner loop destroys the socket, and the
      // outer loop then reads the new configuration.
      if (next.index() == 0) break;
      const util::Received got = std::get<1>(next);
      if (got.ec) {
        log::warn(kLogTarget, "LAN discovery relay receive failed",
                  {{"port", applied.discovery_port}, {"error", got.ec.message()}});
        publish(RelayStatus{generation, false, got.ec.message()});
        boost::system::error_code ignored;
        // Closed by hand because the socket stays in scope during the wait below and would keep
        // the port occupied.
        socket.close(ignored);
        auto waiting = config->changed(seen);
        co_await std::move(waiting);
        break;
      }
      const std::string_view bytes(buffer.data(), got.size);
      auto answering = answer_datagram(socket, applied, bytes, got.from, state);
      // Awaited in place, so the buffer, the limiter and the build information have one user at a
      // time. A configuration change is noticed after the current answer is done.
      co_await std::move(answering);
    }
  }
}

// ---- module
// -------------------------------------------------------------------------------

DiscoveryRelayModule::DiscoveryRelayModule(DiscoveryRelayOptions options)
    : options_(std::move(options)),
      config_(std::make_shared<RelayConfigCell>(ConfigSlot{{LanDiscoveryConfig{}, 0}, false})),
      status_(std::make_shared<RelayStatusCell>(StatusSlot{RelayStatus{}, false})) {
  table_.on<LanDiscoveryConfig>(
      kLanDiscoveryConfigCommand,
      [this](LanDiscoveryConfig config, std::shared_ptr<core::ModuleContext>) {
        return configure(std::move(config));
      });
}

std::unique_ptr<core::Module> make_discovery_relay_module(core::ModuleHost &host) {
  std::shared_ptr<DiscoveryRelayOptions> options = host.service<DiscoveryRelayOptions>();
  return std::make_unique<DiscoveryRelayModule>(options ? *options : DiscoveryRelayOptions{});
}

// Keeps the last configuration and sets only the flag. The relay task shares ownership of the
// cell, so it can still read the flag once the module is gone.
DiscoveryRelayModule::~DiscoveryRelayModule() {
  ConfigSlot last = config_->get();
  last.closed = true;
  config_->set(std::move(last));
}

// Reports the module as available whether or not the relay is bound; the live state is in
// relay_status() and in the command's answer.
core::ModuleStatus DiscoveryRelayModule::status(const core::ModuleContext &) const {
  return core::ModuleStatus{name(), true, std::string(kDiscoveryRelayStatusDetail)};
}

RelayStatus DiscoveryRelayModule::relay_status() const { return status_->get().value; }

std::vector<util::TaskHandle<void>> DiscoveryRelayModule::start(
    std::shared_ptr<core::ModuleContext>) const {
  std::vector<util::TaskHandle<void>> tasks;
  RelayStatusSender sender(status_);
  // The task gets shared cells and a copy of the options instead of a pointer to the module, so it
  // may outlast the module object.
  util::Task<void> relay = run_discovery_relay(config_, std::move(sender), options_);
  tasks.push_back(util::spawn(std::move(relay), "discovery relay"));
  return tasks;
}

util::Task<core::ModuleResult> DiscoveryRelayModule::configure(LanDiscoveryConfig config) const {
  std::optional<LanDiscoveryConfig> bound(std::move(config));
  if (std::optional<std::string_view> broken = validate_lan_discovery_config(*bound)) {
    co_return std::unexpected(core::ModuleError::other(std::string(*broken)));
  }
  // Copied out now because the configuration is moved into the cell before the answer is built.
  const bool enabled = bound->enabled;
  const std::uint16_t port = bound->discovery_port;

  std::uint64_t generation = 0;
  {
    // The lock's scope ends before the first co_await, so the mutex is never held while this
    // coroutine is suspended.
    std::lock_guard lock(publish_mu_);
    // Generations start at 1 while the initial status carries 0, so the first command cannot
    // mistake that status for its own.
    generation = next_generation_.fetch_add(1);
    config_->set(ConfigSlot{{std::move(*bound), generation}, false});
  }

  // Two layers of optional result from this: an empty outer one means the time ran out, an empty
  // inner one that the loop has stopped.
  util::Task<std::optional<RelayStatus>> waiting = status_at_least(status_, generation);
  util::Task<std::optional<std::optional<RelayStatus>>> bounded =
      util::with_timeout(options_.activation_timeout, std::move(waiting));
  std::optional<std::optional<RelayStatus>> outcome = co_await std::move(bounded);
  // The configuration stays in the cell after a timeout, so the relay may still apply it later.
  if (!outcome) {
    co_return std::unexpected(core::ModuleError::other("discovery relay activation timed out"));
  }
  if (!*outcome)
    co_return std::unexpected(core::ModuleError::other("discovery relay loop stopped"));
  const RelayStatus &applied = **outcome;

  json::OJson answer = json::OJson::object();
  answer["enabled"] = enabled;
  answer["discoveryPort"] = port;
  // A bind failure is no failed command: it is answered normally, with active false and the error
  // text.
  answer["active"] = applied.active;
  answer["error"] = applied.error ? json::OJson(*applied.error) : json::OJson();
  co_return answer;
}

}  // namespace velmora::link
