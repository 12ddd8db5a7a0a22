/*
 * Gets this worker a certificate identity from a controller over pinned HTTPS and stores it on
 * disk. Token enrollment and LAN enrollment follow the same path: make_credentials yields the
 * installation id and key pair, controller_https_json carries the CSR out and the answer back, the
 * answer's CA is checked against a pin known beforehand, and persist writes the result. LAN
 * enrollment can also be told to wait, and then polls a claim address until the controller
 * decides. The pin checks must stay ahead of persist, since what it stores is the CA and
 * certificate answer they approve. Failures travel as WorkerError values, with transport errors
 * sorted by classify_https_error.
 */
#include "enroll.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "util/net.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;
using core::WorkerError;

constexpr std::string_view kEnrollLogTarget = "gpu_velmora_worker::enroll";
// Makes an awaited operation return its error code inside a tuple instead of throwing, so that
// each step below can hand the code to classify_https_error.
constexpr auto kEnrollUseTuple = asio::as_tuple(asio::use_awaitable);

// Values start at 1 because an std::error_code of value 0 tests as "no error" in any category.
enum class LinkErrc { kResponseTooLarge = 1, kLookupFailed = 2 };

// Errors of the HTTPS exchange that have no operating-system code but still count as Io, so that
// their display text is exactly the protocol's.
class LinkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora.link"; }
  std::string message(int value) const override {
    switch (static_cast<LinkErrc>(value)) {
      case LinkErrc::kResponseTooLarge:
        return "enrollment HTTPS response exceeds 1 MiB";
      case LinkErrc::kLookupFailed:
        return "failed to lookup address information";
    }
    return "unknown error";
  }
};

// Error categories are compared by address, so all codes must refer to this one instance. The
// function-local static is created on first use, and C++ makes that initialization thread-safe.
const std::error_category& link_category() {
  static const LinkCategory kCategory;
  return kCategory;
}

// Used both for limits hit inside the HTTP parser and for the explicit size checks in
// controller_https_json, so an oversized answer gives the same error whichever check caught it.
// Unlike timed_out, it carries no step.
WorkerError too_large() {
  return WorkerError::io(util::IoError{
      std::error_code(static_cast<int>(LinkErrc::kResponseTooLarge), link_category()), {}});
}

WorkerError timed_out(std::string step) {
  return WorkerError::io(
      util::IoError{std::make_error_code(std::errc::timed_out), std::move(step)});
}

// Which WorkerError a failed transport step becomes: time-outs and oversized answers are Io,
// TLS failures Tls (carrying the pin verifier's reason), operating-system failures Io of their
// kind, and everything else (a malformed or cut-off answer) WebSocket.
WorkerError classify_https_error(const boost::system::error_code& ec, const ssl_st* ssl,
                                 const std::string& step) {
  // Must come before the category tests. The first code is what the stream's own deadline reports,
  // and it would otherwise fall through to the WebSocket case at the end; the second is the
  // operating system's time-out. Both end up as the same std::errc::timed_out.
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return timed_out(step);
  if (ec == http::error::body_limit || ec == http::error::header_limit ||
      ec == http::error::buffer_overflow) {
    return too_large();
  }
  // The second category covers a peer that drops the connection without a proper TLS close.
  // Resolve and connect pass a null `ssl`, as they run before the TLS handshake.
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return WorkerError::tls(fmt::format("{}: {}", step, tls_error_text(ssl, std::error_code(ec))));
  }
  // The number is kept and rebuilt under the matching std category, so that callers can compare
  // the code with std::errc conditions such as connection_refused.
  if (ec.category() == boost::system::system_category()) {
    return WorkerError::io(
        util::IoError{std::error_code(ec.value(), std::system_category()), step});
  }
  if (ec.category() == boost::system::generic_category()) {
    return WorkerError::io(
        util::IoError{std::error_code(ec.value(), std::generic_category()), step});
  }
  // Resolver codes are not errno values, so their number would mislead under a system category.
  // They collapse into kLookupFailed, and the resolver's own message is kept in the step text.
  if (ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category()) {
    return WorkerError::io(
        util::IoError{std::error_code(static_cast<int>(LinkErrc::kLookupFailed), link_category()),
                      fmt::format("{}: {}", step, ec.message())});
  }
  // Reached by HTTP parser errors such as a bad version or a partial message, and by a plain end
  // of file.
  return WorkerError::websocket(fmt::format("{}: {}", step, ec.message()));
}

