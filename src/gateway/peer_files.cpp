/*
 * Answers a peer node's GET for a model file in this node's cache. A request passes through a
 * signed grant, the manifest's serving policy, a lookup confined to the granted repository, an
 * optional byte range and a limit on concurrent transfers; the first refusal in that order becomes
 * the answer. Verified grants and the policy are remembered between requests in a shared,
 * mutex-guarded memo, while disk work runs on the blocking pool. The answer carries an open
 * descriptor, a pacing callback and a guard that keeps the transfer counted until the body is
 * gone.
 */
#include "gateway/peer_files.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "modules/cache/layout.hpp"
#include "modules/manifest.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/binder.hpp"
#include "util/text.hpp"

namespace velmora::json {

// The JSON keys of a grant's signed payload. verify_transfer_grant parses through this record, so
// a renamed key no longer matches the grants that issuers sign.
template <>
struct Record<gateway::TransferGrant> {
  using T = gateway::TransferGrant;
  static constexpr std::string_view kName = "TransferGrant";
  static constexpr auto kFields = std::make_tuple(
      field("sourceNodeId", &T::source_node_id), field("destNodeId", &T::dest_node_id),
      field("kind", &T::kind), field("hfRepo", &T::hf_repo), field("revision", &T::revision),
      field("expiresAt", &T::expires_at));
};

}  // namespace velmora::json

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;

// Length of an HMAC-SHA256 result. The decoded signature must have exactly this size before it is
// compared.
constexpr std::size_t kGrantSignatureBytes = 32;
constexpr double kBytesPerMiB = 1048576.0;
// No chunk is ever worth a longer wait; keeps the schedule's arithmetic far from overflow.
constexpr double kLongestPaceSeconds = 86400.0;

// Call it directly after the failing system call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only: no sign, no white space, nothing that does not fit.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // An empty text is no number; this is what refuses "bytes=-", where both sides of the dash are
  // empty.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // After the digit check only overflow can fail here: 18446744073709551616 is one more than 64
  // bits hold and gives none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads one range, with both ends inclusive. For a total of 1000, "bytes=200-299" gives 200 to
// 299, "bytes=900-" and "bytes=-100" both give 900 to 999, and "bytes=900-5000" is cut to 900 to
// 999.
std::optional<ByteRange> byte_range_of(std::string_view value, std::uint64_t total) {
  // Refuses white space and control characters anywhere in the value, so the parsing below need
  // not skip any.
  for (char c : value) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  // A list of ranges is refused because the answer's body has a single offset and length.
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = value.find('-');
  // An empty file has no last byte: total - 1 below would wrap around to the largest 64-bit
  // number.
  if (dash == std::string_view::npos || total == 0) return std::nullopt;
  const std::string_view first = value.substr(0, dash);
  const std::string_view second = value.substr(dash + 1);
  ByteRange range;
  if (first.empty()) {
    const auto suffix = parse_decimal(second);
    if (!suffix || *suffix == 0) return std::nullopt;
    // A suffix longer than the file means the whole file: 5000 of 1000 bytes gives start 0, where
    // a plain subtraction would wrap.
    range.start = total - std::min(*suffix, total);
    range.end = total - 1;
  } else {
    const auto start = parse_decimal(first);
    if (!start) return std::nullopt;
    range.start = *start;
    range.end = total - 1;
    if (!second.empty()) {
      const auto end = parse_decimal(second);
      if (!end) return std::nullopt;
      range.end = std::min(*end, total - 1);
    }
  }
  // Catches a start at or past the end, such as 1000 in a file of 1000 bytes, and reversed ends
  // such as "5-2".
  if (range.start >= total || range.end < range.start) return std::nullopt;
  return range;
}

// Expiry and source are left out, so a renewed grant for the same destination, kind, repository
// and revision joins the session already counted.
PeerSessionKey session_key(const TransferGrant& grant) {
  return {grant.dest_node_id, grant.kind, grant.hf_repo, grant.revision};
}

// The part of the manifest that serving needs. An aggregate_mibps of 0 sets no aggregate rate,
// while a max_sessions of 0 still admits one session.
struct Policy {
  std::uint32_t aggregate_mibps = 0;
  std::uint32_t max_sessions = 0;
  std::string cache_root;
};

// Grants kept at most; past it the memo starts again empty.
constexpr std::size_t kRememberedGrants = 1024;

}  // namespace

