/*
 * Turns gateway failures into JSON answers, counts relays so that a hand-over can drain them, and
 * forwards a request to the engine registered under the port in its path. A relay goes through
 * target parsing, the lookup in the workload table, admission by the drain state, the reading of
 * the whole request body and the send, and ends with a response that streams the engine's body.
 * RelayGuard carries the admission through these steps and then moves into the streamed body, so
 * the counts fall when that body is dropped. Request bodies are held in memory up to the cap,
 * whereas answers are passed on piece by piece.
 */
#include "gateway/relay.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gateway/serve/limits.hpp"
#include "gateway/upstream_client.hpp"
#include "module/host.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/json.hpp"

namespace velmora::gateway {

namespace {

// `code` points at string literals, so a shape can be copied and returned freely without owning
// anything.
struct ErrorShape {
  unsigned status;
  const char* code;
};

ErrorShape shape_of(GatewayError::Kind kind) {
  using Kind = GatewayError::Kind;
  // With no default label, a compiler that checks enum switches can report a newly added kind. The
  // return after the switch covers a value outside the enumerators and answers as "not found".
  switch (kind) {
    case Kind::kMissingOrInvalidDataToken:
      return {401, "unauthorized"};
    case Kind::kNoSuchEngineRoute:
      return {404, "not_found"};
    case Kind::kEngineUnreachable:
      return {502, "bad_gateway"};
    case Kind::kBodyTooLarge:
      return {413, "payload_too_large"};
    case Kind::kPeerServingForbidden:
      return {403, "forbidden"};
    case Kind::kTransferSessionBusy:
      return {429, "too_many_requests"};
    case Kind::kInvalidByteRange:
      return {416, "range_not_satisfiable"};
    case Kind::kRegistryAuthRequired:
      return {401, "unauthorized"};
    case Kind::kMethodNotAllowed:
      return {405, "method_not_allowed"};
    case Kind::kGatewayDraining:
      return {503, "gateway_draining"};
  }
  return {404, "not_found"};
}

std::string message_of(const GatewayError& error) {
  using Kind = GatewayError::Kind;
  switch (error.kind) {
    case Kind::kMissingOrInvalidDataToken:
      return "missing or invalid data token";
    case Kind::kNoSuchEngineRoute:
      return "no such engine route";
    case Kind::kEngineUnreachable:
      // The one message that includes the error's own text, so whatever a caller puts into
      // engine_unreachable reaches the client.
      return "engine unreachable: " + error.text;
    case Kind::kBodyTooLarge:
      // The cap, not the refused body's size: the client learns the limit it has to respect.
      return fmt::format("request body exceeds the {}-byte cap", kRelayBodyCap);
    case Kind::kPeerServingForbidden:
      return "peer file serving is forbidden";
    case Kind::kTransferSessionBusy:
      return "another peer transfer session is active";
    case Kind::kInvalidByteRange:
      return "invalid byte range";
    case Kind::kRegistryAuthRequired:
      return "registry authentication required";
    case Kind::kMethodNotAllowed:
      return "method not allowed";
    case Kind::kGatewayDraining:
      return "gateway generation is draining";
  }
  return "no such engine route";
}

}  // namespace

GatewayResponse gateway_error_response(GatewayError error) {
  const ErrorShape shape = shape_of(error.kind);

  json::OJson inner = json::OJson::object();
  inner["message"] = message_of(error);
  inner["type"] = "gateway_error";
  inner["code"] = shape.code;
  json::OJson document = json::OJson::object();
  document["error"] = std::move(inner);

  GatewayResponse response;
  response.status = shape.status;
  response.headers.push_back({"content-type", "application/json"});
  switch (error.kind) {
    case GatewayError::Kind::kTransferSessionBusy:
      response.headers.push_back({"retry-after", "1"});
      break;
    case GatewayError::Kind::kInvalidByteRange:
      response.headers.push_back({"content-range", fmt::format("bytes */{}", error.file_size)});
      break;
    case GatewayError::Kind::kRegistryAuthRequired:
      response.headers.push_back({"www-authenticate", "Basic realm=\"vlmr\""});
      break;
    default:
      break;
  }
  response.body = json::dump_compact(document);
  return response;
}

// ---- drain state

bool GatewayDrainState::try_enter() {
  // The flag test and the increment share one lock, so begin_drain cannot fall between them. Once
  // it has returned, the count can only go down until end_drain.
  std::lock_guard lock(mu_);
  if (!accepting_) return false;
  ++in_flight_;
  return true;
}

void GatewayDrainState::leave() {
  bool wake = false;
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t before = in_flight_;
    if (before > 0) --in_flight_;
    now = in_flight_;
    // Wakes only during a drain and only when the count is now 0. With two relays in flight, the
    // first to leave sees before = 2 and stays silent, the second sees 1 and wakes the waiters.
    wake = before <= 1 && !accepting_;
  }
  // Set after the count changed: a waiter that read the version before this sees the new version,
  // one that read it after sees the new count.
  if (wake) drained_.set(now);
}