// Comparing with max - b avoids the overflow that testing a + b would cause. With a = max - 1 and
// b = 4, a exceeds max - 4 and the result is max, which the size limit then refuses; a wrapped sum
// of 2 would have passed it.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

// The answer's head as the protocol estimates it: 17 bytes of status line framing, the reason
// phrase, and every header's name and value plus 4.
std::size_t head_size(const http::response_header<>& head) {
  // For "200 OK" with the single header "Content-Length: 12" the result is 17 + 2 for the status
  // line, then 14 + 2 + 4 for the header, 39 in all.
  std::size_t reason = head.reason().size();
  if (reason == 0) {
    std::string_view standard = http::obsolete_reason(head.result());
    // An answer may leave its reason phrase empty; the standard phrase for the status is then
    // counted instead. Beast returns the literal "<unknown-status>" for codes it does not know,
    // and that placeholder must not be counted as text.
    reason = standard == "<unknown-status>" ? 0 : standard.size();
  }
  std::size_t size = 17 + reason;
  for (const auto& field : head) {
    size = saturating_add(size, field.name_string().size());
    size = saturating_add(size, field.value().size());
    size = saturating_add(size, 4);
  }
  return size;
}

// The padding character '=' is refused. Empty text would be accepted, so callers must check the
// length first, as parse_enrollment_token does.
bool is_base64url(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

WorkerError unparsable(std::string_view what, const json::BindError& error, std::string_view body) {
  return WorkerError::identity_store(
      fmt::format("{}: {} — body={}", what, error.to_string(), body));
}

// csr_pem is sent to the controller, while key_pem stays on this machine and goes to persist
// alone. The two belong together: a certificate issued for this CSR is of use only with this key.
struct Credentials {
  std::string installation_id;
  KeyPairPem keys;
};

// The installation id and a fresh key pair; both block (file system, RSA generation).
util::Task<std::expected<Credentials, WorkerError>> make_credentials(
    std::filesystem::path machine_id_file) {
  // The id is loaded first, so a failure there returns before any time is spent on RSA generation.
  // The path is moved into the job, which therefore does not depend on this coroutine's frame.
  auto load_id = [path = std::move(machine_id_file)] { return load_installation_id(path); };
  auto loading = util::spawn_blocking(std::move(load_id));
  std::expected<std::string, WorkerError> id = co_await std::move(loading);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto generating = util::spawn_blocking([] { return generate_key_pair(); });
  std::expected<KeyPairPem, WorkerError> keys = co_await std::move(generating);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return Credentials{std::move(*id), std::move(*keys)};
}

// The job owns its inputs: an aborted enrollment must not leave it reading a dead frame.
util::Task<std::expected<void, WorkerError>> persist(std::filesystem::path dir, std::string host,
                                                     std::uint16_t port, EnrollResponse response,
                                                     std::string key_pem) {
  auto job = [dir = std::move(dir), host = std::move(host), port, response = std::move(response),
              key_pem = std::move(key_pem)] {
    return persist_identity(dir, host, port, response, key_pem);
  };
  auto persisting = util::spawn_blocking(std::move(job));
  std::expected<void, WorkerError> done = co_await std::move(persisting);
  co_return done;
}

// One exchange with the discovered controller (LAN enrollment and its claims).
util::Task<std::expected<HttpsReply, WorkerError>> post_json(TlsConfig config,
                                                             DiscoveredController controller,
                                                             std::string path, std::string body,
                                                             HttpsLimits limits) {
  // `controller` is this coroutine's own copy, so moving its host out leaves the caller's intact
  // for the next claim. Moving one member while reading mtls_port in the same call is fine,
  // because they are separate members.
  auto exchange =
      controller_https_json(std::move(config), std::move(controller.host), controller.mtls_port,
                            std::move(path), std::move(body), limits);
  std::expected<HttpsReply, WorkerError> reply = co_await std::move(exchange);
  co_return reply;
}

// A 200/201 answer of LAN enrollment or a claim: checked against the discovery pin, then
// persisted with the discovered host and port.
util::Task<std::expected<void, WorkerError>> accept_lan_answer(std::string body,
                                                               DiscoveredController controller,
                                                               std::string key_pem,
                                                               std::filesystem::path dir) {
  // A mismatch returns here, before anything is handed to persist. The key is the one whose CSR
  // went out with the first enrollment request, also when the answer comes from a later claim.
  auto response = check_ca_against_pin(body, controller.spki_pin);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto persisting = persist(std::move(dir), std::move(controller.host), controller.mtls_port,
                            std::move(*response), std::move(key_pem));
  std::expected<void, WorkerError> done = co_await std::move(persisting);
  co_return done;
}

}  // namespace

