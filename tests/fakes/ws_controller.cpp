/*
 * Plays the server end of the worker's WebSocket. In listener mode an accept loop starts a
 * coroutine per TCP connection, which does TLS and the HTTP upgrade and hands the stream to
 * serve(); the other mode enters at serve() directly. There a connection gets its number and
 * script, then a reader that records frames and a writer that drains an outbox run side by side
 * until one returns. The test thread does not touch the stream: it queues items, reads shared
 * state under State::mu and waits on State::changed, which the coroutines notify after changing
 * what they record.
 */
#include "fakes/ws_controller.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "fakes/pki.hpp"
#include "tls.hpp"

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kControllerUseTuple = asio::as_tuple(asio::use_awaitable);

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Empty when the peer gave no certificate or it cannot be encoded. The get0 call only lends the
// certificate, so it is not freed here; i2d_X509 allocates the DER buffer because der starts as
// null, so that one is.
std::optional<std::string> peer_pin(SSL* ssl_handle) {
  X509* peer = SSL_get0_peer_certificate(ssl_handle);
  if (peer == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509(peer, &der);
  if (len <= 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return link::spki_pin_of_der(bytes);
}

}  // namespace

json ws_envelope(std::string_view type, json payload, std::optional<std::string> request_id) {
  json message = json::object();
  message["type"] = std::string(type);
  if (request_id) message["requestId"] = *request_id;
  message["payload"] = std::move(payload);
  message["timestamp"] = now_ms();
  return message;
}

json register_ack(json payload) {
  return ws_envelope("controller:register_ack", std::move(payload));
}

// The type goes into the payload as well as the envelope, so payload has to be an object or null;
// on another kind of value the keyed access throws.
json register_rejected(json payload) {
  payload["type"] = "controller:register_rejected";
  return ws_envelope("controller:register_rejected", std::move(payload));
}

struct WsController::Connection {
  explicit Connection(asio::any_io_executor executor) : wake(executor), resume(executor) {}

  // For a text frame only text counts; for a close, text is the reason, and code and end apply
  // too.
  struct Outgoing {
    bool close = false;
    std::string text;
    std::uint16_t code = 0;
    WsCloseEnd end = WsCloseEnd::kCloseNotify;
  };

  // serve() fills in script, index and pin before it starts the reader and writer. They do not
  // change after that, so the coroutines may read them without the lock.
  WsConnectionScript script;
  std::size_t index = 0;
  std::optional<std::string> pin;
  // Guarded by State::mu.
  std::vector<json> frames;
  std::deque<Outgoing> outbox;
  bool reading = true;
  bool ended = false;
  std::optional<std::uint16_t> close_received;
  std::size_t pings = 0;
  // Touched on the executor only.
  asio::steady_timer wake;
  asio::steady_timer resume;
};

struct WsController::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<WsConnectionScript> scripts;
  std::size_t next_script = 0;
  std::vector<std::shared_ptr<Connection>> connections;
  std::string chain_pem;
  std::string key_pem;
  FrameObserver on_frame;
  std::atomic<std::uint64_t> next_request{1};

  // Takes and releases mu itself. The mutex is not recursive, so callers fetch the connection
  // first and lock afterwards; the shared_ptr keeps it alive in between.
  std::shared_ptr<Connection> at(std::size_t index) const {
    std::lock_guard lock(mu);
    if (index >= connections.size()) throw std::out_of_range("no such WebSocket connection");
    return connections[index];
  }

  // The item is in the outbox before the cancel is posted. The cancel goes through the executor
  // because a timer must not be touched from two threads at once, and the captured conn keeps the
  // timer alive until the handler has run.
  void push(std::size_t index, Connection::Outgoing item) {
    auto conn = at(index);
    {
      std::lock_guard lock(mu);
      conn->outbox.push_back(std::move(item));
    }
    asio::post(executor, [conn] { conn->wake.cancel(); });
  }

  // The predicate runs with mu held, so it must read State directly and not call a public method
  // that locks. A condition that already holds returns true even with a zero limit.
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, pred);
  }
};

