/*
 * Finds controllers on the local network by exchanging JSON datagrams over UDP and turns the
 * replies into one enrollment decision. Both discovery coroutines run the same loop until a
 * deadline: send a round of queries if the pacer allows it, wait for one datagram, then parse and
 * check it. The broadcast form takes answers from any sender and can merge them by pin; the
 * directed form first resolves the configured hosts on the blocking pool and drops datagrams from
 * other addresses. The choose functions then judge what was collected. Socket, buffer and pacer
 * live in each coroutine's frame, so concurrent calls share no state here.
 */
#include "discovery.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "tls.hpp"
#include "util/net.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

// Wire form of an announce. It is decoded whole and checked in parse_discovery_announce, which
// moves the fields worth keeping into a DiscoveredController; v, kind and cluster serve the checks
// alone.
struct Announce {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  EnrollmentMode enrollment_mode = EnrollmentMode::kDisabled;
  std::optional<std::string> enrollment_expires_at;
};

}  // namespace
}  // namespace velmora::link

// A specialization must stand in a namespace that encloses velmora::json, so velmora::link is
// closed above and reopened below. It also has to come before from_text<Announce> is first used.
template <>
struct velmora::json::Record<velmora::link::Announce> {
  using T = velmora::link::Announce;
  static constexpr std::string_view kName = "Announce";
  // Ties each JSON key to its member. A key renamed here changes what is accepted on the wire,
  // independently of the member's name.
  static constexpr auto kFields = std::make_tuple(
      field("v", &T::v), field("kind", &T::kind), field("cluster", &T::cluster),
      field("host", &T::host), field("mtls_port", &T::mtls_port), field("spki_pin", &T::spki_pin),
      field("enrollment_mode", &T::enrollment_mode),
      field("enrollment_expires_at", &T::enrollment_expires_at));
};

namespace velmora::link {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDiscoveryLogTarget = "gpu_velmora_worker::discovery";
// With as_tuple a failed operation hands its error code back as a value; plain use_awaitable would
// throw it out of the coroutine.
constexpr auto kDiscoveryUseTuple = asio::as_tuple(asio::use_awaitable);

// A UDP socket on the caller's executor, bound to `bind_address` port 0, opened close-on-exec
// (asio's own open() would leave the descriptor to every child process).
std::expected<udp::socket, std::string> bind_query_socket(const asio::any_io_executor& executor,
                                                          const std::string& bind_address,
                                                          bool broadcast) {
  boost::system::error_code ec;
  const asio::ip::address_v4 address = asio::ip::make_address_v4(bind_address, ec);
  if (ec) return std::unexpected("bad bind address " + bind_address);
  // SOCK_CLOEXEC is set in the same call that creates the descriptor, so no other thread can fork
  // and exec between creation and marking.
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  udp::socket socket(executor);
  // Until assign succeeds the UniqueFd is the owner and closes the descriptor on the error return.
  // Only afterwards does release() give it up, so exactly one of the two objects ever closes it.
  socket.assign(udp::v4(), fd.get(), ec);
  if (ec) return std::unexpected("socket: " + ec.message());
  fd.release();
  // Port 0 lets the kernel pick a free port. Responders reply to that port, so several discoveries
  // can run on one host without colliding.
  socket.bind(udp::endpoint(address, 0), ec);
  if (ec) return std::unexpected("bind: " + ec.message());
  // Without this option the kernel refuses sends to a broadcast address.
  if (broadcast) {
    socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return std::unexpected("enable broadcast: " + ec.message());
  }
  return socket;
}

// Waits at most `limit` for one datagram; none on time-out or a receive error.
using util::Received;

util::Task<std::optional<Received>> receive_within(udp::socket& socket, std::span<char> buffer,
                                                   Clock::duration limit) {
  util::Task<util::Received> receiving = util::receive_datagram(socket, buffer);
  util::Task<std::optional<Received>> bounded = util::with_timeout(limit, std::move(receiving));
  std::optional<Received> got = co_await std::move(bounded);
  // A time-out and a receive error look the same to the caller, which goes round its loop again
  // and lets the deadline decide.
  if (!got || got->ec) co_return std::nullopt;
  co_return got;
}

// Sends are ignored when they fail: the next round (or the window's end) follows anyway.
util::Task<void> send_quietly(udp::socket& socket, std::string_view datagram, udp::endpoint to) {
  // The buffer refers to the caller's bytes without owning them. The text behind `datagram` must
  // stay alive until this task finishes, which holds as long as the callers await it directly.
  const asio::const_buffer bytes(datagram.data(), datagram.size());
  std::tuple<boost::system::error_code, std::size_t> result =
      co_await socket.async_send_to(bytes, to, kDiscoveryUseTuple);
  const boost::system::error_code ec = std::get<0>(result);
  if (ec) {
    log::debug(kDiscoveryLogTarget, "LAN discovery query could not be sent",
               {{"to", to.address().to_string()}, {"port", to.port()}, {"error", ec.message()}});
  }
}

// Lets a query go out at most once per interval: answers and foreign datagrams each ask for a
// re-send, and without this every answer of every responder would start another round.
class QueryPacer {
 public:
  explicit QueryPacer(Clock::duration interval) : interval_(interval) {}