// What successive requests share to avoid repeating the signature check and the manifest read. It
// is only a shortcut: losing an entry costs time, not correctness.
struct PeerRequestMemo {
  // A verified grant with the key and source it was checked against. A hit needs both to be equal,
  // so after the key or the node id changes the token is verified anew.
  struct Verified {
    std::string key;
    std::string source;
    TransferGrant grant;
  };

  explicit PeerRequestMemo(std::chrono::steady_clock::duration s) : settle(s) {}

  // How old the manifest's last change must be before its policy is remembered. It is const and
  // therefore read without mu.
  const std::chrono::steady_clock::duration settle;
  std::mutex mu;
  std::unordered_map<std::string, Verified> grants;    // by token; guarded by mu
  std::optional<std::pair<core::FileStamp, Policy>> policy;  // guarded by mu
};

std::shared_ptr<PeerRequestMemo> new_peer_request_memo(std::chrono::steady_clock::duration settle) {
  return std::make_shared<PeerRequestMemo>(settle);
}

namespace {

// verify_transfer_grant, with the signature and the payload checked once per token, key and
// source.
std::expected<TransferGrant, GatewayError> verify_remembered(PeerRequestMemo& memo,
                                                             const std::string& token,
                                                             const std::string& key,
                                                             const std::string& source,
                                                             std::uint64_t now_ms) {
  {
    std::lock_guard lock(memo.mu);
    const auto found = memo.grants.find(token);
    if (found != memo.grants.end() && found->second.key == key && found->second.source == source) {
      // Time moves on while a grant is remembered, so expiry is checked on every hit and not only
      // at the first verification.
      if (now_ms >= found->second.grant.expires_at) {
        return std::unexpected(GatewayError::missing_or_invalid_data_token());
      }
      return found->second.grant;
    }
  }
  // Runs without the lock, so the HMAC work does not hold up other requests. Two requests may
  // verify the same new token at once; both then store the same result.
  auto grant = verify_transfer_grant(token, key, source, now_ms);
  if (grant) {
    std::lock_guard lock(memo.mu);
    // Tokens come and go, and expired ones are not removed singly. Emptying the map bounds its
    // size; grants still in use are verified once more and return.
    if (memo.grants.size() >= kRememberedGrants) memo.grants.clear();
    memo.grants.insert_or_assign(token, PeerRequestMemo::Verified{key, source, *grant});
  }
  return grant;
}

// Steps that need the disk: the node manifest's peer-serving policy and the primary cache root.
std::expected<Policy, GatewayError> load_policy(const fs::path& manifest_path,
                                                const cache::CacheEnvironment& env,
                                                PeerRequestMemo& memo) {
  // Taken before the manifest is read, so that a change during the read shows up as a different
  // stamp further down.
  const std::optional<core::FileStamp> before = core::file_stamp_of(manifest_path);
  if (before) {
    std::lock_guard lock(memo.mu);
    if (memo.policy && memo.policy->first == *before) return memo.policy->second;
  }
  auto manifest = core::load_manifest(manifest_path);
  // A manifest that cannot be loaded refuses like one with serving turned off. Refusals are not
  // remembered, so the next request reads the file again.
  if (!manifest || !manifest->peer_serve.enabled || manifest->external_rental) {
    return std::unexpected(GatewayError::peer_serving_forbidden());
  }
  Policy policy;
  policy.aggregate_mibps = manifest->peer_serve.aggregate_mibps;
  policy.max_sessions = manifest->peer_serve.max_sessions;
  // The saved local models folder only decides the primary root when no cache disk is writable.
  const bool disk_is_primary =
      std::any_of(manifest->cache_disks.begin(), manifest->cache_disks.end(),
                  [](const core::CacheDisk& disk) { return !disk.read_only; });
  // Moves the manifest away; whatever is needed from it must be taken above this line.
  std::optional<core::Manifest> loaded(std::move(*manifest));
  policy.cache_root =
      disk_is_primary
          ? cache::resolve_cache_roots(loaded, std::nullopt, true, env).primary.host_path
          : cache::default_model_cache_roots(loaded, manifest_path, env).primary.host_path;
  // Kept only when the policy depends on the manifest alone, the file did not change while it was
  // read, and its last change is old enough to have moved its times had it changed since.
  const auto settled_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch() - memo.settle)
                                  .count();
  // With a settle time of 2 s, a manifest changed 1 s ago is used for this request but not kept,
  // because a second write within the same clock step could leave the stamp unchanged. One changed
  // 3 s ago is kept.
  if (disk_is_primary && before && core::file_stamp_of(manifest_path) == before &&
      before->mtime_ns < settled_before && before->ctime_ns < settled_before) {
    std::lock_guard lock(memo.mu);
    memo.policy.emplace(*before, policy);
  }
  return policy;
}