// After the prefix a token has 87 characters: 43 of secret, one '_' and 43 of pin. The parts are
// returned as copies, so the result does not depend on the lifetime of `token`.
std::expected<EnrollmentToken, WorkerError> parse_enrollment_token(std::string_view token) {
  if (!token.starts_with(kEnrollTokenPrefix)) {
    return std::unexpected(WorkerError::token_malformed("missing vl_enroll_ prefix"));
  }
  std::string_view rest = token.substr(kEnrollTokenPrefix.size());
  // Must precede the indexing below: it makes rest[43] valid and gives both parts exactly 43
  // characters (43 + 1 + 43 = 87).
  if (rest.size() != 87) return std::unexpected(WorkerError::token_malformed("wrong length"));
  // The separator is found by position and not by searching, because '_' is itself a base64url
  // character and may occur inside the secret or the pin.
  if (rest[43] != '_') return std::unexpected(WorkerError::token_malformed("missing separator"));
  std::string_view secret = rest.substr(0, 43);
  std::string_view pin = rest.substr(44);
  if (!is_base64url(secret) || !is_base64url(pin)) {
    return std::unexpected(WorkerError::token_malformed("non-base64url content"));
  }
  return EnrollmentToken{std::string(secret), std::string(pin)};
}

// Opens a new connection for one POST and reads one answer: resolve, connect, TLS handshake, send,
// read the head, read the body. Any HTTP status counts as a completed exchange; judging it is left
// to the callers. An error means that no full answer within the limits was obtained.
util::Task<std::expected<HttpsReply, WorkerError>> controller_https_json(
    TlsConfig config, std::string host, std::uint16_t port, std::string path, std::string body,
    HttpsLimits limits) {
  using ErrorOnly = std::tuple<boost::system::error_code>;
  using ErrorAndSize = std::tuple<boost::system::error_code, std::size_t>;
  // Deadlines are absolute points in time, so the steps share one budget instead of each getting a
  // fresh one. The min keeps set-up within the overall limit: with connect at 10 s and overall at
  // 5 s, both deadlines fall at 5 s.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limits.overall;
  const auto setup_deadline = std::min(deadline, start + limits.connect);
  const std::string where = fmt::format("POST https://{}:{}{}", host, port, path);

  auto resolving = util::resolve_with_deadline(host, port, setup_deadline);
  util::Resolved resolved = co_await std::move(resolving);
  if (resolved.timed_out) co_return std::unexpected(timed_out(where + ": resolve " + host));
  if (resolved.error) {
    co_return std::unexpected(
        classify_https_error(resolved.error, nullptr, where + ": resolve " + host));
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // `config` is a parameter of this coroutine and so outlives `stream`, which uses its context.
  beast::ssl_stream<beast::tcp_stream> stream(executor, config->context());
  auto& transport = beast::get_lowest_layer(stream);
  // The timer sits in the lowest layer, so it also covers the TLS operations above it. One
  // deadline spans the connection attempts to all resolved endpoints and the handshake after them.
  transport.expires_at(setup_deadline);
  std::tuple<boost::system::error_code, tcp::endpoint> connected =
      co_await transport.async_connect(resolved.endpoints, kEnrollUseTuple);
  if (const auto ec = std::get<0>(connected); ec) {
    co_return std::unexpected(classify_https_error(ec, nullptr, where + ": connect"));
  }
  // Has to happen before the handshake, whose first message carries the server name.
  set_server_name(stream.native_handle(), host);
  ErrorOnly handshake = co_await stream.async_handshake(asio::ssl::stream_base::client, kEnrollUseTuple);
  if (const auto ec = std::get<0>(handshake); ec) {
    co_return std::unexpected(
        classify_https_error(ec, stream.native_handle(), where + ": TLS handshake"));
  }

  // Replaces the set-up deadline; without this, sending and reading would still be cut off at the
  // shorter connect limit.
  transport.expires_at(deadline);
  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::host, fmt::format("{}:{}", host, port));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::user_agent, "gpu-velmora-worker");
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is assigned.
  request.prepare_payload();
  ErrorAndSize written = co_await http::async_write(stream, request, kEnrollUseTuple);
  if (const auto ec = std::get<0>(written); ec) {
    co_return std::unexpected(
        classify_https_error(ec, stream.native_handle(), where + ": send request"));
  }

  // Shared by both reads: bytes of the body that arrive together with the head stay in this
  // buffer, and the second read takes them from there.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Both limits only stop a hostile answer early; the exact rule (head estimate plus body within
  // 1 MiB) is applied once the head is known.
  parser.header_limit(static_cast<std::uint32_t>(kMaxControllerAnswerBytes));
  parser.body_limit(kMaxControllerAnswerBytes);
  ErrorAndSize header = co_await http::async_read_header(stream, buffer, parser, kEnrollUseTuple);
  if (const auto ec = std::get<0>(header); ec) {
    co_return std::unexpected(
        classify_https_error(ec, stream.native_handle(), where + ": read answer"));
  }
  const std::size_t head = head_size(parser.get().base());
  // Also protects the subtraction below, which is unsigned and would wrap for a head larger than
  // the limit. With the limit of 1048576 bytes, a head of 39 leaves 1048537 for the body.
  if (head > kMaxControllerAnswerBytes) co_return std::unexpected(too_large());
  const std::size_t budget = kMaxControllerAnswerBytes - head;
  // An announced length over the budget is refused before the rest of the body is read. A body
  // without one, such as a chunked answer, passes this test and is held to the budget by the
  // parser's lowered limit.
  if (auto announced = parser.content_length(); announced && *announced > budget) {
    co_return std::unexpected(too_large());
  }
  parser.body_limit(budget);
  // An answer without a body, for example with Content-Length 0, is already complete after its
  // head.
  if (!parser.is_done()) {
    ErrorAndSize read = co_await http::async_read(stream, buffer, parser, kEnrollUseTuple);
    if (const auto ec = std::get<0>(read); ec) {
      co_return std::unexpected(
          classify_https_error(ec, stream.native_handle(), where + ": read answer"));
    }
  }
  auto& response = parser.get();
  // Bytes that are not valid UTF-8 are replaced rather than refused, so callers can parse the body
  // or put it into an error text either way.
  co_return HttpsReply{static_cast<std::uint16_t>(response.result_int()),
                       util::utf8_lossy(response.body())};
}

