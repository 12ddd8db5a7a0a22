#include "connection/session.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <exception>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "connection/beast_sink.hpp"
#include "connection/handling.hpp"
#include "connection/register.hpp"
#include "connection/writer.hpp"
#include "gateway/serve/data_gateway.hpp"
#include "handover.hpp"
#include "handover/store.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/roots.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/traffic/traffic.hpp"
#include "tls.hpp"
#include "util/net.hpp"
#include "util/log.hpp"

namespace velmora::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using core::WorkerError;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::string_view kSessionLogTarget = "gpu_velmora_worker::connection";
constexpr std::string_view kDefaultWsPath = "/ws/worker";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kCloseRefused = 4401;
constexpr std::uint16_t kCloseProtocolMismatch = 4412;
constexpr std::size_t kMaxMessageBytes = 16u << 20;
constexpr std::size_t kKeptReadBufferBytes = 1u << 20;
constexpr auto kBacklogPoll = std::chrono::milliseconds(5);
constexpr auto kCloseSearch = std::chrono::seconds(5);

// The connect time-out is an Io error of the time-out kind whose text is exactly the protocol's.
class SessionErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora.session"; }
  std::string message(int) const override { return "controller connection timed out"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::timed_out);
  }
};

WorkerError connect_timed_out() {
  static const SessionErrorCategory kCategory;
  return WorkerError::io(util::IoError{std::error_code(1, kCategory), {}});
}

WorkerError connect_error(const boost::system::error_code& ec, const ssl_st* ssl,
                          std::string_view step) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return connect_timed_out();
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return WorkerError::tls(fmt::format("{}: {}", step, tls_error_text(ssl, std::error_code(ec))));
  }
  if (ec.category() == boost::system::system_category()) {
    return WorkerError::io(
        util::IoError{std::error_code(ec.value(), std::system_category()), std::string(step)});
  }
  if (ec.category() == boost::system::generic_category()) {
    return WorkerError::io(
        util::IoError{std::error_code(ec.value(), std::generic_category()), std::string(step)});
  }
  return WorkerError::websocket(fmt::format("{}: {}", step, ec.message()));
}

// The path of a "wss://host:port/path" URL; the worker endpoint when it has none.
std::string ws_path(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(kDefaultWsPath);
  return std::string(rest.substr(slash));
}

// When the controller last sent a control frame (ping, pong, close); a pong answering the
// writer's ping proves the link alive as much as a message does.
struct Activity {
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  void touch() { last.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(last.load())); }
};

// Runs on the stream's strand (the session's).
util::Task<std::expected<void, WorkerError>> handshake(std::shared_ptr<Ws> ws,
                                                       tcp::resolver::results_type endpoints,
                                                       ControllerEndpoint endpoint,
                                                       std::string path, Clock::time_point deadline,
                                                       std::shared_ptr<Activity> activity) {
  auto& transport = beast::get_lowest_layer(*ws);
  transport.expires_at(deadline);
  auto connecting = transport.async_connect(endpoints, kUseTuple);
  std::tuple<boost::system::error_code, tcp::endpoint> connected = co_await std::move(connecting);
  if (const auto ec = std::get<0>(connected); ec) {
    co_return std::unexpected(connect_error(ec, nullptr, "connect"));
  }
  // Replies and events are small frames: Nagle's algorithm with delayed acknowledgements would hold
  // each back by tens of milliseconds.
  boost::system::error_code nodelay_error;
  transport.socket().set_option(tcp::no_delay(true), nodelay_error);
  set_server_name(ws->next_layer().native_handle(), endpoint.host);
  auto securing = ws->next_layer().async_handshake(asio::ssl::stream_base::client, kUseTuple);
  std::tuple<boost::system::error_code> secured = co_await std::move(securing);
  if (const auto ec = std::get<0>(secured); ec) {
    co_return std::unexpected(connect_error(ec, ws->next_layer().native_handle(), "TLS handshake"));
  }
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::user_agent, "gpu-velmora-worker");
  }));
  const std::string host_header = fmt::format("{}:{}", endpoint.host, endpoint.port);
  auto upgrading = ws->async_handshake(host_header, path, kUseTuple);
  std::tuple<boost::system::error_code> upgraded = co_await std::move(upgrading);
  if (const auto ec = std::get<0>(upgraded); ec) {
    co_return std::unexpected(
        connect_error(ec, ws->next_layer().native_handle(), "WebSocket handshake"));
  }
  transport.expires_never();
  // A larger message fails the read, and the stream closes with 1009 (message too big) first.
  ws->read_message_max(kMaxMessageBytes);
  ws->control_callback(
      [activity](websocket::frame_type, beast::string_view) { activity->touch(); });
  co_return std::expected<void, WorkerError>();
}