  // Before the first round last_ is empty and a query is due at once. With an interval of 1 s and
  // a round sent at t = 0, a call at 0.4 s gives false and one at 1.0 s gives true.
  bool due() const { return !last_ || Clock::now() - *last_ >= interval_; }
  // Counted from when the queries have gone out, not from when they were decided: a send that is
  // held up would otherwise leave less than the interval before the next one on the wire.
  void sent() { last_ = Clock::now(); }

 private:
  Clock::duration interval_;
  // Empty until the first round has gone out. The steady clock keeps the spacing right when the
  // system time is changed.
  std::optional<Clock::time_point> last_;
};

bool same_address(const udp::endpoint& from, const DirectedTarget& target) {
  return from.address().is_v4() && from.address().to_v4().to_bytes() == target.address &&
         from.port() == target.port;
}

// IPv4 addresses of `host`; IPv6 results are never used, so an IPv6 literal (bracketed or not)
// gives none without asking a resolver.
std::vector<std::array<std::uint8_t, 4>> resolve_ipv4(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in6_addr v6{};
  // inet_pton recognizes a literal purely from its text, so this return comes before the blocking
  // lookup.
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    log::debug(kDiscoveryLogTarget, "controller host did not resolve for LAN discovery",
               {{"host", host}, {"error", std::string(::gai_strerror(rc))}});
    return {};
  }
  // Takes over the list before the vector can allocate, so it is freed even when push_back throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<std::array<std::uint8_t, 4>> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &sin->sin_addr.s_addr, bytes.size());
    out.push_back(bytes);
  }
  return out;
}

}  // namespace

// The switch has no default, which lets compiler warnings point out an enumerator that was added
// but not handled. A value outside the enum reads as "disabled", the most restrictive mode.
std::string_view enrollment_mode_name(EnrollmentMode mode) {
  switch (mode) {
    case EnrollmentMode::kDisabled:
      return "disabled";
    case EnrollmentMode::kApproval:
      return "approval";
    case EnrollmentMode::kAutomatic:
      return "automatic";
  }
  return "disabled";
}

std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to,
    std::chrono::system_clock::time_point now) {
  // JSON text has to be UTF-8, so bad input becomes an error value here, before any JSON is built.
  if (!util::is_utf8(cluster) || (directed_to && !util::is_utf8(*directed_to))) {
    return std::unexpected("discovery query: text is not valid UTF-8");
  }
  const auto since_epoch = now.time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned field; it is sent as 0. The cast drops fractions: 1999 microseconds after the epoch
  // is 1.
  const std::uint64_t ts =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  json::OJson query = json::OJson::object();
  query["v"] = kDiscoveryVersion;
  query["kind"] = std::string(kQueryKind);
  query["cluster"] = std::string(cluster);
  // An undirected query leaves the key out altogether; it is not sent as null.
  if (directed_to) query["directed_to"] = std::string(*directed_to);
  query["ts"] = ts;
  return json::dump_compact(query);
}

std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to) {
  return build_discovery_query(cluster, directed_to, std::chrono::system_clock::now());
}