// The answer must pass two tests. The spki_pin field is merely what the controller says about its
// CA, so the pin is also computed from the CA PEM itself, which is the part that gets persisted.
std::expected<EnrollResponse, WorkerError> check_ca_against_pin(std::string_view body,
                                                                std::string_view pin) {
  auto response = json::from_text<EnrollResponse>(body);
  if (!response) return std::unexpected(unparsable("enroll response", response.error(), body));
  if (response->spki_pin != pin) {
    return std::unexpected(
        WorkerError::pin_verification("controller returned a different CA than the discovery pin"));
  }
  if (spki_pin_of_pem(response->ca) != pin) {
    return std::unexpected(
        WorkerError::pin_verification("returned CA PEM does not hash to the discovery pin"));
  }
  return std::move(*response);
}

// Fills in the two paths; the time limits and claim delays keep the defaults of EnrollOptions.
EnrollOptions default_enroll_options() {
  EnrollOptions options;
  options.identity_dir = identity_dir();
  options.machine_id_file = machine_id_path();
  return options;
}

util::Task<std::expected<void, WorkerError>> enroll_with_token(std::string controller_url,
                                                               std::string token) {
  auto enrolling =
      enroll_with_token(std::move(controller_url), std::move(token), default_enroll_options());
  std::expected<void, WorkerError> done = co_await std::move(enrolling);
  co_return done;
}

