#include "health.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "config.hpp"
#include "handover.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/net.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/waiting_line.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "gpu_velmora_worker::health";
constexpr std::chrono::milliseconds kInitialAcceptBackoff = 50ms;
constexpr std::chrono::milliseconds kMaxAcceptBackoff = 5000ms;
constexpr int kListenBacklog = 1024;
constexpr std::size_t kRequestBufferBytes = 1024;

std::atomic<std::uint8_t>& mode_byte() {
  static std::atomic<std::uint8_t> mode{0};
  return mode;
}

struct MismatchCell {
  std::mutex mu;
  std::optional<ProtocolMismatchState> value;  // guarded by mu
};

MismatchCell& mismatch_cell() {
  // Never destroyed: connection tasks may still read it while statics are torn down.
  static auto* cell = new MismatchCell();
  return *cell;
}

std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// The back-off as a log field reads "50ms", "1.6s", "5s".
std::string format_backoff(std::chrono::milliseconds backoff) {
  if (backoff < 1s) return fmt::format("{}ms", backoff.count());
  return fmt::format("{}s", static_cast<double>(backoff.count()) / 1000.0);
}

// Connections still waiting for their request: at most `max_connections` of them, so idle clients
// cost a bounded amount; one more cuts the oldest wait short, and that client is answered at once,
// as if its read limit had run out. The listener therefore never stops accepting, and a client
// that sends its request is read at once whatever idle clients do. Only waits are counted:
// writing the answer never waits, it fits the socket's send buffer.
using WaitingReads = util::WaitingLine;

// Each resolved address in turn; the last error when none binds.
util::Task<std::expected<tcp::acceptor, std::string>> bind_listener(std::string host,
                                                                    std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  // On the blocking pool, like every lookup: Asio's own resolver keeps a thread for good.
  auto resolving = util::resolve_with_deadline(
      std::move(host), port, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  util::Resolved resolved = co_await std::move(resolving);
  if (resolved.timed_out) co_return std::unexpected(std::string("host lookup timed out"));
  if (resolved.error) co_return std::unexpected(describe(resolved.error));
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : resolved.endpoints) {
    auto listener = util::open_tcp_listener(executor, entry.endpoint(), kListenBacklog);
    if (listener) co_return std::move(*listener);
    last_error = describe(listener.error());
  }
  co_return std::unexpected(std::move(last_error));
}

// Completes once the old process is asked to give its ports up. A request is only honoured while
// the hand-over is active: the two flags are cleared together, and honouring a stale request
// after the hand-over was abandoned would give the port up again at once.
util::Task<void> wait_yield_requested() {
  auto& notification = update::handover_notification();
  for (;;) {
    const std::uint64_t seen = notification.version();
    if (update::gateway_yield_requested() && update::handover_active()) co_return;
    auto waiting = notification.changed(seen);
    co_await std::move(waiting);
  }
}

util::Task<void> read_once(tcp::socket& socket, std::array<char, kRequestBufferBytes>& buffer) {
  error_code ec;
  auto reading =
      socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(reading);
}

util::Task<void> write_answer(tcp::socket& socket, const std::string& answer) {
  error_code ec;
  auto writing = asio::async_write(socket, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
}

// Ends when the request (or the end of the stream) arrives, the read fails, the limit runs out or
// a newer connection takes this one's place; the place is given up on return.
util::Task<void> wait_for_request(tcp::socket& socket, WaitingReads::Ticket ticket,
                                  std::chrono::steady_clock::duration read_limit) {
  std::array<char, kRequestBufferBytes> buffer;
  auto reading = read_once(socket, buffer);
  auto cut = ticket.cut_short();
  auto first = util::race(std::move(reading), std::move(cut));
  auto bounded = util::with_timeout(read_limit, std::move(first));
  co_await std::move(bounded);
}

// Reads once, answers, closes. The request is never parsed, so what arrives, and how the wait for
// it ended, does not matter.
util::Task<void> write_health_response(tcp::socket socket, WaitingReads::Ticket ticket,
                                       std::chrono::steady_clock::duration read_limit) {
  auto waiting = wait_for_request(socket, std::move(ticket), read_limit);
  co_await std::move(waiting);
  const std::string answer = current_health_response();
  auto writing = write_answer(socket, answer);
  auto bounded = util::with_timeout(read_limit, std::move(writing));
  co_await std::move(bounded);
  error_code ec;
  socket.close(ec);
}

// Serves the bound listener until a yield is requested.
util::Task<void> accept_until_yield(tcp::acceptor& acceptor,
                                    const std::shared_ptr<WaitingReads>& waiting,
                                    const HealthEndpointOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff = kInitialAcceptBackoff;
  for (;;) {
    // Connections go to the I/O threads in turn: hundreds of idle or reconnecting clients on the
    // listener's own thread would make a probe wait behind all of them.
    util::Runtime* runtime = util::Runtime::current();
    const asio::any_io_executor home = runtime != nullptr ? runtime->executor() : executor;
    // Not util::race: it drops the loser's result, and an accept that completed just as the
    // yield came would close a connection already taken from the backlog, unanswered.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, util::detail::race_arm(wait_yield_requested()), asio::deferred),
        asio::co_spawn(executor, util::detail::race_arm(util::accept_tcp(acceptor, home)),
                       asio::deferred));
    auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::optional<std::expected<tcp::socket, error_code>> taken = std::move(std::get<4>(done));
    if (std::get<0>(done)[0] == 0) {
      if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
      if (taken && *taken) {
        util::spawn(home,
                    write_health_response(std::move(**taken), waiting->enter(), options.read_limit),
                    "health connection");
      }
      co_return;
    }
    if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
    std::expected<tcp::socket, error_code> accepted = std::move(*taken);
    if (!accepted) {
      log::warn(kTarget, "health accept error, backing off",
                {{"backoff", format_backoff(backoff)}, {"error", describe(accepted.error())}});
      auto sleeping = util::sleep_for(backoff);
      co_await std::move(sleeping);
      backoff = next_accept_backoff(backoff);
      continue;
    }
    backoff = kInitialAcceptBackoff;
    util::spawn(home,
                write_health_response(std::move(*accepted), waiting->enter(), options.read_limit),
                "health connection");
  }
}

}  // namespace

