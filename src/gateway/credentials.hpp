// Values the gateway's listeners read on every request while a watcher replaces them, the file
// fingerprints by which the watchers notice that a credential file was rewritten, and the data
// gateway's credential files in the identity directory with the watcher that follows them.
//
// Every member is callable from any thread; the file readers block on the file system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <utility>

#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::gateway {

// A value that readers take without a lock and a writer replaces whole: a reader sees the old or
// the new value, never a mixture, and keeps what it loaded for as long as it holds the pointer.
template <class T>
class SwapCell {
 public:
  explicit SwapCell(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(T value) {
    value_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

struct FileFingerprint {
  // (seconds, nanoseconds) since the Unix epoch; none when the metadata or its time cannot be
  // read, or the time lies before the epoch.
  std::optional<std::pair<std::int64_t, std::uint32_t>> modified;
  // Meaningful only with `modified`.
  std::uint64_t length = 0;

  bool operator==(const FileFingerprint&) const = default;
};

// One stat of `path`, following links. Never fails: an unreadable file has no modification time.
FileFingerprint file_fingerprint(const std::filesystem::path& path);

// True when exactly one lacks the time, or both have it and time or length differ.
bool fingerprints_differ(const FileFingerprint& a, const FileFingerprint& b);

inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::string_view kDataGatewayCertFile = "data_gateway_cert.pem";
inline constexpr std::string_view kDataTokenFile = "data_token";
inline constexpr std::string_view kMetricsScrapeTokenFile = "metrics_scrape_token";

struct GatewayCredentials {
  std::string cert_pem;                             // the whole file, as read
  std::string key_pem;                              // the whole file, as read
  std::string data_token;                           // trimmed, never empty
  std::optional<std::string> metrics_scrape_token;  // trimmed, never empty when present

  bool operator==(const GatewayCredentials&) const = default;
};

// "data_gateway_key.pem" of `identity_dir` as it is, when readable UTF-8 holding more than white
// space; none otherwise.
std::optional<std::string> data_gateway_key_path(const std::filesystem::path& identity_dir);

// Key, certificate and data token present (non-blank, UTF-8) and the optional metrics-scrape
// token; none when any of the three required ones is missing.
std::optional<GatewayCredentials> load_gateway_credentials(
    const std::filesystem::path& identity_dir);

class ReloadingResolver;
class ReloadingClientVerifier;

// What the watcher follows and replaces: shared with the running gateway.
struct GatewayCredentialWatch {
  std::filesystem::path identity_dir;
  std::shared_ptr<ReloadingResolver> resolver;
  std::shared_ptr<SwapCell<std::string>> data_token;
  std::shared_ptr<SwapCell<std::optional<std::string>>> metrics_scrape_token;
  std::shared_ptr<SwapCell<std::string>> worker_id;
  std::shared_ptr<ReloadingClientVerifier> verifier;
  // The texts the gateway started with.
  std::string cert_pem;
  std::string key_pem;
  std::string ca_pem;
  // Bumped by the controller link right after it wrote new credentials. Null: the watcher only
  // polls. Must outlive the watcher.
  util::Watch<std::uint64_t>* changed = nullptr;
  std::chrono::steady_clock::duration period = std::chrono::seconds(30);
  // The version of `changed` read before the starting texts were: a bump after it, even one given
  // before the watcher first runs, starts a pass at once.
  std::uint64_t seen_version = 0;
};

// One pass every `period` or when `changed` moves: rotates the tokens, reloads the server leaf
// when the certificate or the key text changed (only a key that matches its leaf is taken; on
// failure the old pair stays and the new texts are forgotten, so the next pass tries again),
// reloads the worker CA and the worker id from the identity record. Never returns.
util::Task<void> watch_gateway_credentials(GatewayCredentialWatch watch);

}  // namespace velmora::gateway