util::Task<std::expected<std::shared_ptr<Ws>, WorkerError>> open_websocket(
    TlsConfig tls, ControllerEndpoint endpoint, std::string path, std::chrono::milliseconds limit,
    std::shared_ptr<Activity> activity) {
  const auto deadline = Clock::now() + limit;
  auto resolving = util::resolve_with_deadline(endpoint.host, endpoint.port, deadline);
  util::Resolved resolved = co_await std::move(resolving);
  if (resolved.timed_out) co_return std::unexpected(connect_timed_out());
  if (resolved.error) co_return std::unexpected(connect_error(resolved.error, nullptr, "resolve"));

  // The stream lives on the session's own strand: reads, the writer and message handling all run
  // there, so no operation on it ever hops to another thread.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto ws = std::make_shared<Ws>(strand, tls->context());
  auto handshaking = handshake(ws, std::move(resolved.endpoints), std::move(endpoint),
                               std::move(path), deadline, std::move(activity));
  std::expected<void, WorkerError> done = co_await std::move(handshaking);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return ws;
}

enum class Stop { kNone, kSilent, kReconnect };

// What the reader, the writer's end and the watchdog share. Touched only on the session's strand.
struct LinkState {
  explicit LinkState(asio::any_io_executor strand) : timer(std::move(strand)) {}
  std::shared_ptr<Ws> ws;
  Stop stop = Stop::kNone;
  bool writer_ended = false;
  Clock::time_point writer_ended_at;
  bool done = false;
  asio::steady_timer timer;  // the watchdog's

  util::TaskHandle<void> writer;

  // Ends the reader's wait: closing the transport completes the pending read. The writer is
  // stopped first, so the write the close fails is not reported as a broken link.
  // False when the session was already ending.
  bool halt(Stop why) {
    if (stop != Stop::kNone || done) return false;
    stop = why;
    writer.abort();
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    return true;
  }
};

// Everything a live session owns; torn down in one place whatever ended it.
struct LiveSession {
  TlsConfig tls;
  std::shared_ptr<Ws> ws;
  asio::any_io_executor strand;
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  std::shared_ptr<LinkState> link;
  std::shared_ptr<core::ModuleContext> context;
  std::shared_ptr<const core::ModuleRegistry> registry;
  std::shared_ptr<core::ModuleHost> host;
  core::Gate commands{"controller commands"};
  OutcomeSlot outcome;
  util::TaskHandle<void> writer;
  util::TaskHandle<void> reconnect_watch;
};

// What the blocking registration job needs; copied so an aborted session leaves it nothing dead
// to read.
struct RegisterJob {
  std::shared_ptr<const core::WorkerContext> worker;
  core::RegistrationContributions modules;
  IdentityMeta identity;
  ControllerEndpoint endpoint;
  std::filesystem::path machine_id_file;
  std::filesystem::path identity_dir;
  std::filesystem::path runtime_dir;
  // The port the data gateway listens on now; 0 while it has none.
  std::uint16_t gateway_bound_port = 0;

