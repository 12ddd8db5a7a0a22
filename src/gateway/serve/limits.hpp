// What the two listeners share: the ports they listen on, how many connections each admits at a
// time, the socket priority of an admitted connection, and the filter of hop-by-hop header names.
//
// Ports are read from the environment on every call. Each listener's limit is read once per
// process; its counters and permits live in its ListenerConfig, which the owner of the listener
// keeps for the life of the process, so a listener that restarts keeps counting and limiting
// across the restart. Everything here is callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/sync.hpp"
#include "util/task.hpp"
#include "util/waiting_line.hpp"

namespace velmora::gateway {

inline constexpr std::string_view kDataGatewayListener = "data_gateway";
inline constexpr std::string_view kModelTransferListener = "model_transfer";

inline constexpr std::uint16_t kDefaultDataPort = 8300;
inline constexpr std::uint16_t kDefaultModelTransferPort = 8301;

// A port variable's value: unset, not a whole unsigned 16-bit decimal (a leading "+" allowed, no
// blanks) or 0 gives `fallback`. Pure.
std::uint16_t parse_port_value(std::optional<std::string_view> value, std::uint16_t fallback);
// VLMR_DATA_PORT, default 8300.
std::uint16_t configured_data_port();
// VLMR_MODEL_TRANSFER_PORT, default 8301.
std::uint16_t model_transfer_port();

// A limit variable's value: 1..ceiling is the limit; unset gives `fallback` silently; anything
// else gives `fallback` with the warning "invalid listener connection limit; using default".
std::size_t parse_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                   std::size_t fallback, std::size_t ceiling);
// VLMR_DATA_GATEWAY_MAX_CONNS (256, at most 4096) and VLMR_MODEL_TRANSFER_MAX_CONNS (64, at most
// 1024), each read once per process.
std::size_t data_gateway_max_connections();
std::size_t model_transfer_max_connections();

struct ListenerCounters {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
};

struct ListenerConfig {
  std::size_t max_connections = 0;
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<util::AsyncSemaphore> permits;
  // Admitted connections that have not yet completed their TLS handshake or their first request
  // head, oldest first; each place holds its connection's permit. Kept with the permits.
  std::shared_ptr<util::WaitingLine> waiting;
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration header_read_timeout = std::chrono::seconds(15);
  // How long an admitted connection may wait for its client before a newcomer may evict it.
  std::chrono::steady_clock::duration eviction_grace = std::chrono::milliseconds(100);
};

// A config with fresh counters, `max_connections` permits and an empty waiting line.
ListenerConfig make_listener_config(std::size_t max_connections);

// One admitted connection. Dropping it returns the permit and counts the connection as ended.
class ConnectionPermit {
 public:
  ConnectionPermit(util::AsyncSemaphore::Permit permit, std::shared_ptr<ListenerCounters> counters);
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept;
  ~ConnectionPermit();

 private:
  util::AsyncSemaphore::Permit permit_;
  std::shared_ptr<ListenerCounters> counters_;
};

// A permit without waiting, or none: the refusal is counted, and logged at the warning
// "listener saturated; connection rejected" when the new refusal total is a power of two.
std::optional<ConnectionPermit> try_acquire_connection(const ListenerConfig& config,
                                                       std::string_view listener);

// One connection admitted by admit_connection. While it waits for its client (before its first
// request head, and again whenever it has answered everything and waits for the next request)
// it stands in the listener's line, and its permit with it: a newer connection that finds the
// listener full takes the place of the oldest waiter, whose evicted() then completes and whose
// permit goes to the newcomer. Between a request head and the end of its answer the connection
// keeps its permit. Call its methods from the connection's own task only.
class AdmittedConnection {
 public:
  // Enters `line` holding `permit`.
  AdmittedConnection(std::shared_ptr<util::WaitingLine> line,
                     std::shared_ptr<ConnectionPermit> permit);
  AdmittedConnection(AdmittedConnection&&) noexcept = default;
  AdmittedConnection& operator=(AdmittedConnection&&) = delete;

  // Completes once a newer connection has taken this one's place while it waited.
  util::Task<void> evicted() const { return evicted_->notified(); }
  // The client sent a request head: the connection leaves the line and keeps its permit until
  // mark_idle(). Idempotent; after an eviction it gets no permit back.
  void mark_served();
  // Everything asked has been answered and the connection waits for its client again: it goes
  // to the back of the line with its permit. Idempotent; nothing after an eviction.
  void mark_idle();
  // True while the connection stands in the line.
  bool waiting() const { return ticket_.has_value(); }

 private:
  std::shared_ptr<util::WaitingLine> line_;
  std::optional<util::WaitingLine::Ticket> ticket_;
  std::shared_ptr<ConnectionPermit> permit_;  // while served
  std::shared_ptr<util::Notify> evicted_;
};

// What the HTTP server runs at each complete request head (mark_served) and each time the
// connection has nothing left to answer (mark_idle). They hold the admission weakly, so a part of
// the connection that outlives its task keeps no permit.
std::function<void()> mark_served_hook(const std::shared_ptr<AdmittedConnection>& admission);
std::function<void()> mark_idle_hook(const std::shared_ptr<AdmittedConnection>& admission);

// A connection, or none. At the limit the oldest connection still waiting for its client (a new
// one without its first request head, or a kept-alive one idle between requests) is evicted to
// make room, once it has waited `eviction_grace`; until then the newcomer waits (so
// does the accept loop: later connections queue in the kernel's backlog, in order), unless a
// permit is freed first. Every admitted connection thus gets the grace to send its request
// however fast holders reconnect. Only when no connection is waiting is the newcomer refused,
// counted and logged as try_acquire_connection does, at once.
util::Task<std::optional<AdmittedConnection>> admit_connection(ListenerConfig config,
                                                               std::string_view listener);

// Called by a connection task once it has dropped its admission: when that was the listener's
// last connection, hands the memory the connections freed back to the system, on the blocking
// pool, as the controller session does when it ends. Serving files leaves tens of MiB in the
// allocator's free lists otherwise. At most one such trim runs at a time in the process.
util::Task<void> release_memory_if_idle(const ListenerConfig& config);

// The end of every connection task: `serving` (built with the hooks of `admission`) until it
// ends or the connection is evicted, whichever comes first; then the admission is dropped, and
// with it the permit, before the memory is trimmed when that was the listener's last connection.
template <typename T>
util::Task<void> serve_until_evicted(std::shared_ptr<AdmittedConnection> admission,
                                     util::Task<T> serving, ListenerConfig config) {
  util::Task<void> evicted = admission->evicted();
  auto racing = util::race(std::move(serving), std::move(evicted));
  (void)co_await std::move(racing);
  admission.reset();
  util::Task<void> releasing = release_memory_if_idle(config);
  co_await std::move(releasing);
}

// Bulk (peer transfers): SO_PRIORITY 1, IP_TOS 0x20; interactive: 6 and 0x88. IP_TOS is set
// first, since Linux resets the priority from it. Fails only when both settings failed, with the
// error of the last one (SO_PRIORITY).
std::expected<void, std::error_code> apply_socket_priority(int socket_fd, bool bulk);

// The tokens of the "connection" header values: each visible-ASCII value split at ",", trimmed,
// empty pieces skipped, ASCII letters lower-cased; order and duplicates kept.
std::vector<std::string> connection_tokens(std::span<const std::string_view> values);

// True for the nine hop-by-hop names and for any of `tokens`; `name` is lower case.
bool is_hop_by_hop_header(std::string_view name, std::span<const std::string> tokens);

}  // namespace velmora::gateway