HealthMode health_mode() { return static_cast<HealthMode>(mode_byte().load()); }

void set_health_mode(HealthMode mode) { mode_byte().store(static_cast<std::uint8_t>(mode)); }

std::optional<ProtocolMismatchState> protocol_mismatch_state() {
  MismatchCell& cell = mismatch_cell();
  std::lock_guard lock(cell.mu);
  return cell.value;
}

void set_protocol_mismatch_state(std::optional<ProtocolMismatchState> state) {
  MismatchCell& cell = mismatch_cell();
  std::lock_guard lock(cell.mu);
  cell.value = std::move(state);
}

void set_enrollment_health_mode(bool awaiting) {
  if (awaiting) {
    set_health_mode(HealthMode::kAwaitingEnrollment);
    set_protocol_mismatch_state(std::nullopt);
  } else {
    set_health_mode(HealthMode::kWorker);
    controller_count().store(0);
  }
}

void set_explicit_token_required() {
  set_health_mode(HealthMode::kExplicitTokenRequired);
  controller_count().store(0);
  set_protocol_mismatch_state(std::nullopt);
}

std::string health_body(HealthMode mode, std::uint32_t controller_count,
                        const std::optional<ProtocolMismatchState>& mismatch) {
  if (mismatch) {
    json::OJson body;
    body["status"] = "degraded";
    body["mode"] = "protocol_mismatch";
    body["expected_revision"] = mismatch->expected_revision;
    body["received_revision"] = mismatch->received_revision;
    return json::dump_compact(body);
  }
  switch (mode) {
    case HealthMode::kAwaitingEnrollment:
      if (controller_count < 2) return R"({"status":"healthy","mode":"awaiting_enrollment"})";
      return fmt::format(R"({{"status":"healthy","mode":"awaiting_enrollment",)"
                         R"("detail":"ambiguous_controllers","controller_count":{}}})",
                         controller_count);
    case HealthMode::kExplicitTokenRequired:
      return R"({"status":"healthy","mode":"awaiting_enrollment",)"
             R"("detail":"explicit_token_required"})";
    case HealthMode::kWorker:
      break;
  }
  return R"({"status":"healthy","mode":"worker"})";
}

std::string health_response(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

std::string current_health_response() {
  const HealthMode mode = health_mode();
  const std::uint32_t count = controller_count().load();
  MismatchCell& cell = mismatch_cell();
  std::string body;
  {
    std::lock_guard lock(cell.mu);
    body = health_body(mode, count, cell.value);
  }
  return health_response(body);
}

std::string health_bind_from_env() {
  return env_string("VLMR_HEALTH_BIND").value_or(std::string(kDefaultHealthBind));
}

std::uint16_t health_port_from_env() {
  return env_port("VLMR_WORKER_HEALTH_PORT", kDefaultHealthPort);
}

std::chrono::milliseconds next_accept_backoff(std::chrono::milliseconds current) {
  return std::min(current * 2, kMaxAcceptBackoff);
}

util::Task<void> run_health_endpoint(std::string bind_host, std::uint16_t port) {
  HealthEndpointOptions options;
  options.in_handover = update::read_handover_env().has_value();
  return run_health_endpoint(std::move(bind_host), port, std::move(options));
}

util::Task<void> run_health_endpoint(std::string bind_host, std::uint16_t port,
                                     HealthEndpointOptions options) {
  auto waiting = std::make_shared<WaitingReads>(options.max_connections);
  struct CutOnExit {
    std::shared_ptr<WaitingReads> waiting;
    ~CutOnExit() { waiting->cut_all(); }
  } cut_on_exit{waiting};
  bool after_yield = false;
  for (;;) {
    auto binding = bind_listener(bind_host, port);
    auto bound = co_await std::move(binding);
    if (!bound) {
      log::Fields fields{{"bind", bind_host}, {"port", port}, {"error", bound.error()}};
      if (!options.in_handover && !after_yield) {
        log::warn(kTarget, "health port unavailable, endpoint disabled", std::move(fields));
        co_return;
      }
      log::warn(kTarget, "health port unavailable during handover, retrying", std::move(fields));
      auto sleeping = util::sleep_for(options.rebind_delay);
      co_await std::move(sleeping);
      continue;
    }
    tcp::acceptor acceptor = std::move(*bound);
    log::info(kTarget, "health endpoint listening", {{"bind", bind_host}, {"port", port}});
    if (options.on_listening) {
      error_code ec;
      options.on_listening(acceptor.local_endpoint(ec).port());
    }

    auto serving = accept_until_yield(acceptor, waiting, options);
    co_await std::move(serving);

    log::info(kTarget, "health endpoint yielded to handover replacement",
              {{"bind", bind_host}, {"port", port}});
    error_code ec;
    acceptor.close(ec);
    // A completed hand-over ends the process while this waits; only an abandoned one returns.
    auto yielded = update::wait_gateway_yield();
    co_await std::move(yielded);
    after_yield = true;
  }
}

}  // namespace velmora::core
