/*
 * Answers two commands: one reports the local listener's state, the other probes a remote listener
 * over a raw TCP socket. A probe runs from probe_model_transfer, which validates the host and
 * fixes the deadline, into exchange, which resolves, connects, writes the request and reads the
 * header, and then through the status line parser to an outcome code. The latency is added only
 * when the outcome is turned into an answer. Failures travel as outcome values, so each handled
 * network error still yields a normal JSON answer. The status path copies the shared record and
 * reads the counters live.
 */
#include "modules/model_transfer/model_transfer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "gateway/serve/model_transfer.hpp"
#include "module/host.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace velmora::staging {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Compared with a count of characters, not bytes, so a non-ASCII name may take more than 253
// bytes.
constexpr std::size_t kMaxHostChars = 253;
constexpr std::size_t kInitialReadBuffer = 256;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// A probe's outcome before its latency is known.
struct Outcome {
  // A view, so it must point at storage that outlives the outcome; the codes used here are string
  // literals. It is copied into a string when the answer is built.
  std::string_view code;
  std::string detail;
  std::optional<std::uint16_t> http_status;
};

// Unicode scalar values of well-formed UTF-8 (JSON texts always are).
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (0xC3 0xA9) counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A time-out reported by the connect itself gets the same code as an exhausted probe budget; the
// detail text tells them apart.
std::string_view connect_failure_code(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "timeout";
  if (ec == asio::error::connection_refused) return "connection_refused";
  return "network_error";
}

Outcome http_outcome(const std::string& authority, std::optional<std::uint16_t> status) {
  // An empty optional never equals 204, so a missing status falls through to the last return.
  if (status == 204) {
    return {"available", fmt::format("{} returned the model-transfer probe response", authority),
            status};
  }
  if (status) {
    return {"unexpected_http",
            fmt::format("{} returned {} instead of HTTP 204", authority, *status), status};
  }
  return {"unexpected_http",
          fmt::format("{} returned an invalid HTTP response instead of HTTP 204", authority),
          std::nullopt};
}

// Resolve, connect, send the request and read the answer's header. None when the deadline passed
// during the lookup; the caller's time-out covers the rest.
util::Task<std::optional<Outcome>> exchange(std::string host, std::uint16_t port,
                                            std::string authority, Clock::time_point deadline) {
  auto resolving = util::resolve_with_deadline(host, port, deadline);
  util::Resolved resolved = co_await std::move(resolving);
  // Empty rather than an outcome, so that the caller words this time-out exactly like its own.
  if (resolved.timed_out) co_return std::nullopt;
  if (resolved.error) {
    co_return Outcome{"dns_error",
                      fmt::format("cannot resolve {}: {}", authority, resolved.error.message())};
  }
  if (resolved.endpoints.empty()) {
    co_return Outcome{"dns_error", fmt::format("{} resolved to no address", authority)};
  }

  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code last_failure;
  bool connected = false;
  for (const auto& entry : resolved.endpoints) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open for that address's protocol. Closing it lets
    // async_connect open it anew, which matters when an IPv6 address is followed by an IPv4 one.
    // On the first pass the socket is not open yet and the close has no effect.
    socket.close(ignored);
    auto connecting = socket.async_connect(entry.endpoint(), kUseTuple);
    auto [ec] = co_await std::move(connecting);
    if (!ec) {
      connected = true;
      break;
    }
    // Overwritten by each failed attempt: when no address accepts, the code and detail describe
    // the last one tried.
    last_failure = ec;
  }
  if (!connected) {
    co_return Outcome{connect_failure_code(last_failure),
                      fmt::format("cannot connect to {}: {}", authority, last_failure.message())};
  }

  // Kept in a local because asio::buffer only refers to the bytes; they must stay in place until
  // the write completes.
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                  kModelTransferProbePath, authority);
  auto writing = asio::async_write(socket, asio::buffer(request), kUseTuple);
  auto [write_ec, written] = co_await std::move(writing);
  if (write_ec) {
    co_return Outcome{"network_error",
                      fmt::format("cannot write to {}: {}", authority, write_ec.message())};
  }

  // Reads never ask for more than the header limit, so a peer that streams without end costs
  // at most that much memory.
  std::string buffer;
  // The target size of the buffer, doubled each time it is full: 256, 512, 1024, 2048, then 4096.
  // A short read leaves it unchanged and the next read fills the remainder.
  std::size_t room = kInitialReadBuffer;
  bool header_complete = false;
  while (buffer.size() < kProbeHeaderLimit) {
    if (buffer.size() == room) room = std::min(room * 2, kProbeHeaderLimit);
    const std::size_t have = buffer.size();
    // Grown first so that the read has memory to write into, then cut back to the bytes that
    // really arrived; otherwise the search and the size checks would see zero padding.
    buffer.resize(room);
    auto reading =
        socket.async_read_some(asio::buffer(buffer.data() + have, room - have), kUseTuple);
    auto [read_ec, got] = co_await std::move(reading);
    buffer.resize(have + got);
    // A close by the peer is not a failure: whatever arrived is parsed, so "HTTP/1.1 204" followed
    // by a close still counts as status 204.
    if (read_ec == asio::error::eof) break;
    if (read_ec) {
      co_return Outcome{"network_error",
                        fmt::format("cannot read from {}: {}", authority, read_ec.message())};
    }
    // The blank line may straddle two reads.
    const std::size_t from = have >= kHeaderEnd.size() - 1 ? have - (kHeaderEnd.size() - 1) : 0;
    // The search restarts three bytes before the new data, one less than the length of the blank
    // line. With 100 bytes already held it starts at 97, which finds an end split across reads
    // without scanning the whole buffer again.
    if (buffer.find(kHeaderEnd, from) != std::string::npos) {
      header_complete = true;
      break;
    }
  }
  // A header that ends exactly at byte 4096 has set header_complete and is accepted; only a full
  // buffer without the blank line is refused.
  if (!header_complete && buffer.size() >= kProbeHeaderLimit) {
    co_return Outcome{
        "unexpected_http",
        fmt::format("HTTP response header from {} exceeds {} bytes", authority, kProbeHeaderLimit)};
  }
  co_return http_outcome(authority, parse_probe_status_line(buffer));
}

