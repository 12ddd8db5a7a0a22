// Peer file serving: how a LAN peer holding a transfer grant reads the files of one model
// revision from this node's cache over the model-transfer listener.
//
// A grant is "<payload>.<signature>", both unpadded base64url: the payload a JSON TransferGrant,
// the signature HMAC-SHA256 of the payload text keyed with the listener's model-transfer token.
// Only the default cache root's hub is served, only inside the granted repository, only regular
// files reached without leaving it. Concurrent destinations are capped by the node manifest's
// peer-serving policy, read afresh per request; all peer bytes of the listener share one pacing
// schedule under the aggregate rate and the inference-pressure cap.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gateway/credentials.hpp"
#include "gateway/relay.hpp"
#include "gateway/serve/http.hpp"
#include "modules/cache/roots.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::traffic {
class TrafficState;
}

namespace velmora::gateway {

inline constexpr std::string_view kModelTransferProbePath = "/__vlmr_model_transfer_probe__";
inline constexpr std::string_view kPeerFilesPrefix = "/files/models/";

struct TransferGrant {
  std::string source_node_id;  // "sourceNodeId"
  std::string dest_node_id;    // "destNodeId"
  std::string kind;            // "models" or "registry"
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t expires_at = 0;  // ms since the Unix epoch

  bool operator==(const TransferGrant&) const = default;
};

// The grant of `token` when its signature holds under `key`, it names `expected_source`, has a
// destination and `now_ms` is before its expiry; MissingOrInvalidDataToken for every failure.
std::expected<TransferGrant, GatewayError> verify_transfer_grant(std::string_view token,
                                                                 std::string_view key,
                                                                 std::string_view expected_source,
                                                                 std::uint64_t now_ms);

// Milliseconds since the Unix epoch: 0 before it, saturating at the u64 maximum.
std::uint64_t now_unix_millis();

// One "/"-separated piece of a request path, percent-decoded (valid UTF-8); PeerServingForbidden
// for an empty piece, ".", "..", or one holding "/", "\" or NUL once decoded.
std::expected<std::string, GatewayError> decode_path_segment(std::string_view segment);

// Inclusive byte positions.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// One "range" header value against a file of `total` bytes: "bytes=S-", "bytes=S-E" or
// "bytes=-N"; InvalidByteRange(total) for anything else, several ranges, or a range that does not
// fit (every range of an empty file).
std::expected<ByteRange, GatewayError> parse_byte_range(std::string_view value,
                                                        std::uint64_t total);

// The four grant fields that make two requests one session.
struct PeerSessionKey {
  std::string dest_node_id;
  std::string kind;
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  bool operator==(const PeerSessionKey&) const = default;
};

// The open transfer sessions of the listener, with the number of open answers of each.
class PeerSessionTable {
 public:
  struct Entry {
    PeerSessionKey key;
    std::uint64_t count = 0;
  };

  // Holds one answer's place in its session; dropping it releases the place and removes the
  // session with its last answer.
  class Guard {
   public:
    Guard(std::shared_ptr<PeerSessionTable> table, PeerSessionKey key);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    std::shared_ptr<PeerSessionTable> table_;
    PeerSessionKey key_;
  };

  // A place in the session of `key`: always when the session exists, else when fewer than
  // max(max_sessions, 1) sessions are open; none otherwise.
  static std::unique_ptr<Guard> admit(const std::shared_ptr<PeerSessionTable>& table,
                                      const PeerSessionKey& key, std::uint32_t max_sessions);

  std::vector<Entry> snapshot() const;

 private:
  void release(const PeerSessionKey& key);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// How far the shared schedule may fall behind the clock and still be caught up with: more than a
// chunk's read-and-send time at the highest rates, little against a slot at low ones.
inline constexpr std::chrono::milliseconds kPacingSlack{50};

// The shared next-send instant of every peer transfer of one listener.
struct PacingClock {
  using Clock = std::chrono::steady_clock;
  explicit PacingClock(Clock::time_point start) : next(start) {}