util::Task<std::expected<void, WorkerError>> enroll_with_token(std::string controller_url,
                                                               std::string token,
                                                               EnrollOptions options) {
  // The token and the URL are checked first because this needs no I/O: a mistyped token fails
  // before keys are generated or the network is touched.
  auto parsed = parse_enrollment_token(token);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto endpoint = controller_endpoint_url(controller_url);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto making = make_credentials(options.machine_id_file);
  std::expected<Credentials, WorkerError> credentials = co_await std::move(making);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  // The TLS configuration is built from the token's own pin, and the request that carries the
  // token is written after the handshake, so a failed handshake keeps the token from being sent.
  auto config = build_controller_tls_config(parsed->pin);
  if (!config) co_return std::unexpected(std::move(config.error()));

  json::OJson request = json::OJson::object();
  request["csr"] = credentials->keys.csr_pem;
  // The token is sent as given, with its prefix and pin, not just the secret part.
  request["token"] = token;
  request["installation_id"] = credentials->installation_id;
  auto exchange = controller_https_json(std::move(*config), endpoint->host, endpoint->port,
                                        "/enroll", json::dump_compact(request), options.limits);
  std::expected<HttpsReply, WorkerError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != 200 && reply->status != 201) {
    co_return std::unexpected(WorkerError::enroll_http(reply->status, std::move(reply->body)));
  }
  auto response = json::from_text<EnrollResponse>(reply->body);
  if (!response) {
    co_return std::unexpected(unparsable("enroll response", response.error(), reply->body));
  }
  // The same two tests as in check_ca_against_pin, with texts that speak of the enrollment pin. A
  // change to the rule has to be made in both places.
  if (response->spki_pin != parsed->pin) {
    co_return std::unexpected(WorkerError::pin_verification(
        "controller returned a different CA than the enrollment pin"));
  }
  if (spki_pin_of_pem(response->ca) != parsed->pin) {
    co_return std::unexpected(
        WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin"));
  }
  auto persisting = persist(options.identity_dir, endpoint->host, endpoint->port,
                            std::move(*response), std::move(credentials->keys.key_pem));
  std::expected<void, WorkerError> done = co_await std::move(persisting);
  co_return done;
}

util::Task<std::expected<void, WorkerError>> run_lan_enrollment(DiscoveredController controller,
                                                                std::string cluster,
                                                                EnrollMetadata metadata) {
  auto enrolling = run_lan_enrollment(std::move(controller), std::move(cluster),
                                      std::move(metadata), default_enroll_options());
  std::expected<void, WorkerError> done = co_await std::move(enrolling);
  co_return done;
}