namespace {

using Ws = websocket::stream<WsController::TlsStream&>;

// The closing handshake with `reason`, then the transport's end as `end` says. A quiet TLS
// shutdown sends no close_notify, so the TCP shutdown that follows it is all the worker sees.
asio::awaitable<boost::system::error_code> close_with(Ws& ws, websocket::close_reason reason,
                                                      WsCloseEnd end) {
  // Has to be set before async_close, which also shuts down the TLS layer once the close frames
  // are exchanged.
  if (end == WsCloseEnd::kDropTcp) SSL_set_quiet_shutdown(ws.next_layer().native_handle(), 1);
  auto [ec] = co_await ws.async_close(reason, kControllerUseTuple);
  co_return ec;
}

asio::awaitable<void> read_frames(Ws& ws, std::shared_ptr<WsController::Connection> conn,
                                  std::shared_ptr<WsController::State> state) {
  for (;;) {
    bool reading;
    {
      std::lock_guard lock(state->mu);
      reading = conn->reading;
    }
    // Checked between reads only, so a read under way still delivers its frame. The timer is set
    // to the far end of the clock: a paused reader stays parked until the writer returns and
    // serve() cancels this loop.
    if (!reading) {
      conn->resume.expires_at(Clock::time_point::max());
      auto [ec] = co_await conn->resume.async_wait(kControllerUseTuple);
      (void)ec;
      continue;
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kControllerUseTuple);
    (void)n;
    // The worker's close frame counts once it is in, even when the answer to it cannot go out
    // (a large frame of ours still blocks the stream) and the read ends with that write's error.
    if (ec && ws.reason().code != websocket::close_code::none) {
      {
        std::lock_guard lock(state->mu);
        conn->close_received = static_cast<std::uint16_t>(ws.reason().code);
      }
      state->changed.notify_all();
    }
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded()) frame = text;
    // Worked out before the frame is moved into the list. The is_object test comes first because
    // value() throws on anything but an object.
    const bool is_register = frame.is_object() && frame.value("type", "") == "worker:register";
    WsController::FrameObserver observer;
    // Only this loop appends to the list, so the recorded frame stays put for the observer.
    const json* recorded = nullptr;
    {
      std::lock_guard lock(state->mu);
      recorded = &conn->frames.emplace_back(std::move(frame));
      if (is_register && conn->script.on_register) {
        // Queued ahead of a scripted close, so the answer goes out first. This runs on the
        // executor and may cancel the timer directly; a writer busy with a write finds the item
        // when it next looks at the outbox. A repeated registration is answered again.
        conn->outbox.push_back({false, conn->script.on_register->dump(), 0});
        conn->wake.cancel();
      }
      if (is_register && conn->script.close_after_register) {
        const auto& [code, reason] = *conn->script.close_after_register;
        conn->outbox.push_back({true, reason, code, conn->script.close_end});
        conn->wake.cancel();
      }
      // Copied under the lock but called after its release, so the observer can use the
      // controller's locking methods.
      observer = state->on_frame;
    }
    state->changed.notify_all();
    if (observer) observer(conn->index, *recorded);
  }
}

asio::awaitable<void> write_frames(Ws& ws, std::shared_ptr<WsController::Connection> conn,
                                   std::shared_ptr<WsController::State> state) {
  for (;;) {
    std::optional<WsController::Connection::Outgoing> item;
    {
      std::lock_guard lock(state->mu);
      if (!conn->outbox.empty()) {
        item = std::move(conn->outbox.front());
        conn->outbox.pop_front();
      }
    }
    // No wake-up is lost: the coroutine does not give the executor back between the look at the
    // outbox and the wait, so a cancel posted by push() meets a wait that has begun, and the loop
    // looks again. The aborted wait is the normal signal, not a failure.
    if (!item) {
      conn->wake.expires_at(Clock::time_point::max());
      auto [ec] = co_await conn->wake.async_wait(kControllerUseTuple);
      (void)ec;
      continue;
    }
    // A close is the last item written; anything queued behind it stays in the outbox.
    if (item->close) {
      websocket::close_reason reason(item->code);
      reason.reason = item->text;
      (void)co_await close_with(ws, std::move(reason), item->end);
      // The reader sees the worker's answer to the close and ends the connection.
      asio::steady_timer forever(conn->wake.get_executor(), Clock::time_point::max());
      auto waited = co_await forever.async_wait(kControllerUseTuple);
      (void)waited;
      co_return;
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(item->text), kControllerUseTuple);
    (void)n;
    if (ec) co_return;
  }
}

ssl::context server_context(const std::string& chain_pem, const std::string& key_pem) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain(asio::buffer(chain_pem));
  ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem);
  // mTLS: a client certificate is required; whom it names is the test's business.
  SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  return ctx;
}