// Compares whole path components: "/cache/repo2" does not lie within "/cache/repo", although the
// text starts the same. Equal paths count as within. Both paths must already be resolved, since
// ".." and links are not interpreted here.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The path with every link resolved, and the object it names, held so that its metadata is that
// of the same object. The kernel resolves the whole path in one lookup and names what it found;
// where it cannot name it (no /proc, an object removed meanwhile), the path is walked here.
struct Resolved {
  fs::path path;
  util::UniqueFd handle;  // O_PATH
};

// None when the path cannot be opened or resolved.
std::optional<Resolved> resolve(const fs::path& path) {
  // O_PATH only names the object: it needs no read permission on the file and does not trigger
  // what opening a device or FIFO would.
  util::UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!handle) return std::nullopt;
  std::array<char, PATH_MAX + 1> name{};
  const std::string link = "/proc/self/fd/" + std::to_string(handle.get());
  const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
  const std::string_view named(name.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  // A full buffer may hold a cut-off name, and the kernel appends " (deleted)" to a removed
  // object's name. A file whose real name ends that way also takes the slower walk below.
  if (n > 0 && static_cast<std::size_t>(n) < name.size() && named.starts_with('/') &&
      !named.ends_with(" (deleted)")) {
    return Resolved{fs::path(named), std::move(handle)};
  }
  std::error_code ec;
  fs::path walked = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return Resolved{std::move(walked), std::move(handle)};
}

// Links inside the cache are allowed as long as they end within the repository, so both paths are
// resolved first and then compared.
std::expected<OpenedFile, GatewayError> open_repo_file(const fs::path& repo, const fs::path& file) {
  // The repository is resolved as well; if the cache root itself were reached through a link, the
  // file's resolved path would never lie below the unresolved one.
  const std::optional<Resolved> canonical_repo = resolve(repo);
  if (!canonical_repo) return std::unexpected(GatewayError::no_such_engine_route());
  const std::optional<Resolved> resolved_file = resolve(file);
  if (!resolved_file) return std::unexpected(GatewayError::no_such_engine_route());
  const fs::path& canonical_file = resolved_file->path;
  if (!lies_within(canonical_file, canonical_repo->path)) {
    return std::unexpected(GatewayError::peer_serving_forbidden());
  }
  struct stat st {};
  // Directories, devices and the like are refused here, before anything is opened for reading.
  if (::fstat(resolved_file->handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(GatewayError::peer_serving_forbidden());
  }
  // The resolved path has no links left, so the open can refuse them all. A link put into the path
  // after the check makes the open fail instead of leading elsewhere.
  auto opened = open_regular_file_no_links(canonical_file);
  if (!opened) return std::unexpected(GatewayError::no_such_engine_route());
  return std::move(*opened);
}

// Owns what the pacing of one answer needs, so the body may outlive the request's state.
util::Task<void> pace_shared(std::uint64_t bytes, std::uint32_t aggregate_mibps,
                             std::shared_ptr<traffic::TrafficState> traffic,
                             std::shared_ptr<PacingClock> clock) {
  if (traffic) {
    // pace_transfer takes references; awaiting it here keeps this coroutine's frame, and the
    // shared pointers in it, alive until it ends.
    auto paced = pace_transfer(bytes, aggregate_mibps, *traffic, *clock);
    co_await std::move(paced);
    co_return;
  }
  // No traffic gate known: only the aggregate rate applies.
  traffic::TrafficState unpressured;
  auto paced = pace_transfer(bytes, aggregate_mibps, unpressured, *clock);
  co_await std::move(paced);
}

// A granted file as the request names it: the repository folder, the revision, the rest.
struct FileTarget {
  std::string repo_dir;
  std::string revision;
  std::vector<std::string> rest;
};

// Checks the request path against the grant without touching the disk. With R as the granted
// repository's folder, "R/sub/a.bin" after the prefix gives repo_dir R and rest {sub, a.bin}.
std::expected<FileTarget, GatewayError> file_target(const TransferGrant& grant,
                                                    const std::string& path) {
  if (grant.kind != "models") return std::unexpected(GatewayError::peer_serving_forbidden());
  if (!path.starts_with(kPeerFilesPrefix) || path.size() == kPeerFilesPrefix.size()) {
    return std::unexpected(GatewayError::no_such_engine_route());
  }
  std::vector<std::string> segments;
  // The path is split before it is decoded, so an encoded slash cannot create another segment;
  // decode_path_segment refuses it.
  for (const std::string& raw : util::split_slashes(path.substr(kPeerFilesPrefix.size()))) {
    auto decoded = decode_path_segment(raw);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    segments.push_back(std::move(*decoded));
  }
  // A folder alone names no file.
  if (segments.size() < 2) return std::unexpected(GatewayError::no_such_engine_route());
  if (!grant.hf_repo || !grant.revision ||
      segments.front() != cache::hub_repo_dir_name(*grant.hf_repo)) {
    return std::unexpected(GatewayError::peer_serving_forbidden());
  }
  // The revision comes from the grant and not from the path, so a request cannot choose another
  // snapshot.
  FileTarget target{std::move(segments.front()), *grant.revision, {}};
  target.rest.assign(std::make_move_iterator(segments.begin() + 1),
                     std::make_move_iterator(segments.end()));
  return target;
}

}  // namespace

