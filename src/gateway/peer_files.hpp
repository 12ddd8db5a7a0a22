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

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/credentials.hpp"
#include "gateway/relay.hpp"
#include "gateway/serve/http.hpp"
#include "modules/cache/roots.hpp"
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

// The shared next-send instant of every peer transfer of one listener.
struct PacingClock {
  explicit PacingClock(std::chrono::steady_clock::time_point start) : next(start) {}
  std::mutex mu;
  std::chrono::steady_clock::time_point next;  // guarded by mu
};

// Waits until `bytes` may be sent: after the traffic gate's cap is known (held transfers wait
// here), at the rate min(cap, aggregate_mibps MiB/s) on the shared schedule; at once when there is
// neither cap nor aggregate rate.
util::Task<void> pace_transfer(std::uint64_t bytes, std::uint32_t aggregate_mibps,
                               traffic::TrafficState& traffic, PacingClock& clock);

// What the model-transfer listener shares with its connections, made once when it first binds.
struct PeerServingState {
  std::filesystem::path manifest_path;
  std::shared_ptr<SwapCell<std::string>> token;    // the model-transfer token
  std::shared_ptr<SwapCell<std::string>> node_id;  // this worker's id, the grants' source
  std::shared_ptr<PeerSessionTable> sessions = std::make_shared<PeerSessionTable>();
  std::shared_ptr<PacingClock> pacing;
  std::shared_ptr<traffic::TrafficState> traffic;
  // Where the cache roots come from; none for this process's environment.
  std::optional<cache::CacheEnvironment> cache_env;
};

// The answer to one request of the model-transfer listener: 204 for the probe path, a file or a
// byte range of it (200 or 206, streamed and paced), or a GatewayError answer.
util::Task<GatewayResponse> serve_peer_files(GatewayRequest request,
                                             std::shared_ptr<PeerServingState> state);

}  // namespace velmora::gateway