// Failures before the upgrade end this coroutine quietly: such a connection gets no number and
// uses up no script.
asio::awaitable<void> serve_socket(tcp::socket socket, WsController* controller,
                                   std::shared_ptr<WsController::State> state) {
  std::string chain;
  std::string key;
  {
    // Copied for each connection, so set_server_certificate affects sockets served later and
    // leaves open ones alone.
    std::lock_guard lock(state->mu);
    chain = state->chain_pem;
    key = state->key_pem;
  }
  ssl::context ctx = server_context(chain, key);
  WsController::TlsStream stream(std::move(socket), ctx);
  // One limit of 30 seconds covers both the handshake and the request. It is lifted before the
  // WebSocket starts, because a session may last longer than that.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [hs_ec] = co_await stream.async_handshake(ssl::stream_base::server, kControllerUseTuple);
  if (hs_ec) co_return;
  beast::flat_buffer buffer;
  WsController::HttpRequest request;
  auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kControllerUseTuple);
  (void)n;
  if (read_ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  // The target has to match to the last character: "/ws/worker?x=1" gets the 404 as well.
  if (!websocket::is_upgrade(request) || request.target() != "/ws/worker") {
    http::response<http::string_body> answer{http::status::not_found, 11};
    answer.body() = "not found";
    answer.prepare_payload();
    co_await http::async_write(stream, answer, kControllerUseTuple);
    co_return;
  }
  std::optional<std::string> pin = peer_pin(stream.native_handle());
  co_await controller->serve(stream, std::move(request), std::move(pin));
}

// Each socket is served in a coroutine of its own, so a client stuck in its handshake does not
// hold up the next. The plain controller pointer stays valid because the destructor joins the
// thread that runs this loop.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, WsController* controller,
                                  std::shared_ptr<WsController::State> state) {
  for (;;) {
    std::tuple<boost::system::error_code, tcp::socket> accepted =
        co_await acceptor->async_accept(kControllerUseTuple);
    if (std::get<0>(accepted)) co_return;
    asio::co_spawn(acceptor->get_executor(),
                   serve_socket(std::move(std::get<1>(accepted)), controller, state),
                   asio::detached);
  }
}

}  // namespace

// The listener starts last, because its thread reads the certificate and scripts set here. Chain
// and key fall back separately, so a chain of the test's own needs its key with it.
WsController::WsController(Options options) : io_(std::make_unique<asio::io_context>(1)) {
  state_ = std::make_shared<State>(io_->get_executor());
  const TestPki& pki = TestPki::shared();
  state_->chain_pem = options.chain_pem.empty() ? pki.chain_pem(pki.leaf) : options.chain_pem;
  state_->key_pem = options.key_pem.empty() ? pki.leaf.key_pem : options.key_pem;
  state_->scripts = std::move(options.scripts);
  start_listener();
}

// io_ stays null in this mode, which the destructor takes as the sign that there is no thread or
// context of its own to stop.
WsController::WsController(asio::any_io_executor executor, std::vector<WsConnectionScript> scripts)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->scripts = std::move(scripts);
}

// Port 0 lets the system choose, and the number is read back after bind. The socket is listening
// before the constructor returns, so a client can connect at once. The accept loop is spawned
// ahead of the thread because run() returns immediately when it has no work.
void WsController::start_listener() {
  auto acceptor = std::make_shared<tcp::acceptor>(*io_);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  port_ = acceptor->local_endpoint().port();
  asio::co_spawn(*io_, accept_loop(acceptor, this, state_), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

WsController::~WsController() {
  if (!io_) return;
  // Pending handlers are dropped, not run, so suspended coroutines stay suspended until the
  // context is destroyed. After the join the I/O thread can no longer touch them.
  io_->stop();
  if (thread_.joinable()) thread_.join();
  // The connections' timers belong to the I/O context, so the state's references to them go
  // first; destroying the context then destroys the coroutine frames that hold the rest.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(state_->mu);
    connections.swap(state_->connections);
  }
  connections.clear();
  io_.reset();
}

std::string WsController::url() const { return fmt::format("wss://127.0.0.1:{}/ws/worker", port_); }

void WsController::set_server_certificate(std::string chain_pem, std::string key_pem) {
  std::lock_guard lock(state_->mu);
  state_->chain_pem = std::move(chain_pem);
  state_->key_pem = std::move(key_pem);
}

void WsController::set_scripts(std::vector<WsConnectionScript> scripts) {
  std::lock_guard lock(state_->mu);
  state_->scripts = std::move(scripts);
  state_->next_script = 0;
}

void WsController::set_frame_observer(FrameObserver observer) {
  std::lock_guard lock(state_->mu);
  state_->on_frame = std::move(observer);
}

asio::awaitable<void> WsController::serve(TlsStream& stream, HttpRequest request,
                                          std::optional<std::string> client_pin) {
  auto state = state_;
  auto conn = std::make_shared<Connection>(state->executor);
  conn->pin = std::move(client_pin);
  {
    std::lock_guard lock(state->mu);
    if (!state->scripts.empty()) {
      // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and 1. With an empty list the
      // default script stays, which acknowledges the registration.
      conn->script = state->scripts[std::min(state->next_script, state->scripts.size() - 1)];
      ++state->next_script;
    }
    conn->reading = !conn->script.silent;
    // Number and list entry are set under one lock, so they agree. The connection counts from
    // here, before the WebSocket handshake; what a test sends this early waits in the outbox.
    conn->index = state->connections.size();
    state->connections.push_back(conn);
  }
  state->changed.notify_all();

  Ws ws(stream);
  // Beast calls this from within a read, so a connection that is not reading counts no pings.
  ws.control_callback([state, conn](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    {
      std::lock_guard lock(state->mu);
      ++conn->pings;
    }
    state->changed.notify_all();
  });
  auto [accept_ec] = co_await ws.async_accept(request, kControllerUseTuple);
  if (!accept_ec) {
    // The two loops do not run on this path, so it records no frames and no close code.
    if (conn->script.close_at_once) {
      websocket::close_reason reason(conn->script.close_at_once->first);
      reason.reason = conn->script.close_at_once->second;
      const boost::system::error_code close_ec =
          co_await close_with(ws, std::move(reason), conn->script.close_end);
      if (!close_ec) {
        // Wait for the worker's answer to the close.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, kControllerUseTuple);
        (void)ec;
        (void)n;
      }
    } else {
      using namespace asio::experimental::awaitable_operators;
      // Finishes once either loop has returned and the other is cancelled, so both are done with
      // ws before the connection is marked as ended.
      co_await (read_frames(ws, conn, state) || write_frames(ws, conn, state));
    }
  }
  {
    std::lock_guard lock(state->mu);
    conn->ended = true;
  }
  state->changed.notify_all();
}

std::size_t WsController::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

bool WsController::wait_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->connections.size() >= count; });
}