  std::expected<json::OJson, WorkerError> operator()() const {
    auto installation_id =
        machine_id_file.empty() ? load_installation_id() : load_installation_id(machine_id_file);
    if (!installation_id) return std::unexpected(std::move(installation_id.error()));
    // Runs on the blocking pool: the GPU library may block.
    std::uint32_t gpu_count = 0;
    std::optional<std::string> vendor;
    std::optional<std::string> driver;
    if (worker->gpu) {
      gpu_count = worker->gpu->count_gpus().value_or(0);
      if (gpu_count > 0) vendor = worker->gpu->backend_vendor();
      driver = worker->gpu->read_driver_version();
    }
    RegisterInputs inputs;
    inputs.node_id = identity.worker_id;
    inputs.installation_id = std::move(*installation_id);
    inputs.host = read_host_facts(std::move(vendor), std::move(driver));
    if (worker->config) {
      inputs.display_name = worker->config->display_name;
      inputs.labels = worker->config->node_labels;
    }
    inputs.build = worker->build;
    if (gateway::data_gateway_enabled()) inputs.data_gateway_csr = data_gateway_csr(identity_dir);
    std::optional<std::uint16_t> gateway_port;
    if (inputs.data_gateway_csr) gateway_port = announced_gateway_port(gateway_bound_port);
    inputs.capabilities = registration_capabilities(modules, gpu_count, gateway_port);
    inputs.controller = endpoint;
    inputs.data_host = core::env_non_blank("VLMR_DATA_HOST");
    inputs.handover =
        handover_registration(current_handover_env(), update::handover_record_path(runtime_dir),
                              static_cast<std::uint32_t>(::getpid()));
    return register_payload(inputs);
  }
};

// The writer; when it ends by itself (a failed or stuck write, its channel closed) the reader is
// told, and the watchdog gives the reader a few more seconds (a keepalive period at most) to find
// the close frame that may be what failed the write.
util::Task<void> write_then_mark(std::shared_ptr<LinkState> link, std::shared_ptr<WsFrameSink> sink,
                                 core::OutboundReceiver rx, std::chrono::milliseconds keepalive) {
  auto writing = run_ws_writer(std::move(sink), std::move(rx), keepalive);
  co_await std::move(writing);
  link->writer_ended = true;
  link->writer_ended_at = Clock::now();
  link->timer.cancel();
}

// Steps from the channel to the writer: nothing reaches the socket before the writer starts, so
// the registration messages go out first, in queue order.
util::Task<std::expected<void, WorkerError>> start_session(LiveSession& s,
                                                           const SessionParams& params,
                                                           ControllerEndpoint endpoint) {
  auto channel = core::make_outbound_channel();
  core::OutboundSender tx = std::move(channel.first);
  core::OutboundReceiver rx = std::move(channel.second);

  auto context = std::make_shared<core::ModuleContext>();
  context->node_id = params.identity.meta.worker_id;
  context->outbound = tx;
  context->gpu = params.worker->gpu;
  context->manifest_path = params.worker->manifest_path;
  context->runtime_dir = params.runtime_dir.empty() ? update::runtime_dir() : params.runtime_dir;
  context->identity =
      core::NodeIdentityValues{params.identity.meta.org_id, params.identity.meta.role,
                               params.identity.meta.spki_pin, params.identity.meta.controller_url};
  context->config = params.worker->config;
  context->docker_socket = params.docker_socket.value_or(std::filesystem::path());
  context->host = s.host;
  s.context = context;
  traffic::init_traffic_state(*s.host);
  s.host->open_gates();
  s.host->events().attach(tx);

  // Built before the registration, which carries what the modules contribute; nothing of a
  // module runs before start().
  auto built = s.host->build_registry();
  if (!built) co_return std::unexpected(WorkerError::config(built.error()));
  s.registry = std::move(*built);
  core::RegistrationContributions contributions;
  for (const auto& module : s.registry->modules()) {
    auto contributing = module->contribute(contributions, context);
    co_await std::move(contributing);
  }
  json::OJson gpus = std::exchange(contributions.gpus, json::OJson::array());
  std::vector<core::WsMessage> events = std::exchange(contributions.events, {});

  // The inventory the modules report is fresh from the first command on. Resolving the roots
  // creates the default root when it went missing; a shared origin that cannot be listed is
  // logged by the build and leaves the session going.
  if (params.cache_environment) {
    s.host->provide(std::make_shared<cache::CacheEnvironment>(*params.cache_environment));
  }
  auto resolving = util::spawn_blocking([context] { return cache::load_cache_roots(*context); });
  cache::CacheRootSet roots = co_await std::move(resolving);
  auto collecting = cache::collect_model_inventory(s.host, std::move(roots));
  co_await std::move(collecting);

  RegisterJob job{
      params.worker,          std::move(contributions),
      params.identity.meta,   std::move(endpoint),
      params.machine_id_file, params.identity_dir.empty() ? identity_dir() : params.identity_dir,
      context->runtime_dir,   gateway::gateway_bound_port(*s.host)->get()};
  auto building = util::spawn_blocking(std::move(job));
  std::expected<json::OJson, WorkerError> registration = co_await std::move(building);
  if (!registration) co_return std::unexpected(std::move(registration.error()));
  core::send_worker_event(tx, core::worker_message("worker:register", std::move(*registration)));
  core::send_worker_event(
      tx, core::worker_message("worker:gpu_inventory",
                               gpu_inventory_payload(context->node_id, std::move(gpus))));
  for (core::WsMessage& event : events) core::send_worker_event(tx, std::move(event));

  for (const auto& module : s.registry->modules()) {
    core::Gate& gate = s.host->gate(module->name());
    for (auto& task : module->start(context)) gate.adopt(std::move(task));
  }

  auto sink =
      std::make_shared<BeastFrameSink<Ws>>(s.ws, BeastFrameSink<Ws>::Writer::kOnStreamStrand);
  s.writer = util::spawn_on(
      s.strand, write_then_mark(s.link, std::move(sink), std::move(rx), params.keepalive),
      "controller writer");
  s.link->writer = s.writer;
  co_return std::expected<void, WorkerError>();
}