util::Task<core::ModuleResult> status_command(std::shared_ptr<core::ModuleContext> context) {
  std::shared_ptr<gateway::ModelTransferShared> shared =
      gateway::model_transfer_shared(*context->host);
  co_return model_transfer_status_json(*shared);
}

util::Task<core::ModuleResult> probe_command(ProbeRequest request) {
  auto probing = probe_model_transfer(std::move(request));
  ProbeAnswer answer = co_await std::move(probing);
  co_return probe_answer_json(answer);
}

}  // namespace

std::chrono::milliseconds clamp_probe_timeout(std::uint64_t timeout_ms) {
  // For example, 0 becomes 100 and 60000 becomes 10000, while 2500 stays as it is.
  return std::chrono::milliseconds(std::clamp(timeout_ms, kMinProbeTimeoutMs, kMaxProbeTimeoutMs));
}

std::optional<std::string> probe_host(std::string_view host) {
  std::string_view bare = util::trim_unicode(host);
  // The length check keeps a lone "[" from matching as both ends. "[::1]" becomes "::1", and "[]"
  // becomes empty and is refused by the count below.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  const std::size_t chars = char_count(bare);
  if (chars == 0 || chars > kMaxHostChars) return std::nullopt;
  // Any white space left inside makes the stripped copy shorter. This runs after the brackets are
  // dropped, so "[ ::1 ]" is refused although outer blanks were trimmed.
  if (util::remove_unicode_whitespace(bare).size() != bare.size()) return std::nullopt;
  if (bare.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  return std::string(bare);
}

std::string probe_authority(std::string_view host, std::uint16_t port) {
  // The brackets keep the port apart from the address: "::1" with port 8080 gives "[::1]:8080".
  // The result serves both as the Host header and as the peer's name in details.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<std::uint16_t> parse_probe_status_line(std::string_view bytes) {
  // Without a line feed, find returns npos and the whole input is taken as the line.
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  // An emptied line yields no words, so malformed text ends in the same nullopt as a missing
  // status.
  if (!util::is_utf8(line)) line = {};
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string> words = util::split_unicode_whitespace(line);
  if (words.size() < 2) return std::nullopt;
  const std::string& code = words[1];
  if (code.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and the
    // 32-bit arithmetic cannot wrap, however long the word is. "65536" is refused at its last
    // digit.
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

json::OJson probe_answer_json(const ProbeAnswer& answer) {
  json::OJson out = json::OJson::object();
  out["code"] = answer.code;
  out["detail"] = answer.detail;
  out["latencyMs"] = answer.latency_ms;
  out["httpStatus"] = answer.http_status ? json::OJson(*answer.http_status) : json::OJson(nullptr);
  return out;
}

util::Task<ProbeAnswer> probe_model_transfer(ProbeRequest request) {
  const Clock::time_point start = Clock::now();
  const std::chrono::milliseconds budget = clamp_probe_timeout(request.timeout_ms);
  // Every exit goes through here, so latency is measured from the same start, even for a refused
  // host.
  auto finish = [start](Outcome outcome) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ProbeAnswer{std::string(outcome.code), std::move(outcome.detail),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)),
                       outcome.http_status};
  };

  std::optional<std::string> host = probe_host(request.host);
  if (!host) {
    co_return finish(Outcome{"invalid_address", "host must be a bare IP address or DNS name"});
  }
  const std::string authority = probe_authority(*host, request.port);
  // Counted from the start of the probe, so the time spent on validation comes out of the budget.
  // The lookup gets this absolute deadline, and with_timeout gets what remains of it.
  const Clock::time_point deadline = start + budget;
  auto exchanging = exchange(*host, request.port, authority, deadline);
  auto bounded = util::with_timeout(deadline - Clock::now(), std::move(exchanging));
  std::optional<std::optional<Outcome>> done = co_await std::move(bounded);
  // Two layers can be empty: the outer one when with_timeout gave up, the inner one when the
  // lookup passed the deadline. The order matters, as *done may be read only if the outer one is
  // set.
  if (!done || !*done) {
    co_return finish(Outcome{
        "timeout", fmt::format("{} did not answer within {} ms", authority, budget.count())});
  }
  co_return finish(std::move(**done));
}

