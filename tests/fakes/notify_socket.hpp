// A stand-in for the service manager's notification socket: an AF_UNIX datagram socket bound to a
// path in the test's directory (or to an abstract name) that collects what the worker sends to
// NOTIFY_SOCKET.
//
// Test helper: failures to set up abort the test binary with a message. Thread-safe for one reader;
// the worker may send from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class NotifySocket {
 public:
  // Binds at `path`, which must not exist yet.
  explicit NotifySocket(std::filesystem::path path);
  // Binds the abstract name `name` (no leading "@").
  static NotifySocket abstract(const std::string& name);
  ~NotifySocket();
  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  NotifySocket& operator=(NotifySocket&&) = delete;

  // The NOTIFY_SOCKET value that reaches this socket ("@name" for an abstract one).
  const std::string& address() const { return address_; }

  // The next datagram, waiting at most `limit`; none when nothing arrived.
  std::optional<std::string> receive(std::chrono::milliseconds limit);
  // Every datagram that has already arrived, without waiting.
  std::vector<std::string> drain();

 private:
  NotifySocket(int fd, std::string address, std::filesystem::path path)
      : fd_(fd), address_(std::move(address)), path_(std::move(path)) {}

  int fd_ = -1;
  std::string address_;
  std::filesystem::path path_;  // empty for an abstract name
};

}  // namespace velmora::testing
