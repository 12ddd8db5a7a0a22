// Unix sockets that connect but do not serve: the failure cases of a client that must not hang.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace velmora::testing {

// A socket file nobody listens on: bound, never listening, so connecting is refused.
class RefusingSocket {
 public:
  explicit RefusingSocket(std::filesystem::path path);
  ~RefusingSocket();
  RefusingSocket(const RefusingSocket&) = delete;
  RefusingSocket& operator=(const RefusingSocket&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A listener that accepts every connection and never sends a byte.
class SilentListener {
 public:
  explicit SilentListener(std::filesystem::path path);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // only the accepting thread touches it until it is joined
  std::thread thread_;
};

}  // namespace velmora::testing