std::uint64_t GatewayDrainState::begin_drain() {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    now = in_flight_;
  }
  // With nothing in flight no later leave() will come to signal the waiters, so the drain signals
  // them itself.
  if (now == 0) drained_.set(0);
  return now;
}

void GatewayDrainState::end_drain() {
  std::lock_guard lock(mu_);
  accepting_ = true;
}

std::uint64_t GatewayDrainState::in_flight() const {
  // Takes the non-recursive mutex itself, so it must not be called by code that already holds mu_.
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool GatewayDrainState::accepting() const {
  std::lock_guard lock(mu_);
  return accepting_;
}

util::Task<void> GatewayDrainState::wait_idle() {
  for (;;) {
    // The version has to be read before the count. If the last relay leaves between the two reads,
    // the count is seen as 0, and if it leaves after them, the version has moved past `seen` and
    // the wait ends. In the reverse order that wake-up could be lost.
    const std::uint64_t seen = drained_.version();
    if (in_flight() == 0) co_return;
    util::Task<std::uint64_t> waiting = drained_.changed(seen);
    co_await std::move(waiting);
  }
}

std::shared_ptr<GatewayDrainState> gateway_drain_state(core::ModuleHost& host) {
  return host.service_or<GatewayDrainState>([] { return std::make_shared<GatewayDrainState>(); });
}

// ---- relay

namespace {

constexpr std::string_view kRelayPrefix = "/engine/";

// The path and query of a request target as received: an origin-form target is that already; an
// absolute-form one loses its scheme and authority ("/" when nothing of the path is left). Any
// other form has no path.
std::string relay_path_and_query(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  if (authority_end == std::string_view::npos) return "/";
  std::string path_and_query;
  if (rest[authority_end] != '/') path_and_query = "/";
  path_and_query.append(rest.substr(authority_end));
  return path_and_query;
}

std::vector<std::string> header_connection_tokens(std::span<const HttpHeader> headers) {
  std::vector<std::string_view> values;
  for (const HttpHeader& h : headers) {
    // Collects the values of repeated headers too, since each may name further headers to drop.
    // The comparison is exact, so it relies on names being in lower case.
    if (h.name == "connection") values.push_back(h.value);
  }
  return connection_tokens(values);
}

template <std::size_t N>
std::vector<HttpHeader> filtered_headers(std::span<const HttpHeader> headers,
                                         const std::array<std::string_view, N>& dropped) {
  const std::vector<std::string> tokens = header_connection_tokens(headers);
  std::vector<HttpHeader> out;
  out.reserve(std::max<std::size_t>(4, headers.size() + 1));
  for (const HttpHeader& h : headers) {
    if (is_hop_by_hop_header(h.name, tokens)) continue;
    if (std::find(dropped.begin(), dropped.end(), h.name) != dropped.end()) continue;
    out.push_back(h);
  }
  return out;
}

// One admitted relay: in flight for the drain from admission on, inference pressure from the
// moment the request is about to be forwarded. Released when the relayed answer's body is dropped
// (or the relay fails first), whichever task does it.
class RelayGuard {
 public:
  // Does not call try_enter itself: the caller must already have been admitted, because the
  // destructor always calls leave().
  explicit RelayGuard(std::shared_ptr<GatewayDrainState> drain) : drain_(std::move(drain)) {}
  // A copy would release the same admission twice and let a drain finish while a relay is still
  // running.
  RelayGuard(const RelayGuard&) = delete;
  RelayGuard& operator=(const RelayGuard&) = delete;
  ~RelayGuard() {
    // traffic_ is set only by count_pressure, so a guard dropped before that point gives back the
    // drain count alone.
    if (traffic_) traffic::end_engine_relay(*traffic_);
    drain_->leave();
  }

  void count_pressure(std::shared_ptr<traffic::TrafficState> traffic) {
    // Begins before storing the pointer: should the begin throw, the destructor will not end a
    // relay that was never counted.
    traffic::begin_engine_relay(*traffic);
    traffic_ = std::move(traffic);
  }

 private:
  std::shared_ptr<GatewayDrainState> drain_;
  std::shared_ptr<traffic::TrafficState> traffic_;
};

// The engine's answer body, passed on as it arrives; the relay counts until this is dropped.
class RelayedBody final : public StreamBody {
 public:
  RelayedBody(std::unique_ptr<StreamBody> engine, std::unique_ptr<RelayGuard> guard)
      : engine_(std::move(engine)), guard_(std::move(guard)) {}

  std::optional<std::uint64_t> length() const override {
    // A missing engine body is treated as an empty one throughout: length 0, at hand at once, and
    // end of stream on the first next().
    if (!engine_) return 0;
    return engine_->length();
  }

  bool at_hand() const override { return !engine_ || engine_->at_hand(); }

  util::Task<std::expected<std::optional<std::string_view>, std::string>> next() override {
    if (!engine_) co_return std::optional<std::string_view>();
    util::Task<std::expected<std::optional<std::string_view>, std::string>> reading =
        engine_->next();
    co_return co_await std::move(reading);
  }

 private:
  std::unique_ptr<StreamBody> engine_;
  std::unique_ptr<RelayGuard> guard_;
};

// The whole request body, at most kRelayBodyCap bytes; a declared length above the cap is refused
// before anything is read.
util::Task<std::expected<std::string, GatewayError>> read_relay_body(
    std::shared_ptr<RequestBody> body) {
  std::string collected;
  if (!body) co_return collected;
  if (const std::optional<std::uint64_t> declared = body->declared_length(); declared) {
    // Checked before the reserve, so a huge declared length cannot cause a huge allocation.
    if (*declared > kRelayBodyCap) co_return std::unexpected(GatewayError::body_too_large());
    collected.reserve(static_cast<std::size_t>(*declared));
  }
  for (;;) {
    util::Task<std::expected<std::optional<std::string_view>, std::string>> reading = body->next();
    std::expected<std::optional<std::string_view>, std::string> piece = co_await std::move(reading);
    if (!piece) {
      // A failure on the caller's side also takes the 502 kind; the "read request body: " prefix
      // tells it apart from a failure of the engine.
      co_return std::unexpected(
          GatewayError::engine_unreachable("read request body: " + piece.error()));
    }
    if (!*piece) co_return collected;
    // Catches bodies with no declared length or more data than declared. `collected` never exceeds
    // the cap, so the unsigned subtraction cannot wrap: with 67108860 bytes held, a piece of 4
    // fits and a piece of 5 is refused.
    if ((*piece)->size() > kRelayBodyCap - collected.size()) {
      co_return std::unexpected(GatewayError::body_too_large());
    }
    collected.append(**piece);
  }
}

}  // namespace

std::optional<RelayTarget> parse_relay_target(std::string_view target) {
  if (!target.starts_with(kRelayPrefix)) return std::nullopt;
  const std::string_view rest = target.substr(kRelayPrefix.size());
  const std::size_t slash = rest.find('/');
  // Refuses "/engine/8000", which has no slash after the port, and "/engine//x", whose port is
  // empty.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : rest.substr(0, slash)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so `port` is at most 65535 before the next multiplication and
    // cannot overflow however long the digits run. "/engine/08000/v1" gives port 8000 and path
    // "/v1".
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return RelayTarget{static_cast<std::uint16_t>(port), std::string(rest.substr(slash))};
}

std::vector<HttpHeader> relayed_request_headers(std::span<const HttpHeader> headers) {
  // "host" names the gateway while the engine's host travels in upstream.host, and "expect" has no
  // use once the body has been read in full before forwarding.
  static constexpr std::array<std::string_view, 5> kDropped = {
      "host", "authorization", "content-length", "accept-encoding", "expect"};
  return filtered_headers(headers, kDropped);
}

std::vector<HttpHeader> relayed_response_headers(std::span<const HttpHeader> headers) {
  // The engine's length is not lost: RelayedBody::length() reports it from the body itself.
  static constexpr std::array<std::string_view, 1> kDropped = {"content-length"};
  return filtered_headers(headers, kDropped);
}

util::Task<std::expected<GatewayResponse, GatewayError>> relay_to_engine(GatewayRequest request,
                                                                         RelayContext context) {
  std::optional<RelayTarget> target = parse_relay_target(relay_path_and_query(request.target));
  if (!target) co_return std::unexpected(GatewayError::no_such_engine_route());

  // The host is copied out so that the locked view ends with its block, before the first co_await;
  // the lock must not be held across a suspension. Without a traffic state no port is known, which
  // ends in the same refusal.
  std::optional<std::string> engine_host;
  if (context.traffic) {
    const traffic::WorkloadTableView view = traffic::lock_traffic_state(*context.traffic);
    if (auto it = view.table().find(target->port); it != view.table().end()) {
      engine_host = it->second.engine_host;
    }
  }
  if (!engine_host) co_return std::unexpected(GatewayError::no_such_engine_route());

  // Comes after the lookup, so an unknown port gets 404 even during a drain, and nothing that
  // could return early stands between admission and the guard.
  if (!context.drain || !context.drain->try_enter()) {
    co_return std::unexpected(GatewayError::gateway_draining());
  }
  // From here on each early co_return drops the guard, which undoes the admission.
  auto guard = std::make_unique<RelayGuard>(context.drain);

  UpstreamRequest upstream;
  upstream.method = request.method;
  upstream.headers = relayed_request_headers(request.headers);
  upstream.host = std::move(*engine_host);
  upstream.port = target->port;
  upstream.target = std::move(target->path);

  // context.traffic cannot be null here, since a host was found through it. Counting starts before
  // the body is read, so a slow upload already counts as pressure.
  guard->count_pressure(context.traffic);

  util::Task<std::expected<std::string, GatewayError>> reading =
      read_relay_body(std::move(request.body));
  std::expected<std::string, GatewayError> body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  upstream.body = std::move(*body);

  if (!context.client)
    co_return std::unexpected(GatewayError::engine_unreachable("no HTTP client"));
  util::Task<std::expected<UpstreamResponse, std::string>> sending =
      context.client->send(std::move(upstream));
  std::expected<UpstreamResponse, std::string> answer = co_await std::move(sending);
  if (!answer)
    co_return std::unexpected(GatewayError::engine_unreachable(std::move(answer.error())));

  GatewayResponse response;
  // The engine's own error statuses pass through unchanged; a GatewayError arises only when no
  // answer was obtained.
  response.status = answer->status;
  response.headers = relayed_response_headers(answer->headers);
  // The guard moves into the body, so the relay stays counted after this coroutine ends, until the
  // response's stream is destroyed.
  response.stream = std::make_unique<RelayedBody>(std::move(answer->body), std::move(guard));
  co_return response;
}

}  // namespace velmora::gateway