// The first answer selects the path: 200 or 201 brings the identity at once, 202 starts the claim
// loop, and any other status is an error. One key pair serves the whole run, so a certificate
// handed out by a later claim still matches the CSR sent here.
util::Task<std::expected<void, WorkerError>> run_lan_enrollment(DiscoveredController controller,
                                                                std::string cluster,
                                                                EnrollMetadata metadata,
                                                                EnrollOptions options) {
  // Decided locally without contacting the controller, but reported as a 403 so that callers see
  // it as an enrollment refusal over HTTP.
  if (controller.enrollment_mode == EnrollmentMode::kDisabled) {
    co_return std::unexpected(
        WorkerError::enroll_http(403, "controller discovery enrollment is disabled"));
  }
  auto making = make_credentials(options.machine_id_file);
  std::expected<Credentials, WorkerError> credentials = co_await std::move(making);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  auto built = build_controller_tls_config(controller.spki_pin);
  if (!built) co_return std::unexpected(std::move(built.error()));
  const TlsConfig config = std::move(*built);
  // A reference into `controller`, which the calls below therefore copy and do not move from; it
  // is read again when the pending answer is checked.
  const std::string& pin = controller.spki_pin;

  json::OJson request = json::OJson::object();
  request["csr"] = credentials->keys.csr_pem;
  request["cluster"] = cluster;
  request["installation_id"] = credentials->installation_id;
  request["metadata"] = json::OJson::object();
  request["metadata"]["hostname"] = metadata.hostname;
  request["metadata"]["display_name"] = metadata.display_name;
  request["metadata"]["gpu_summary"] = metadata.gpu_summary;
  auto exchange = post_json(config, controller, "/enroll/discovery", json::dump_compact(request),
                            options.limits);
  std::expected<HttpsReply, WorkerError> reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  if (reply->status == 200 || reply->status == 201) {
    auto accepting = accept_lan_answer(std::move(reply->body), controller,
                                       credentials->keys.key_pem, options.identity_dir);
    std::expected<void, WorkerError> done = co_await std::move(accepting);
    co_return done;
  }

  if (reply->status != 202) {
    // The body need not be JSON: when it does not parse, or lacks error.code as a string, the
    // generic HTTP error below reports the status and body unchanged. Only the code
    // "discovery_ip_blocked" is told apart.
    if (auto parsed = json::parse(reply->body)) {
      const json::Value* error = parsed->find("error");
      const json::Value* code = error ? error->find("code") : nullptr;
      const std::string* text = code ? code->if_string() : nullptr;
      if (text && *text == "discovery_ip_blocked") {
        co_return std::unexpected(
            WorkerError::tokenless_refused("this source IP was rejected by the controller"));
      }
    }
    co_return std::unexpected(WorkerError::enroll_http(reply->status, std::move(reply->body)));
  }

  auto pending = json::from_text<PendingEnrollResponse>(reply->body);
  if (!pending) {
    co_return std::unexpected(
        unparsable("pending enrollment response", pending.error(), reply->body));
  }
  // Checked before the first claim, so an answer naming another pin ends the enrollment before the
  // claim secret is sent.
  if (pending->status != "pending" || pending->spki_pin != pin) {
    co_return std::unexpected(
        WorkerError::pin_verification("pending enrollment response changed the discovery CA pin"));
  }
  // The claim secret is deliberately not among the logged fields.
  log::info(kEnrollLogTarget, "LAN enrollment is awaiting administrator approval",
            {{"request_id", pending->request_id}, {"expires_at", pending->expires_at}});

  const std::string claim_path = fmt::format("/enroll/requests/{}/claim", pending->request_id);
  json::OJson claim = json::OJson::object();
  claim["claim_secret"] = pending->claim_secret;
  const std::string claim_body = json::dump_compact(claim);
  auto delay = options.first_claim_delay;
  // The loop sets no attempt count or total time of its own. It goes on while the controller
  // answers 202 with "pending" or "approved"; a failed exchange, another HTTP status or another
  // claim state returns.
  for (;;) {
    co_await util::sleep_for(delay);
    auto polling = post_json(config, controller, claim_path, claim_body, options.limits);
    std::expected<HttpsReply, WorkerError> answer = co_await std::move(polling);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status == 200) {
      auto accepting = accept_lan_answer(std::move(answer->body), controller,
                                         credentials->keys.key_pem, options.identity_dir);
      std::expected<void, WorkerError> done = co_await std::move(accepting);
      co_return done;
    }
    if (answer->status != 202) {
      co_return std::unexpected(WorkerError::enroll_http(answer->status, std::move(answer->body)));
    }
    auto state = json::from_text<ClaimStatusResponse>(answer->body);
    if (!state)
      co_return std::unexpected(unparsable("claim response", state.error(), answer->body));
    // "approved" keeps polling too, because the identity arrives with a 200 answer and not with
    // this state. The delay doubles up to the cap: starting at 2 s with a cap of 30 s, the waits
    // are 2, 4, 8, 16, 30, 30. The cap applies from the second wait on, so first_claim_delay is
    // used as given.
    if (state->status == "pending" || state->status == "approved") {
      delay = std::min(delay * 2, options.max_claim_delay);
      continue;
    }
    // A rejection gives the controller's reason, or the word "rejected" when it sends none.
    if (state->status == "rejected") {
      co_return std::unexpected(
          WorkerError::tokenless_refused(state->reason.value_or(state->status)));
    }
    // The HTTP answer itself was a 202; the 403 is put in here so that an expired request surfaces
    // as an enrollment refusal.
    if (state->status == "expired") {
      co_return std::unexpected(
          WorkerError::enroll_http(403, state->reason.value_or(state->status)));
    }
    // An unknown state ends the enrollment, since continuing to poll on it might never finish.
    co_return std::unexpected(
        WorkerError::identity_store("unknown enrollment claim status: " + state->status));
  }
}

}  // namespace velmora::link