void end_with_close(LiveSession& s, std::uint16_t code, std::string reason) {
  if (code == kCloseRefused) {
    s.outcome = SessionRefused{reason.empty() ? std::string("client certificate refused")
                                              : std::move(reason)};
  } else if (code == kCloseProtocolMismatch) {
    s.outcome = SessionProtocolMismatch{"unknown", std::string(core::kProtocolRevision),
                                        std::nullopt, std::nullopt};
  }
}

// Beast keeps the close frame's code and reason from the moment it reads the frame, before it
// answers it and shuts the transport down; a frame without a code counts as none.
bool close_frame_received(const Ws& ws) { return ws.reason().code != websocket::close_code::none; }

void log_silence() {
  log::warn(kSessionLogTarget, "controller WebSocket silent for three keepalives; reconnecting");
}

// Ends the session when the controller has been silent too long: three keepalive periods since
// the last frame it sent (a ping or pong included), or kCloseSearch (a period at most) after the
// writer ended. One timer for the session's life, re-armed only when it fires or the writer ends.
util::Task<void> watch_silence(std::shared_ptr<LinkState> link, std::shared_ptr<Activity> activity,
                               std::chrono::milliseconds keepalive) {
  const Clock::duration silence_limit = keepalive * 3;
  while (!link->done && link->stop == Stop::kNone) {
    const Clock::time_point deadline =
        link->writer_ended
            ? link->writer_ended_at + std::min<Clock::duration>(keepalive, kCloseSearch)
            : activity->at() + silence_limit;
    if (Clock::now() >= deadline) {
      // Logged here, where it is decided: the reader may not be in a read when the halt lands.
      if (link->halt(Stop::kSilent)) log_silence();
      co_return;
    }
    link->timer.expires_at(deadline);
    auto waiting = link->timer.async_wait(kUseTuple);
    co_await std::move(waiting);
  }
}

// The session's reconnect signal, carried to the strand.
util::Task<void> watch_reconnect(std::shared_ptr<core::ReconnectSignal> signal,
                                 std::shared_ptr<LinkState> link, asio::any_io_executor strand) {
  auto waiting = signal->wait();
  co_await std::move(waiting);
  asio::post(strand, [link] { link->halt(Stop::kReconnect); });
}