  // Appends a slot of `length` to the schedule as it stands at `now` and gives the wait until
  // that slot ends. A schedule behind `now` by at most kPacingSlack keeps its place, so the time
  // each chunk takes to be read and sent after its slot is made up by the next one; behind by
  // more (an idle listener, a slow client) it starts again at most kPacingSlack before `now`, so
  // no burst beyond that builds up.
  Clock::duration reserve(Clock::time_point now, Clock::duration length) {
    std::lock_guard lock(mu);
    next = std::max(next, now - kPacingSlack) + length;
    return next - now;
  }

  std::mutex mu;
  Clock::time_point next;  // guarded by mu
};

// Waits until `bytes` may be sent: after the traffic gate's cap is known (held transfers wait
// here), at the rate min(cap, aggregate_mibps MiB/s) on the shared schedule; at once when there is
// neither cap nor aggregate rate.
util::Task<void> pace_transfer(std::uint64_t bytes, std::uint32_t aggregate_mibps,
                               traffic::TrafficState& traffic, PacingClock& clock);

// An open regular file and its size as fstat saw it through the descriptor.
struct OpenedFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
};

// How open_regular_file_no_links resolves the path (util::open_no_follow's choice).
using NoLinkLookup = util::NoFollowLookup;

// Opens the absolute `path` for reading without following a symbolic link in any of its
// components, so a link swapped into a path after it was checked cannot redirect the open. The
// type and size come from the opened descriptor: anything but a regular file fails with
// errc::invalid_argument, a link on the way with the system's error (ELOOP or ENOTDIR). Close-on-
// exec, never blocks on a FIFO. Blocks on the file system: call it from the blocking pool.
std::expected<OpenedFile, std::error_code> open_regular_file_no_links(
    const std::filesystem::path& path, NoLinkLookup lookup = NoLinkLookup::kBest);

// What the listener keeps between requests so that a steady run of them does not redo work whose
// outcome cannot have changed: grants whose signature held under the same key and source (only
// their expiry is checked again), and the policy of a node manifest that has not changed since it
// was read. A manifest changed less than `settle` before it was read is read again next time, since
// a change within the file system's time granularity could leave its metadata as it was.
struct PeerRequestMemo;
std::shared_ptr<PeerRequestMemo> new_peer_request_memo(
    std::chrono::steady_clock::duration settle = std::chrono::seconds(2));

// What the model-transfer listener shares with its connections, made once when it first binds.
// The listener sets `pacing` and `traffic`: without `pacing` answers are not paced at all,
// without `traffic` no inference-pressure cap applies.
struct PeerServingState {
  std::filesystem::path manifest_path;
  std::shared_ptr<SwapCell<std::string>> token;    // the model-transfer token
  std::shared_ptr<SwapCell<std::string>> node_id;  // this worker's id, the grants' source
  std::shared_ptr<PeerSessionTable> sessions = std::make_shared<PeerSessionTable>();
  std::shared_ptr<PacingClock> pacing;
  std::shared_ptr<traffic::TrafficState> traffic;
  // Where the cache roots come from; none for this process's environment.
  std::optional<cache::CacheEnvironment> cache_env;
  std::shared_ptr<PeerRequestMemo> memo = new_peer_request_memo();
};

// The answer to one request of the model-transfer listener: 204 for the probe path, a file or a
// byte range of it (200 or 206, streamed and paced), or a GatewayError answer.
util::Task<GatewayResponse> serve_peer_files(GatewayRequest request,
                                             std::shared_ptr<PeerServingState> state);

// serve_peer_files before its refusal is turned into an answer.
util::Task<std::expected<GatewayResponse, GatewayError>> serve_peer_request(
    GatewayRequest request, std::shared_ptr<PeerServingState> state);

}  // namespace velmora::gateway