std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram,
                                                             std::string_view cluster) {
  auto announce = json::from_text<Announce>(datagram);
  if (!announce) return std::nullopt;
  // Anyone on the segment can send to the socket, so each field is checked before use. The
  // non-empty pin matters for merge_discovered as well: answers with empty pins would all count as
  // one controller.
  if (announce->v != kDiscoveryVersion || announce->kind != kAnnounceKind ||
      announce->cluster != cluster || announce->host.empty() || announce->spki_pin.empty() ||
      announce->mtls_port == 0) {
    return std::nullopt;
  }
  return DiscoveredController{
      .host = std::move(announce->host),
      .spki_pin = std::move(announce->spki_pin),
      .enrollment_expires_at = std::move(announce->enrollment_expires_at),
      .mtls_port = announce->mtls_port,
      .enrollment_mode = announce->enrollment_mode,
  };
}

// The linear search suits the few answers a window brings. Because a replacement is written into
// the old slot, the list keeps the order in which pins were first seen, and
// choose_broadcast_controller depends on that order.
void merge_discovered(std::vector<DiscoveredController>& answers, DiscoveredController answer) {
  auto same_pin = std::find_if(answers.begin(), answers.end(), [&](const auto& earlier) {
    return earlier.spki_pin == answer.spki_pin;
  });
  if (same_pin == answers.end()) {
    answers.push_back(std::move(answer));
    return;
  }
  // Only a change from closed to open counts. With A stored as disabled, A announcing approval
  // replaces it; with A stored as approval, a later automatic or disabled from A is dropped.
  if (same_pin->enrollment_mode == EnrollmentMode::kDisabled &&
      answer.enrollment_mode != EnrollmentMode::kDisabled) {
    *same_pin = std::move(answer);
  }
}

util::Task<std::vector<DiscoveredController>> broadcast_discovery(std::string cluster,
                                                                  std::uint16_t port,
                                                                  Clock::duration window,
                                                                  BroadcastMode mode,
                                                                  DiscoveryOptions options) {
  std::vector<DiscoveredController> answers;
  // Built once, so each re-send in this window carries the same bytes, including the first `ts`.
  auto query = build_discovery_query(cluster);
  if (!query) {
    log::warn(kDiscoveryLogTarget, "LAN discovery query could not be built",
              {{"error", query.error()}});
    co_return answers;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto socket = bind_query_socket(executor, options.bind_address, true);
  if (!socket) {
    log::warn(kDiscoveryLogTarget, "LAN discovery socket unavailable", {{"error", socket.error()}});
    co_return answers;
  }
  std::vector<udp::endpoint> destinations;
  for (const std::string& text : options.broadcast_addresses) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(text, ec);
    // An address that does not parse is left out without a log line, and the others are still
    // queried.
    if (!ec) destinations.emplace_back(address, port);
  }

  // Fixed before the first send, so time spent sending comes out of the window.
  const Clock::time_point deadline = Clock::now() + window;
  std::array<char, kDiscoveryDatagramBytes> buffer{};
  QueryPacer pacer(options.min_query_interval);
  for (;;) {
    if (pacer.due()) {
      for (const udp::endpoint& to : destinations) co_await send_quietly(*socket, *query, to);
      pacer.sent();
    }
    // Read after the sends, since they may have suspended for a while. The test below keeps the
    // wait handed to receive_within above zero.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // The wait covers all that is left: 3.8 s when 1.2 s of a 5 s window are gone. A datagram ends
    // it early and leads back to the pacer.
    auto got = co_await receive_within(*socket, buffer, deadline - now);
    if (!got) continue;
    // The view covers just the bytes received this time; the rest of the buffer may hold remains
    // of a longer datagram. Parsing copies the text into strings, so the next receive may
    // overwrite the buffer.
    auto answer = parse_discovery_announce(std::string_view(buffer.data(), got->size), cluster);
    if (!answer) continue;
    // The first valid answer wins whatever its enrollment mode, even "disabled".
    if (mode == BroadcastMode::kFirstAnswer) {
      answers.push_back(std::move(*answer));
      break;
    }
    merge_discovered(answers, std::move(*answer));
  }
  co_return answers;
}