json::OJson model_transfer_status_json(const gateway::ModelTransferShared& shared) {
  std::optional<gateway::ModelTransferStatus> read = shared.try_status();
  // The record could not be read, so a substitute is filled from the configured values; the live
  // counters below are still reported.
  if (!read) {
    // The listener's record cannot be trusted: what the worker knows without it.
    read.emplace();
    read->state = "starting";
    read->configured_port = gateway::model_transfer_port();
    read->detail = "listener state lock is unavailable";
    read->max_connections = gateway::model_transfer_max_connections();
  }
  const gateway::ModelTransferStatus& status = *read;
  const std::shared_ptr<gateway::ListenerCounters>& counters = shared.config().counters;
  json::OJson out = json::OJson::object();
  out["state"] = status.state;
  out["configuredPort"] = status.configured_port;
  out["boundPort"] = status.bound_port ? json::OJson(*status.bound_port) : json::OJson(nullptr);
  out["detail"] = status.detail ? json::OJson(*status.detail) : json::OJson(nullptr);
  // Absent counters read as 0. The two counts are loaded separately, so they need not belong to
  // the same instant.
  out["activeConnections"] = counters ? counters->active_connections.load() : 0;
  out["rejectedConnections"] = counters ? counters->rejected_connections.load() : 0;
  out["maxConnections"] = status.max_connections;
  return out;
}

ModelTransferModule::ModelTransferModule() {
  table_
      .on<json::Value>(kModelTransferStatusCommand,
                       [](json::Value, std::shared_ptr<core::ModuleContext> context) {
                         // The payload is ignored, so the status command accepts any JSON value;
                         // the probe command instead takes a decoded ProbeRequest.
                         return status_command(std::move(context));
                       })
      .on<ProbeRequest>(kProbeModelTransferCommand,
                        [](ProbeRequest request, std::shared_ptr<core::ModuleContext>) {
                          return probe_command(std::move(request));
                        });
}

core::ModuleStatus ModelTransferModule::status(const core::ModuleContext&) const {
  return core::ModuleStatus{name(), true, std::string(kModelTransferStatusDetail)};
}

std::unique_ptr<core::Module> make_model_transfer_module(core::ModuleHost&) {
  return std::make_unique<ModelTransferModule>();
}

}  // namespace velmora::staging
