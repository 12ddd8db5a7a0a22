// LAN discovery of the controller: a worker without identity (or whose controller CA was
// replaced) asks its network over UDP and gets back where the controller's mutual-TLS endpoint
// is, the pin of its CA and whether tokenless enrollment is open.
//
// Two ways to ask, each over a fresh UDP socket that the operation owns and closes:
//  * broadcast_discovery: a query without target to the limited broadcast address and to
//    loopback; any sender may answer;
//  * discover_controllers: a query naming its target, sent to the addresses of the configured
//    controller URLs; only answers from exactly those addresses (IPv4 address and port) count.
// A query is sent at the start, and again after every datagram and every time-out, but never
// twice within `min_query_interval` (one second in production): a busy segment where several
// responders answer each query must not turn every answer into another broadcast.
//
// The Task functions run on the runtime (util::spawn or Runtime::block_on), own everything
// they touch and never fail: a socket that cannot be bound, a URL that cannot be resolved or a
// malformed datagram only means fewer answers. Aborting the task closes the socket. The other
// functions are pure, reentrant and callable from any thread; nothing here throws except
// std::bad_alloc.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/binder.hpp"
#include "util/task.hpp"

namespace velmora::link {

inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
inline constexpr std::uint32_t kDiscoveryVersion = 2;
inline constexpr std::string_view kQueryKind = "zorudivezi.query";
inline constexpr std::string_view kAnnounceKind = "zorudivezi.announce";
// Larger datagrams are cut to this size by the receive and then fail to parse.
inline constexpr std::size_t kDiscoveryDatagramBytes = 4096;

// What the controller does with a tokenless enrollment request.
enum class EnrollmentMode : std::uint8_t {
  kDisabled,   // "disabled": explicit enrollment tokens only
  kApproval,   // "approval": requests wait for an operator
  kAutomatic,  // "automatic": requests are accepted at once
};

// "disabled", "approval" or "automatic".
std::string_view enrollment_mode_name(EnrollmentMode mode);

// An accepted announce. The announced version, kind and cluster are not kept.
struct DiscoveredController {
  std::string host;
  std::string spki_pin;
  // When tokenless enrollment closes, as the controller wrote it; none when not announced.
  std::optional<std::string> enrollment_expires_at;
  std::uint16_t mtls_port = 0;
  EnrollmentMode enrollment_mode = EnrollmentMode::kDisabled;

  bool operator==(const DiscoveredController&) const = default;
};

// The query datagram for `cluster`: {"v":2,"kind":"zorudivezi.query","cluster":...,
// "directed_to":... (only when given),"ts":<ms since the Unix epoch, 0 before it>}. Fails only
// when a text is not valid UTF-8 (the caller then skips that send).
std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to,
    std::chrono::system_clock::time_point now);
std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to = std::nullopt);

// The controller an announce datagram describes, or none when the datagram is not a JSON
// announce record (missing, repeated or mistyped key, mode other than the three texts) or
// fails a check: version 2, kind "zorudivezi.announce", cluster equal to `cluster` byte for
// byte, non-empty host and pin, port not 0. Keys outside the record are ignored.
std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram,
                                                             std::string_view cluster);

// Collecting: every distinct answer of the window. FirstAnswer: the first accepted one.
enum class BroadcastMode : std::uint8_t { kCollect, kFirstAnswer };

// Where discovery sockets bind and send, and how often they may query. The defaults are the
// protocol's; tests point them at loopback and scale the interval down.
struct DiscoveryOptions {
  // IPv4 address the query socket binds (port 0 always).
  std::string bind_address = "0.0.0.0";
  // Broadcast discovery sends each query to these IPv4 addresses, at the discovery port.
  std::vector<std::string> broadcast_addresses = {"255.255.255.255", "127.0.0.1"};
  // A query (a broadcast pair, or one round of directed queries) is not sent again sooner.
  std::chrono::steady_clock::duration min_query_interval = std::chrono::seconds(1);
};

// Adds `answer` to a collected list: answers are told apart by pin (byte for byte); a repeated
// pin replaces the earlier answer in its place only when the earlier one announced "disabled"
// and the new one does not, and is dropped otherwise.
void merge_discovered(std::vector<DiscoveredController>& answers, DiscoveredController answer);

// Asks by broadcast for `window`. Collecting: the merged answers in order of arrival.
// FirstAnswer: at most one element. Empty when the socket cannot be bound or switched to
// broadcast.
util::Task<std::vector<DiscoveredController>> broadcast_discovery(
    std::string cluster, std::uint16_t port, std::chrono::steady_clock::duration window,
    BroadcastMode mode, DiscoveryOptions options = {});

// One queried address of directed discovery: the IPv4 address at the discovery port, and the
// host text as written in the URL, which the query names in "directed_to".
struct DirectedTarget {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  std::string host;

  bool operator==(const DirectedTarget&) const = default;
};

// The addresses directed discovery queries, in URL order: each URL's host (taken as
// controller_endpoint_url takes it; the URL's own port is not used) resolved together with
// the discovery port, IPv4 results only. URLs that do not parse or resolve are skipped; an
// address that is already listed keeps its first host. Resolution blocks: call it on the
// blocking pool (discover_controllers does).
std::vector<DirectedTarget> directed_targets(std::span<const std::string> controller_urls,
                                             std::uint16_t port);

// Asks the configured controllers directly for `window` and returns the first accepted answer
// that comes from one of the queried addresses; none when no address resolves (at once), the
// socket cannot be bound, or the window passes.
util::Task<std::optional<DiscoveredController>> discover_controllers(
    std::vector<std::string> controller_urls, std::string cluster, std::uint16_t port,
    std::chrono::steady_clock::duration window, DiscoveryOptions options = {});

// What the run body does with one discovery pass.
struct ControllerChoice {
  enum class Kind : std::uint8_t {
    kNone,       // nothing usable: keep awaiting LAN enrollment
    kAmbiguous,  // an "automatic" answer among several: enroll with none of them
    kClosed,     // the chosen controller announces "disabled": LAN enrollment is closed
    kChosen,     // enroll with `controller`
  };
  Kind kind = Kind::kNone;
  // Set for kChosen and kClosed.
  std::optional<DiscoveredController> controller;
  // For kAmbiguous: how many answers the pass collected (of any mode), the controller count
  // the health endpoint reports. 0 otherwise.
  std::uint32_t controller_count = 0;
};

// The choice over a collected broadcast list: answers announcing "disabled" are passed over
// and the first remaining one is chosen, unless it announces "automatic" while the list holds
// two or more answers.
ControllerChoice choose_broadcast_controller(std::span<const DiscoveredController> answers);
// The choice over a directed answer: the answer itself, closed when it announces "disabled".
ControllerChoice choose_directed_controller(const std::optional<DiscoveredController>& answer);

}  // namespace velmora::link

template <>
struct velmora::json::Enum<velmora::link::EnrollmentMode> {
  static constexpr std::array kValues = {
      std::pair{velmora::link::EnrollmentMode::kDisabled, std::string_view{"disabled"}},
      std::pair{velmora::link::EnrollmentMode::kApproval, std::string_view{"approval"}},
      std::pair{velmora::link::EnrollmentMode::kAutomatic, std::string_view{"automatic"}},
  };
};
