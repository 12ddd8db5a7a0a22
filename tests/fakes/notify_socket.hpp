// A stand-in for the service manager's notification socket: an AF_UNIX datagram socket bound to a
// path in the test's directory (or to an abstract name) that collects what the worker sends to
// NOTIFY_SOCKET, and answers "BARRIER=1" datagrams as its barrier mode says.
//
// A thread of its own receives from the moment of construction, so a barrier is answered while
// the sender blocks on it, whether or not the test is reading. Test helper: failures to set up
// abort the test binary with a message. Thread-safe; the worker may send from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class NotifySocket {
 public:
  // What happens to the descriptors a datagram carries (systemd's barrier pipe).
  enum class BarrierMode {
    kAcknowledge,  // closed at once, as systemd does once it has processed what came before
    kWrite,        // one byte written into it, then closed
    kKeep,         // held open until the socket is destroyed: a service manager that never answers
  };

  struct Datagram {
    std::string text;
    std::size_t descriptors = 0;  // passed with SCM_RIGHTS
  };

  // Binds at `path`, which must not exist yet.
  explicit NotifySocket(std::filesystem::path path,
                        BarrierMode barrier = BarrierMode::kAcknowledge);
  // Binds the abstract name `name` (no leading "@").
  static NotifySocket abstract(const std::string& name,
                               BarrierMode barrier = BarrierMode::kAcknowledge);
  ~NotifySocket();
  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  NotifySocket& operator=(NotifySocket&&) = delete;

  // The NOTIFY_SOCKET value that reaches this socket ("@name" for an abstract one).
  const std::string& address() const { return address_; }

  // Applies to the datagrams received from now on.
  void set_barrier_mode(BarrierMode mode);

  // The next datagram, waiting at most `limit`; none when nothing arrived.
  std::optional<Datagram> next(std::chrono::milliseconds limit);
  // next()'s text.
  std::optional<std::string> receive(std::chrono::milliseconds limit);
  // The texts of every datagram that has already been sent, without waiting.
  std::vector<std::string> drain();

 private:
  struct Collector;
  NotifySocket(std::unique_ptr<Collector> collector, std::string address,
               std::filesystem::path path);

  std::unique_ptr<Collector> collector_;
  std::string address_;
  std::filesystem::path path_;  // empty for an abstract name
};

}  // namespace velmora::testing