// Reads until the session ends; the outcome, if any, is left in the slot. Runs on the session's
// strand: one read after the other, no task or timer per frame.
util::Task<void> read_loop(LiveSession& s, std::chrono::milliseconds keepalive,
                           std::filesystem::path identity_dir) {
  auto link = s.link;
  // Silence counts from here: the controller owes nothing while the worker builds its
  // registration, however long that took.
  s.activity->touch();
  asio::co_spawn(s.strand, watch_silence(link, s.activity, keepalive), asio::detached);
  s.reconnect_watch = util::spawn(watch_reconnect(s.context->reconnect, link, s.strand),
                                  "controller reconnect watch");
  beast::flat_buffer buffer;
  asio::steady_timer pause(s.strand);
  for (;;) {
    buffer.clear();
    if (link->stop != Stop::kNone) co_return;
    auto reading = s.ws->async_read(buffer, kUseTuple);
    std::tuple<boost::system::error_code, std::size_t> done = co_await std::move(reading);
    const auto ec = std::get<0>(done);
    // Once the controller's close frame is in, its code is the verdict, whatever ends the read
    // after it: many controllers and proxies drop TCP right after the closing handshake, without
    // a TLS close_notify, so the read reports a truncated stream or a reset instead of "closed".
    if (close_frame_received(*s.ws)) {
      const websocket::close_reason& reason = s.ws->reason();
      end_with_close(s, reason.code, std::string(reason.reason.data(), reason.reason.size()));
      co_return;
    }
    if (link->stop != Stop::kNone) co_return;
    if (ec) co_return;
    s.activity->touch();
    // Once the writer has ended nothing can be answered; the reads that follow only look for the
    // close frame that decides the outcome, even behind other messages.
    if (s.ws->got_text() && !link->writer_ended) {
      MessageTargets targets{s.registry, s.context, &s.commands, &s.outcome, identity_dir};
      auto handling =
          handle_controller_message(beast::buffers_to_string(buffer.data()), std::move(targets));
      co_await std::move(handling);
      if (s.outcome) co_return;
    }
    // One huge message should not pin its buffer for the rest of the session.
    if (buffer.capacity() > kKeptReadBufferBytes) buffer.shrink_to_fit();
    // While the link cannot take what is already queued, reading more commands would only pile
    // up replies in memory: let TCP hold the controller back until the queue has room again (or
    // the writer's own limits end the session).
    while (s.context->outbound.queued() >= s.context->outbound.capacity() &&
           link->stop == Stop::kNone && !link->writer_ended) {
      pause.expires_after(kBacklogPoll);
      auto pausing = pause.async_wait(kUseTuple);
      co_await std::move(pausing);
    }
  }
}

// Writer, then command tasks, then shutdown hooks in registry order, then the modules' gates
// (their start tasks, then their long-running work within the grace), then the controller's
// pressure report: a command must not outlive the module state its shutdown hook releases.
util::Task<void> teardown(LiveSession& s, std::chrono::steady_clock::duration grace) {
  if (s.writer.valid()) {
    s.writer.abort();
    auto joining = s.writer.join();
    co_await std::move(joining);
  }
  if (s.link) {
    s.link->done = true;
    s.link->timer.cancel();
  }
  if (s.ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*s.ws).socket().close(ignored);
  }
  if (s.reconnect_watch.valid()) {
    s.reconnect_watch.abort();
    auto joining = s.reconnect_watch.join();
    co_await std::move(joining);
  }
  auto dropping = s.commands.close(std::chrono::steady_clock::duration::zero());
  co_await std::move(dropping);
  if (s.registry) {
    for (const auto& module : s.registry->modules()) {
      std::exception_ptr failed;
      try {
        auto stopping = module->shutdown();
        co_await std::move(stopping);
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) {
        util::report_panic(std::string(module->name()) + " shutdown",
                           util::describe_exception(failed));
      }
    }
  }
  if (s.host) {
    auto closing = s.host->close_gates(grace);
    co_await std::move(closing);
    s.host->events().detach();
    // Pressure reports of this connection no longer decide; the workload table does until the
    // next controller reports again.
    traffic::clear_controller_report(*traffic::init_traffic_state(*s.host));
  }
}