std::vector<DirectedTarget> directed_targets(std::span<const std::string> controller_urls,
                                             std::uint16_t port) {
  std::vector<DirectedTarget> targets;
  for (const std::string& url : controller_urls) {
    auto endpoint = controller_endpoint_url(url);
    if (!endpoint) continue;
    // A host with several IPv4 records yields one target per address, each carrying the same host
    // text.
    for (const auto& address : resolve_ipv4(endpoint->host)) {
      const bool listed = std::any_of(targets.begin(), targets.end(), [&](const auto& t) {
        return t.address == address && t.port == port;
      });
      if (!listed) targets.push_back(DirectedTarget{address, port, endpoint->host});
    }
  }
  return targets;
}

util::Task<std::optional<DiscoveredController>> discover_controllers(
    std::vector<std::string> controller_urls, std::string cluster, std::uint16_t port,
    Clock::duration window, DiscoveryOptions options) {
  // Named steps only: a temporary that lives across a suspension (the resolving job's closure
  // holding the URL list) is destroyed twice by GCC 12's coroutine lowering.
  auto resolve_job = [urls = std::move(controller_urls), port] {
    return directed_targets(urls, port);
  };
  // getaddrinfo can block for seconds, so it runs on the blocking pool and leaves the runtime's
  // threads free.
  auto resolving = util::spawn_blocking(std::move(resolve_job));
  std::vector<DirectedTarget> targets = co_await std::move(resolving);
  if (targets.empty()) co_return std::nullopt;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The targets are single hosts, so broadcast permission is not requested.
  auto socket = bind_query_socket(executor, options.bind_address, false);
  if (!socket) {
    log::warn(kDiscoveryLogTarget, "LAN discovery socket unavailable", {{"error", socket.error()}});
    co_return std::nullopt;
  }

  // The window starts after name resolution. A slow resolver therefore does not shorten the time
  // for answers, but the whole call can last longer than `window`.
  const Clock::time_point deadline = Clock::now() + window;
  std::array<char, kDiscoveryDatagramBytes> buffer{};
  QueryPacer pacer(options.min_query_interval);
  for (;;) {
    if (pacer.due()) {
      for (const DirectedTarget& target : targets) {
        // Built per target and per round, because each names another host and carries a fresh
        // `ts`. If one cannot be built, the remaining targets are still queried.
        auto query = build_discovery_query(cluster, target.host);
        if (!query) continue;
        const udp::endpoint to(asio::ip::address_v4(target.address), target.port);
        co_await send_quietly(*socket, *query, to);
      }
      pacer.sent();
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    auto got = co_await receive_within(*socket, buffer, deadline - now);
    if (!got) continue;
    // The sender is compared before any parsing, so datagrams from elsewhere cost no JSON work.
    // They still wake the loop, and the pacer keeps them from causing extra queries.
    const bool queried = std::any_of(targets.begin(), targets.end(), [&](const auto& target) {
      return same_address(got->from, target);
    });
    if (!queried) continue;
    auto answer = parse_discovery_announce(std::string_view(buffer.data(), got->size), cluster);
    // A malformed or mismatched answer from a queried address does not end the search; a later one
    // may still pass.
    if (answer) co_return answer;
  }
}

ControllerChoice choose_broadcast_controller(std::span<const DiscoveredController> answers) {
  auto open = std::find_if(answers.begin(), answers.end(), [](const auto& answer) {
    return answer.enrollment_mode != EnrollmentMode::kDisabled;
  });
  if (open == answers.end()) return {};
  // The size counts closed controllers too. A disabled plus B automatic is ambiguous with a count
  // of 2, while A approval followed by B automatic chooses A, because only the first open answer's
  // mode is tested.
  if (open->enrollment_mode == EnrollmentMode::kAutomatic && answers.size() >= 2) {
    return ControllerChoice{.kind = ControllerChoice::Kind::kAmbiguous,
                            .controller = std::nullopt,
                            .controller_count = static_cast<std::uint32_t>(answers.size())};
  }
  return ControllerChoice{.kind = ControllerChoice::Kind::kChosen, .controller = *open};
}

ControllerChoice choose_directed_controller(const std::optional<DiscoveredController>& answer) {
  if (!answer) return {};
  // A configured controller that answers "disabled" is reported as closed, whereas the broadcast
  // choice passes over such answers and may end with kNone.
  const auto kind = answer->enrollment_mode == EnrollmentMode::kDisabled
                        ? ControllerChoice::Kind::kClosed
                        : ControllerChoice::Kind::kChosen;
  return ControllerChoice{.kind = kind, .controller = answer};
}

}  // namespace velmora::link
