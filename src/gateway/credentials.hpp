// Values the gateway's listeners read on every request while a watcher replaces them, and the
// file fingerprints by which the watchers notice that a credential file was rewritten.
//
// Every member is callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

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

}  // namespace velmora::gateway
