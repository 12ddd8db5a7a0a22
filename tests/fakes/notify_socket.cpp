/*
 * Binds a datagram socket and queues what arrives on it, in order, for a test to read. The
 * constructors hand the bound descriptor to a Collector, whose thread polls it and fills the
 * queue. next() and drain() also read the socket themselves under the same mutex, so they see a
 * datagram the thread has not reached yet. Passed descriptors are dealt with on receipt, before
 * their datagram is queued. A byte on an internal pipe ends the thread.
 */
#include "fakes/notify_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::testing {
namespace {

// Reads errno, so call it straight after the failing call; bind_datagram() sets errno itself where
// no system call failed.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "notify socket: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Binds a datagram socket to `name` (leading NUL: abstract); aborts on failure.
int bind_datagram(const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps one byte free for the terminating NUL of a path.
  if (name.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    die("socket name");
  }
  // Copied by size, since an abstract name starts with a NUL that would end a string copy at once.
  std::memcpy(address.sun_path, name.data(), name.size());
  // In an abstract name every counted byte is part of the name, so no terminator is counted. With
  // sun_path at offset 2, "/tmp/n" gives 2+6+1 = 9 and an abstract "n" gives 2+2 = 4.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) die("bind");
  return fd;
}

}  // namespace

// Owns the socket, the wake pipe and the kept descriptors, and closes them once its thread has
// ended.
struct NotifySocket::Collector {
  Collector(int socket, BarrierMode barrier) : fd(socket), mode(barrier) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe");
    wake_read = ends[0];
    wake_write = ends[1];
    thread = std::thread([this] { run(); });
  }

  // The thread must be joined before anything is closed, as it may still be polling these
  // descriptors.
  ~Collector() {
    const char stop = 0;
    while (::write(wake_write, &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    for (int kept_fd : kept) ::close(kept_fd);
    ::close(wake_read);
    ::close(wake_write);
    ::close(fd);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        die("poll");
      }
      // A stop wins over waiting datagrams, which are then dropped.
      if (fds[1].revents != 0) return;
      std::lock_guard lock(mutex);
      receive_pending();
    }
  }

  // Moves every datagram waiting on the socket into the queue. Holding the mutex keeps the order
  // of arrival when drain() and the thread both receive.
  void receive_pending() {
    for (;;) {
      char buffer[4096];
      iovec payload{buffer, sizeof(buffer)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
      msghdr message{};
      message.msg_iov = &payload;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      // Must not block: next() or drain() may have emptied the socket between poll() and the lock.
      const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got < 0) {
        if (errno == EINTR) continue;
        return;
      }
      Datagram datagram{std::string(buffer, static_cast<std::size_t>(got)), 0};
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // With 64-bit headers, two descriptors give (24 - 16) / 4 = 2.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed = -1;
          std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
          answer_barrier(passed);
          ++datagram.descriptors;
        }
      }
      queue.push_back(std::move(datagram));
      arrived.notify_all();
    }
  }

  // Takes ownership of the descriptor in each mode.
  void answer_barrier(int passed) {
    switch (mode) {
      case BarrierMode::kAcknowledge:
        ::close(passed);
        return;
      case BarrierMode::kWrite: {
        const char byte = 'x';
        (void)::write(passed, &byte, 1);
        ::close(passed);
        return;
      }
      case BarrierMode::kKeep:
        kept.push_back(passed);
        return;
    }
  }

  int fd;
  int wake_read = -1;
  int wake_write = -1;
  // Guards mode, queue and kept.
  std::mutex mutex;
  std::condition_variable arrived;
  BarrierMode mode;
  std::deque<Datagram> queue;
  std::vector<int> kept;
  std::thread thread;
};

// Members are initialised in declaration order, so path_ takes the path only after both other uses
// of it.
NotifySocket::NotifySocket(std::filesystem::path path, BarrierMode barrier)
    : collector_(std::make_unique<Collector>(bind_datagram(path.string(), false), barrier)),
      address_(path.string()),
      path_(std::move(path)) {}

NotifySocket::NotifySocket(std::unique_ptr<Collector> collector, std::string address,
                           std::filesystem::path path)
    : collector_(std::move(collector)), address_(std::move(address)), path_(std::move(path)) {}

NotifySocket NotifySocket::abstract(const std::string& name, BarrierMode barrier) {
  const int fd = bind_datagram(std::string(1, '\0') + name, true);
  return NotifySocket(std::make_unique<Collector>(fd, barrier), "@" + name, {});
}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : collector_(std::move(other.collector_)),
      address_(std::move(other.address_)),
      path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; clearing it keeps the old object's destructor from
  // removing the socket file.
  other.path_.clear();
}

NotifySocket::~NotifySocket() {
  // Ends the thread and closes the socket before its file goes.
  collector_.reset();
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void NotifySocket::set_barrier_mode(BarrierMode mode) {
  std::lock_guard lock(collector_->mutex);
  collector_->mode = mode;
}

std::optional<NotifySocket::Datagram> NotifySocket::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(collector_->mutex);
  collector_->receive_pending();
  // Waiting releases the mutex, which lets the thread fill the queue.
  if (!collector_->arrived.wait_for(lock, limit, [&] { return !collector_->queue.empty(); })) {
    return std::nullopt;
  }
  Datagram datagram = std::move(collector_->queue.front());
  collector_->queue.pop_front();
  return datagram;
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
  std::optional<Datagram> datagram = next(limit);
  if (!datagram) return std::nullopt;
  return std::move(datagram->text);
}

std::vector<std::string> NotifySocket::drain() {
  std::lock_guard lock(collector_->mutex);
  collector_->receive_pending();
  std::vector<std::string> out;
  for (Datagram& datagram : collector_->queue) out.push_back(std::move(datagram.text));
  collector_->queue.clear();
  return out;
}

}  // namespace velmora::testing