std::vector<json> WsController::frames(std::size_t connection) const {
  auto conn = state_->at(connection);
  std::lock_guard lock(state_->mu);
  return conn->frames;
}

// Looks through the list from the first frame each time, so a frame that arrived before the call
// counts, and the same call made twice returns the same frame. A connection yet to arrive is
// waited for. match runs with mu held and must not call the controller's locking methods.
std::optional<json> WsController::wait_frame(std::size_t connection,
                                             std::function<bool(const json&)> match,
                                             std::chrono::milliseconds limit) const {
  std::optional<json> found;
  state_->wait(limit, [&] {
    if (state_->connections.size() <= connection) return false;
    for (const auto& frame : state_->connections[connection]->frames) {
      if (match(frame)) {
        found = frame;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<json> WsController::wait_type(std::size_t connection, std::string_view type,
                                            std::chrono::milliseconds limit) const {
  const std::string wanted(type);
  return wait_frame(
      connection,
      [&](const json& frame) { return frame.is_object() && frame.value("type", "") == wanted; },
      limit);
}

void WsController::send(std::size_t connection, const json& message) {
  send_text(connection, message.dump());
}

void WsController::send_text(std::size_t connection, std::string text) {
  state_->push(connection, {false, std::move(text), 0});
}

std::string WsController::send_command(std::size_t connection, std::string_view type,
                                       json payload) {
  std::string id = fmt::format("req-{}", state_->next_request.fetch_add(1));
  send(connection, ws_envelope(type, std::move(payload), id));
  return id;
}

// The id is looked for inside the payload, not beside the type, where a command carries it.
std::optional<json> WsController::wait_reply(std::size_t connection, const std::string& request_id,
                                             std::chrono::milliseconds limit) const {
  auto reply = wait_frame(
      connection,
      [&](const json& frame) {
        return frame.is_object() && frame.value("type", "") == "worker:command_response" &&
               frame.contains("payload") && frame["payload"].is_object() &&
               frame["payload"].value("requestId", "") == request_id;
      },
      limit);
  if (!reply) return std::nullopt;
  return (*reply)["payload"];
}

// Takes its place behind messages already queued and returns before anything is sent; wait_ended
// tells when the connection is over.
void WsController::close(std::size_t connection, std::uint16_t code, std::string reason,
                         WsCloseEnd end) {
  state_->push(connection, {true, std::move(reason), code, end});
}

void WsController::stop_reading(std::size_t connection) {
  auto conn = state_->at(connection);
  std::lock_guard lock(state_->mu);
  conn->reading = false;
}

bool WsController::ended(std::size_t connection) const {
  auto conn = state_->at(connection);
  std::lock_guard lock(state_->mu);
  return conn->ended;
}

std::optional<std::uint16_t> WsController::close_code_received(std::size_t connection) const {
  auto conn = state_->at(connection);
  std::lock_guard lock(state_->mu);
  return conn->close_received;
}

bool WsController::wait_pings(std::size_t connection, std::size_t count,
                              std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    return state_->connections.size() > connection &&
           state_->connections[connection]->pings >= count;
  });
}

bool WsController::wait_ended(std::size_t connection, std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    return state_->connections.size() > connection && state_->connections[connection]->ended;
  });
}

std::optional<std::string> WsController::client_pin(std::size_t connection) const {
  auto conn = state_->at(connection);
  std::lock_guard lock(state_->mu);
  return conn->pin;
}

}  // namespace velmora::testing
