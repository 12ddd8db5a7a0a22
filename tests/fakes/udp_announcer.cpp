/*
 * Answers UDP discovery queries from a background thread and logs what arrived. The thread's loop
 * in run() waits on the socket and on an eventfd that the public methods write to when a change
 * must be noticed at once. The responder, the flood settings, the log and the stop flag are shared
 * under one mutex, while the last sender and the flood schedule belong to the loop alone. Each
 * datagram is timed, logged and announced to waiters before its replies go out.
 */
#include "fakes/udp_announcer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace velmora::testing {
namespace {

// Reports errno, so it has to be called before anything else can overwrite it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "udp announcer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes dotted IPv4 only; a host name aborts. inet_pton leaves errno unset for bad text, so
  // fail() would print a misleading reason.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "udp announcer: bad address %s\n", address.c_str());
    std::abort();
  }
  return addr;
}

int bound_udp_socket(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const sockaddr_in addr = ipv4(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  return fd;
}

void send_to(int fd, const std::string& payload, const sockaddr_in& to) {
  (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
}

}  // namespace

// The ordered type keeps the keys as listed here. The expiry key is written even when unset, as
// null.
std::string announce_datagram(const AnnounceSpec& spec) {
  nlohmann::ordered_json announce = {
      {"v", 2},
      {"kind", "zorudivezi.announce"},
      {"cluster", spec.cluster},
      {"host", spec.host},
      {"mtls_port", spec.mtls_port},
      {"spki_pin", spec.spki_pin},
      {"enrollment_mode", spec.enrollment_mode},
  };
  announce["enrollment_expires_at"] = spec.enrollment_expires_at
                                          ? nlohmann::ordered_json(*spec.enrollment_expires_at)
                                          : nlohmann::ordered_json(nullptr);
  return announce.dump();
}

AnnounceResponder always_reply(std::vector<AnnounceReply> replies) {
  // Returns a copy of the stored replies on each call, so the responder can be used any number of
  // times.
  return [replies = std::move(replies)](const ReceivedDatagram&) { return replies; };
}

UdpAnnouncer::UdpAnnouncer(AnnounceResponder responder, std::string address, std::uint16_t port)
    : responder_(std::move(responder)) {
  fd_ = bound_udp_socket(address, port);
  // Arrival times come from the kernel: the announcer's own thread may be scheduled late under
  // load, and stamping on read would then squeeze the gaps between datagrams it sees.
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) fail("SO_TIMESTAMPNS");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel picks the port at bind, so the real one has to be read back.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) fail("getsockname");
  port_ = ntohs(bound.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) fail("eventfd");
  // Started last, because run() uses both descriptors straight away.
  thread_ = std::thread([this] { run(); });
}

UdpAnnouncer::~UdpAnnouncer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The loop may be in a poll without timeout, so setting the flag alone could leave join()
  // waiting forever. The descriptors are closed only after the join, when the thread can no longer
  // use them.
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(fd_);
}

void UdpAnnouncer::set_responder(AnnounceResponder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void UdpAnnouncer::start_flood(std::string payload, std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(mu_);
    flood_payload_ = std::move(payload);
    flood_interval_ = interval;
  }
  // Without this wake-up an idle loop would notice the flood only when the next datagram came in.
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
}

// No wake-up is needed, as the loop sees the missing payload on its next turn. A datagram whose
// payload was already copied can still go out after this returns.
void UdpAnnouncer::stop_flood() {
  std::lock_guard lock(mu_);
  flood_payload_.reset();
}

std::vector<ReceivedDatagram> UdpAnnouncer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool UdpAnnouncer::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts everything since construction, not just arrivals after the call, so a count already
  // reached returns at once.
  return arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

void UdpAnnouncer::run() {
  using Clock = std::chrono::steady_clock;
  std::optional<sockaddr_in> last_sender;
  Clock::time_point next_flood = Clock::now();
  // Larger than the biggest IPv4 UDP payload (65507 bytes), so nothing is cut short.
  std::array<char, 65536> buffer{};
  for (;;) {
    std::optional<std::string> flood;
    std::chrono::milliseconds interval{0};
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      flood = flood_payload_;
      interval = flood_interval_;
    }
    // Blocks until a datagram or a wake-up; a flood with no sender yet waits here too.
    int timeout_ms = -1;
    if (flood && last_sender) {
      const Clock::time_point now = Clock::now();
      if (now >= next_flood) {
        send_to(fd_, *flood, *last_sender);
        // Counted from now, not from the missed time, so a late thread does not catch up with a
        // burst. At a 50 ms interval, a datagram arriving 20 ms after a send leaves a timeout of
        // about 30.
        next_flood = now + interval;
      }
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next_flood - Clock::now()).count());
      // poll takes a negative timeout as forever, which would stall an overdue flood.
      if (timeout_ms < 0) timeout_ms = 0;
    }
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[1].revents & POLLIN) {
      // The read resets the counter; otherwise poll would keep returning at once. One read clears
      // several wake-ups.
      std::uint64_t drained = 0;
      (void)::read(wake_fd_, &drained, sizeof drained);
    }
    if (!(fds[0].revents & POLLIN)) continue;

    sockaddr_in from{};
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // poll can report a datagram that the kernel then drops, for instance on a bad checksum. A
    // blocking read would then hold up floods and shutdown.
    const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) continue;
    const auto read_at = Clock::now();
    const auto read_at_wall = std::chrono::system_clock::now();
    last_sender = from;

    ReceivedDatagram datagram;
    datagram.payload.assign(buffer.data(), static_cast<std::size_t>(n));
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
    datagram.from_address = text.data();
    datagram.from_port = ntohs(from.sin_port);
    datagram.at = read_at;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const auto arrived_wall = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
      // How long the datagram waited for this thread, moved onto the steady clock.
      const auto waited = read_at_wall - arrived_wall;
      // If the kernel's stamp is 30 ms older than the wall time at reading, the arrival is set to
      // read_at minus 30 ms. A wall clock set back in between gives a negative wait, and the time
      // of reading stays.
      if (waited > Clock::duration::zero()) datagram.at = read_at - waited;
    }

    AnnounceResponder responder;
    {
      std::lock_guard lock(mu_);
      // Copied so that the responder runs without the lock and can be replaced meanwhile; a
      // replacement counts from the next datagram.
      responder = responder_;
      received_.push_back(datagram);
    }
    arrived_.notify_all();
    if (!responder) continue;
    for (const AnnounceReply& reply : responder(datagram)) {
      if (!reply.from_address) {
        send_to(fd_, reply.payload, from);
        continue;
      }
      // An address this host does not have makes the bind fail and aborts.
      const int other = bound_udp_socket(*reply.from_address, 0);
      send_to(other, reply.payload, from);
      ::close(other);
    }
  }
}

}  // namespace velmora::testing