// A token is payload "." signature, both in base64url, and the signature covers the payload's
// encoded text. The payload is decoded and parsed only after the signature matched. Every failure
// returns the same error, without telling which check refused.
std::expected<TransferGrant, GatewayError> verify_transfer_grant(std::string_view token,
                                                                 std::string_view key,
                                                                 std::string_view expected_source,
                                                                 std::uint64_t now_ms) {
  const auto invalid = [] {
    return std::unexpected(GatewayError::missing_or_invalid_data_token());
  };
  const std::size_t dot = token.find('.');
  // Exactly one dot is accepted; a second one would leave the border between payload and signature
  // open.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return invalid();
  }
  const std::string_view payload_text = token.substr(0, dot);
  const auto signature = util::base64url_decode(token.substr(dot + 1));
  // The comparison below reads kGrantSignatureBytes from this buffer, so a shorter signature must
  // stop here.
  if (!signature || signature->size() != kGrantSignatureBytes) return invalid();

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // OpenSSL refuses a null key even when its length is 0.
  static const unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  // CRYPTO_memcmp takes the same time wherever the first difference lies, which a plain memcmp
  // does not promise.
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(payload_text.data()), payload_text.size(), mac,
           &mac_len) == nullptr ||
      mac_len != kGrantSignatureBytes ||
      CRYPTO_memcmp(mac, signature->data(), kGrantSignatureBytes) != 0) {
    return invalid();
  }

  const auto payload = util::base64url_decode(payload_text);
  if (!payload) return invalid();
  auto grant = json::from_text<TransferGrant>(*payload);
  if (!grant) return invalid();
  // The grant must name this node as its source. The expiry instant itself is already too late:
  // with expires_at 1000, a now_ms of 999 passes and 1000 does not.
  if (grant->source_node_id != expected_source || util::trim_unicode(grant->dest_node_id).empty() ||
      now_ms >= grant->expires_at) {
    return invalid();
  }
  return std::move(*grant);
}

std::uint64_t now_unix_millis() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // With a clock set before 1970 the count is negative; cast to unsigned it would become a huge
  // time and every grant would look expired.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(since.count());
}

// Decodes percent escapes once and then checks the result, so "%2e%2e" is refused just like "..".
// Decoding is not repeated: "%2541" becomes "%41" and stays so.
std::expected<std::string, GatewayError> decode_path_segment(std::string_view segment) {
  const auto forbidden = [] { return std::unexpected(GatewayError::peer_serving_forbidden()); };
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      decoded.push_back(segment[i]);
      continue;
    }
    // An escape needs three characters from i on; "%4" at the end of a segment is refused.
    if (segment.size() - i < 3) return forbidden();
    const int high = hex_digit(segment[i + 1]);
    const int low = hex_digit(segment[i + 2]);
    if (high < 0 || low < 0) return forbidden();
    // "%41" gives 4 * 16 + 1 = 65, the letter A.
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // The length 3 is given explicitly because the set contains a NUL, at which a plain C string
  // would end.
  if (!util::is_utf8(decoded) || decoded.empty() || decoded == "." || decoded == ".." ||
      decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return forbidden();
  }
  return decoded;
}