util::Task<std::expected<SessionOutcome, WorkerError>> run_live_session(SessionParams params) {
  auto endpoint = controller_endpoint_url(params.ws_url);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  std::optional<std::string> pin = spki_pin_of_pem(params.identity.ca_pem);
  if (!pin) co_return std::unexpected(WorkerError::identity_store("persisted CA has no SPKI"));
  ClientIdentity client;
  client.cert_chain_der = read_pem_certificates(params.identity.cert_pem);
  std::optional<std::string> key = read_pem_private_key(params.identity.key_pem);
  if (!key) co_return std::unexpected(WorkerError::identity_store("persisted key not PKCS#8"));
  client.key_pkcs8_der = std::move(*key);
  auto tls = build_controller_tls_config(std::move(*pin), std::move(client));
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  if (!params.worker) {
    auto fallback = std::make_shared<core::WorkerContext>();
    fallback->config = std::make_shared<core::WorkerConfig>();
    params.worker = std::move(fallback);
  }

  LiveSession s;
  s.tls = *tls;
  s.host = params.host;
  if (!s.host && params.worker) s.host = params.worker->modules;
  if (!s.host) s.host = std::make_shared<core::ModuleHost>();
  auto opening =
      open_websocket(*tls, *endpoint, ws_path(params.ws_url), params.connect_timeout, s.activity);
  std::expected<std::shared_ptr<Ws>, WorkerError> opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  s.ws = std::move(*opened);
  s.strand = s.ws->get_executor();
  s.link = std::make_shared<LinkState>(s.strand);
  s.link->ws = s.ws;
  log::info(kSessionLogTarget, "connected (mTLS)", {{"worker_id", params.identity.meta.worker_id}});

  std::exception_ptr failure;
  std::optional<WorkerError> start_error;
  try {
    auto starting = start_session(s, params, *endpoint);
    std::expected<void, WorkerError> started = co_await std::move(starting);
    if (started) {
      std::filesystem::path dir =
          params.identity_dir.empty() ? identity_dir() : params.identity_dir;
      auto reading = read_loop(s, params.keepalive, std::move(dir));
      co_await std::move(reading);
    } else {
      start_error = std::move(started.error());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A stream operation reports an abort as an error value, so the read loop may have returned
  // normally from an aborted session.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (!failure && cancellation.cancelled() != asio::cancellation_type::none) {
    failure = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  }
  // An aborted session still stops what it started, in order; only then does the abort (or a
  // failure) travel on.
  if (failure) co_await asio::this_coro::reset_cancellation_state();
  auto stopping = teardown(s, params.module_grace);
  co_await std::move(stopping);
  if (failure) std::rethrow_exception(failure);
  if (start_error) co_return std::unexpected(std::move(*start_error));
  co_return s.outcome.value_or(SessionOutcome(SessionEnded{}));
}

util::Task<std::expected<SessionOutcome, WorkerError>> run_session_on_strand(SessionParams params) {
  std::optional<std::expected<SessionOutcome, WorkerError>> result;
  std::exception_ptr failure;
  try {
    auto running = run_live_session(std::move(params));
    result.emplace(co_await std::move(running));
  } catch (...) {
    failure = std::current_exception();
  }
  // Everything the session held is gone now. One that ended with a backlog (a controller that
  // stopped reading while commands kept coming) freed a lot at once: hand the free pages back so
  // the process returns to its idle size.
  if (failure) co_await asio::this_coro::reset_cancellation_state();
  auto trimming = util::spawn_blocking([] { ::malloc_trim(0); });
  co_await std::move(trimming);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace

util::Task<std::expected<SessionOutcome, WorkerError>> run_controller_session(
    SessionParams params) {
  // The session's stream, reader, writer and message handling share the strand of a task of the
  // session's own, whatever the caller runs on.
  auto session = util::run_scoped(run_session_on_strand(std::move(params)), "controller session");
  auto result = co_await std::move(session);
  co_return result;
}

}  // namespace velmora::link
