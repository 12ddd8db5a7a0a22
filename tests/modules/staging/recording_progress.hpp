// A TransferProgress that records what a download tells it, and can turn cancelled once a given
// number of bytes has arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "modules/staging/peer/progress.hpp"

namespace velmora::staging {

// Counters and flags are atomics and the list of resumed sizes sits behind a mutex, so download
// threads may report while the test thread reads.
class RecordingProgress final : public TransferProgress {
 public:
  void add_bytes(std::uint64_t n) override {
    // fetch_add returns the total before this call, hence the extra n. With a limit of 10, calls
    // of 4 and 6 give 4 + 6 = 10, which already cancels.
    if (added.fetch_add(n) + n >= cancel_after.load()) cancelled.store(true);
  }
  void add_resumed_bytes(std::uint64_t n) override {
    std::lock_guard lock(mu);
    resumed.push_back(n);
  }
  void mark_file_state() override { ++marked; }
  void mark_file_verifying() override { ++marked; }
  bool is_cancelled() const override { return cancelled.load(); }
  TransferCheck check_cancelled() const override {
    return TransferCheck{
        cancelled.load() ? TransferCheck::Kind::kCancelled : TransferCheck::Kind::kNone,
        std::nullopt};
  }

  // Returns a copy made under the lock, so later reports cannot disturb the caller's list.
  std::vector<std::uint64_t> resumed_calls() const {
    std::lock_guard lock(mu);
    return resumed;
  }

  std::atomic<std::uint64_t> added{0};
  std::atomic<int> marked{0};
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> cancel_after{std::numeric_limits<std::uint64_t>::max()};

 private:
  mutable std::mutex mu;
  std::vector<std::uint64_t> resumed;
};

}  // namespace velmora::staging