std::expected<ByteRange, GatewayError> parse_byte_range(std::string_view value,
                                                        std::uint64_t total) {
  if (auto range = byte_range_of(value, total)) return *range;
  return std::unexpected(GatewayError::invalid_byte_range(total));
}

PeerSessionTable::Guard::Guard(std::shared_ptr<PeerSessionTable> table, PeerSessionKey key)
    : table_(std::move(table)), key_(std::move(key)) {}

// Takes the table's mutex through release, so a guard must not be destroyed by code that already
// holds it.
PeerSessionTable::Guard::~Guard() {
  if (table_) table_->release(key_);
}

// Limits distinct transfers, not requests. With max_sessions 2 and transfers A and B running,
// another file of A only raises A's count, while C gets null until A or B has dropped its last
// guard.
std::unique_ptr<PeerSessionTable::Guard> PeerSessionTable::admit(
    const std::shared_ptr<PeerSessionTable>& table, const PeerSessionKey& key,
    std::uint32_t max_sessions) {
  {
    std::lock_guard lock(table->mu_);
    auto& entries = table->entries_;
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const Entry& entry) { return entry.key == key; });
    if (found != entries.end()) {
      ++found->count;
    } else if (entries.size() >= std::max<std::uint32_t>(max_sessions, 1)) {
      return nullptr;
    } else {
      entries.push_back({key, 1});
    }
  }
  return std::make_unique<Guard>(table, key);
}

std::vector<PeerSessionTable::Entry> PeerSessionTable::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void PeerSessionTable::release(const PeerSessionKey& key) {
  std::lock_guard lock(mu_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.key == key; });
  if (found == entries_.end()) return;
  if (found->count <= 1) {
    // The order of entries has no meaning, so the last one fills the gap. The test avoids moving
    // an entry onto itself.
    if (found != entries_.end() - 1) *found = std::move(entries_.back());
    entries_.pop_back();
  } else {
    --found->count;
  }
}

// Waits as long as `bytes` should take at the lower of the aggregate rate and the traffic cap, and
// not at all when neither is set. At 100 MiB/s a chunk of 4 MiB is worth 0.04 s; a cap of 10485760
// bytes per second makes it 0.4 s.
util::Task<void> pace_transfer(std::uint64_t bytes, std::uint32_t aggregate_mibps,
                               traffic::TrafficState& traffic, PacingClock& clock) {
  auto cap_task = traffic::traffic_cap(traffic);
  const std::optional<std::uint64_t> cap = co_await std::move(cap_task);
  double rate = 0;
  if (aggregate_mibps > 0) {
    const double aggregate = static_cast<double>(aggregate_mibps) * kBytesPerMiB;
    rate = cap && static_cast<double>(*cap) < aggregate ? static_cast<double>(*cap) : aggregate;
  } else if (cap) {
    rate = static_cast<double>(*cap);
  } else {
    co_return;
  }
  // A cap of 0 counts as one byte per second, which avoids a division by zero; the upper limit
  // then bounds the result.
  const double seconds =
      std::min(static_cast<double>(bytes) / std::max(rate, 1.0), kLongestPaceSeconds);
  const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  // The clock is shared between answers, so the wait depends on what they have reserved too and
  // may differ from this chunk's own delay.
  const std::chrono::steady_clock::duration wait =
      clock.reserve(std::chrono::steady_clock::now(), delay);
  if (wait > std::chrono::steady_clock::duration::zero()) {
    auto sleep = util::sleep_for(wait);
    co_await std::move(sleep);
  }
}

std::expected<OpenedFile, std::error_code> open_regular_file_no_links(const fs::path& path,
                                                                      NoLinkLookup lookup) {
  // Non-blocking so that a FIFO put in the file's place cannot hold the open.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!path.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto opened = util::open_no_follow(path, kFlags, lookup);
  if (!opened) return std::unexpected(opened.error());
  util::UniqueFd fd = std::move(*opened);
  // Type and size are read from the open descriptor, so they belong to the very file that will be
  // sent.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Non-blocking mode was wanted for the open alone; it is cleared once the file is known to be
  // regular.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

util::Task<std::expected<GatewayResponse, GatewayError>> serve_peer_request(
    GatewayRequest request, std::shared_ptr<PeerServingState> state) {
  const std::string path(request.path());
  // The probe is answered before the token check and carries neither body nor policy information.
  if (request.method == "GET" && path == kModelTransferProbePath) {
    GatewayResponse probe;
    probe.status = 204;
    co_return probe;
  }
  if (request.method != "GET") co_return std::unexpected(GatewayError::no_such_engine_route());

  const std::optional<std::string> token = bearer_token(request.headers);
  if (!token) co_return std::unexpected(GatewayError::missing_or_invalid_data_token());
  // Key and node id are loaded once; the pointers keep these values alive even if a watcher
  // replaces them during the request.
  const std::shared_ptr<const std::string> key = state->token->load();
  const std::shared_ptr<const std::string> node_id = state->node_id->load();
  auto grant = verify_remembered(*state->memo, *token, *key, *node_id, now_unix_millis());
  if (!grant) co_return std::unexpected(std::move(grant.error()));

  // The checks that need no disk, made before the policy is known; a refusal among them is given
  // only once the policy has allowed serving at all, in the order of the checks.
  auto target = file_target(*grant, path);

  const cache::CacheEnvironment env =
      state->cache_env ? *state->cache_env : cache::process_cache_environment();
  // One trip to the blocking pool for the policy and the file.
  auto job = util::spawn_blocking(
      [manifest_path = state->manifest_path, env, memo = state->memo,
       target]() -> std::expected<std::pair<Policy, OpenedFile>, GatewayError> {
        auto policy = load_policy(manifest_path, env, *memo);
        if (!policy) return std::unexpected(std::move(policy.error()));
        if (!target) return std::unexpected(target.error());
        const fs::path repo = cache::hub_subdir(policy->cache_root) / target->repo_dir;
        // The full path is repo/snapshots/revision/rest. The file may be a link to elsewhere in
        // the repository, which open_repo_file follows and checks.
        fs::path file = repo / "snapshots" / target->revision;
        for (const std::string& segment : target->rest) file /= segment;
        auto opened = open_repo_file(repo, file);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return std::pair{std::move(*policy), std::move(*opened)};
      });
  auto prepared = co_await std::move(job);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const Policy* policy = &prepared->first;
  OpenedFile* opened = &prepared->second;
  const std::uint64_t total = opened->size;

  std::optional<ByteRange> range;
  // Checked before admission, so a bad range does not take up a session.
  if (const std::string* value = request.header("range")) {
    auto parsed = parse_byte_range(*value, total);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    range = *parsed;
  }

  // The last step that can refuse. From here on the guard holds the session, and any early exit
  // gives it back.
  std::unique_ptr<PeerSessionTable::Guard> guard =
      PeerSessionTable::admit(state->sessions, session_key(*grant), policy->max_sessions);
  if (!guard) co_return std::unexpected(GatewayError::transfer_session_busy());

  GatewayResponse answer;
  answer.status = range ? 206 : 200;
  answer.headers.push_back({"accept-ranges", "bytes"});
  if (range) {
    answer.headers.push_back({"content-range", "bytes " + std::to_string(range->start) + "-" +
                                                   std::to_string(range->end) + "/" +
                                                   std::to_string(total)});
  }
  FileBody body;
  body.file = std::move(opened->fd);
  body.offset = range ? range->start : 0;
  // Both ends are inclusive: 200 to 299 is 299 - 200 + 1 = 100 bytes.
  body.length = range ? range->end - range->start + 1 : total;
  // Without a pacing clock the body is sent unthrottled, whatever the policy's rate.
  if (state->pacing) {
    body.pace = [aggregate = policy->aggregate_mibps, traffic = state->traffic,
                 clock = state->pacing](std::uint64_t bytes) {
      return pace_shared(bytes, aggregate, traffic, clock);
    };
  }
  // Ties the session to the body: it stays counted while the file is being sent, long after this
  // function has returned.
  body.hold = std::shared_ptr<PeerSessionTable::Guard>(std::move(guard));
  answer.file = std::move(body);
  co_return answer;
}

// Turns a refusal into an ordinary error response, so the caller always receives something to
// send.
util::Task<GatewayResponse> serve_peer_files(GatewayRequest request,
                                             std::shared_ptr<PeerServingState> state) {
  auto served = serve_peer_request(std::move(request), std::move(state));
  auto outcome = co_await std::move(served);
  if (!outcome) co_return gateway_error_response(std::move(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace velmora::gateway
