/*
 * Decides whether an app container serves by looking at it repeatedly: each look asks the engine
 * for the container's state and, when that settles nothing, sends one HTTP request to the app. The
 * port is derived from the manifest once, before the first look. Below the loop sit plain socket
 * steps that turn a failure into a short text, and the latest such text becomes the note in the
 * final verdict. A look that finds no answer is thus no failure by itself; the container's state
 * and the elapsed window decide.
 */
#include "modules/appcontainer/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::docker {
namespace {

using ProbeClock = std::chrono::steady_clock;

constexpr std::uint16_t kWorkerHealthPort = 8001;
constexpr std::uint16_t kAppDefaultPort = 8080;
// Bounds how much of an answer is read, since only the first two words of its first line matter. A
// first line longer than this still parses from its leading part.
constexpr std::size_t kStatusReadLimit = 256;

// A variable that is absent and one that does not parse as a port both give nullopt, so callers
// fall through to their next choice in either case.
std::optional<std::uint16_t> manifest_env_port(const core::Manifest& manifest,
                                               std::string_view name) {
  auto it = manifest.env.find(std::string(name));
  if (it == manifest.env.end()) return std::nullopt;
  return core::parse_port(it->second);
}

std::string probe_error_text(int err) {
  return util::IoError::from_errno({}, err).system_message();
}

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
// 500000 us. The clamp to 1 ms matters because a zero timeval would switch the socket timeout off
// instead of making it short.
timeval as_timeval(std::chrono::milliseconds span) {
  const auto clamped = std::max(span, std::chrono::milliseconds(1));
  return {.tv_sec = static_cast<time_t>(clamped.count() / 1000),
          .tv_usec = static_cast<suseconds_t>((clamped.count() % 1000) * 1000)};
}

// Room for either address family; `length` is the size of the one actually filled in, which
// connect needs beside the storage.
struct ProbeAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Accepts literal IPv4 or IPv6 addresses only and looks no name up, so it cannot block on a
// resolver. An empty host, as from a container without an address, gives nullopt.
std::optional<ProbeAddress> probe_address(const std::string& host, std::uint16_t port) {
  ProbeAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

// A blocking connection whose connect is bounded by `connect_limit` and whose every later read
// and write by `io_limit`; the error is the OS error of the step that failed.
std::expected<util::UniqueFd, int> connect_bounded(const ProbeAddress& address,
                                                   std::chrono::milliseconds connect_limit,
                                                   std::chrono::milliseconds io_limit) {
  // Non-blocking at first, so that connect returns at once with EINPROGRESS and the wait can be
  // bounded by poll.
  util::UniqueFd fd(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    const auto deadline = ProbeClock::now() + connect_limit;
    for (;;) {
      // Recomputed on each pass, so a poll interrupted by a signal resumes with the time left, not
      // with the full limit. Rounding up turns a remaining 0.4 ms into 1 ms; truncation would give
      // 0 and report a timeout before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now());
      if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
      pollfd waiting{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (ready == 0) return std::unexpected(ETIMEDOUT);
      break;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart and carries the reason, such as a refused connection.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return std::unexpected(errno);
    }
    if (error != 0) return std::unexpected(error);
  }
  // Back to blocking mode, because the receive and send timeouts below take effect only on calls
  // that block.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  const timeval io = as_timeval(io_limit);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &io, sizeof(io)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &io, sizeof(io)) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

// The status code of "HTTP/1.x 200 OK": the first line, its first word an HTTP version, its
// second a three-digit number.
std::optional<unsigned> parse_status_line(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n'));
  auto word = [&line](std::size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
    return line.substr(start, at - start);
  };
  std::size_t at = 0;
  if (!word(at).starts_with("HTTP/")) return std::nullopt;
  const std::string_view code = word(at);
  unsigned status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The whole word must be digits and exactly three of them: "HTTP/1.1 204 No Content" gives 204,
  // while "20x" and "0200" give nothing.
  if (error != std::errc() || end != code.data() + code.size() || code.size() != 3) {
    return std::nullopt;
  }
  return status;
}

// One "GET /health": the status, or the note saying why there is none.
std::expected<unsigned, std::string> http_health_status(const std::string& host, std::uint16_t port,
                                                        const ProbeTimes& times) {
  const std::optional<ProbeAddress> address = probe_address(host, port);
  if (!address) {
    return std::unexpected(fmt::format("bad address {}:{}: invalid IP address syntax", host, port));
  }
  auto connected = connect_bounded(*address, times.connect, times.io);
  if (!connected) {
    return std::unexpected(
        fmt::format("connect {}:{}: {}", host, port, probe_error_text(connected.error())));
  }
  const util::UniqueFd fd = std::move(*connected);
  // An IPv6 host needs brackets in the Host header, as in "[::1]:8080", to keep its colons apart
  // from the one before the port.
  const std::string request =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", "/health",
                  address->storage.ss_family == AF_INET6 ? "[" + host + "]" : host, port);
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a connection the app has closed into an EPIPE error; without
    // it SIGPIPE could end the process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write: {}", probe_error_text(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string head(kStatusReadLimit, '\0');
  std::size_t got = 0;
  // Until the status line is complete, the limit is reached or the app closes the connection.
  while (got < head.size() && head.find('\n') >= got) {
    const ssize_t n = ::recv(fd.get(), head.data() + got, head.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("read: {}", probe_error_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that were never received. With them, an answer that ends in "HTTP/1.0
  // 200" without a newline would have a second word longer than three characters and be rejected.
  head.resize(got);
  const std::optional<unsigned> status = parse_status_line(head);
  if (!status) return std::unexpected(std::string("could not parse HTTP status line"));
  return *status;
}

}  // namespace

std::uint16_t app_health_port(const core::Manifest& manifest) {
  if (manifest.mode == "worker") {
    return manifest_env_port(manifest, "VLMR_WORKER_HEALTH_PORT").value_or(kWorkerHealthPort);
  }
  // Order is precedence, and an unusable value does not stop the search: with VLMR_PORT
  // unparseable and PORT "9000" the result is 9000.
  for (std::string_view name : {"VLMR_PORT", "PORT"}) {
    if (auto port = manifest_env_port(manifest, name)) return *port;
  }
  return kAppDefaultPort;
}

ProbeOutcome probe_app_container_health(const DockerCli& docker, const core::Manifest& manifest,
                                        std::string_view container, const ProbeTimes& times) {
  const std::uint16_t port = app_health_port(manifest);
  const auto started = ProbeClock::now();
  bool restarted = false;
  std::string note;
  ContainerState state;
  for (;;) {
    state = docker.inspect(container);
    // Checked before anything else, so a stopped container ends the probe at once instead of using
    // up the window.
    if (state.status == "exited" || state.status == "dead") {
      return {false, fmt::format("container exited (status: {})", state.status)};
    }
    // A restart policy keeps bringing a crashing app back; between crashes it looks like it runs,
    // and on a slow machine its short pauses fall between the looks. The engine's count of its
    // restarts shows the crash whatever moment a look catches: every probe follows a "docker
    // start", which sets that count to zero.
    if (state.status == "restarting" || state.restart_count > 0) restarted = true;
    // The engine's verdict is final both ways. Another value, such as "starting", falls through to
    // the HTTP request, so a 200 can settle the matter before the engine's check does.
    if (state.health == "healthy") return {true, "docker healthcheck: healthy"};
    if (state.health == "unhealthy") return {false, "docker healthcheck reports unhealthy"};

    // With host networking the app listens on the node's own interfaces, so loopback reaches it;
    // otherwise the container's own address is used.
    const std::string host = manifest.network_mode == "host" ? "127.0.0.1" : state.ip_address;
    auto status = http_health_status(host, port, times);
    if (status && *status == 200) {
      return {true, fmt::format("HTTP 200 on {}:{}/health", host, port)};
    }
    note = status ? fmt::format("HTTP {} on {}:{}/health", *status, host, port)
                  : std::move(status.error());

    // Tested after the look, so even a zero window gets one full look. With the defaults, a look
    // ending at 59.8 s is followed by a pause and one more look.
    if (ProbeClock::now() - started >= times.window) break;
    // Every later docker call would fail at once; polling on would only hold the worker's stop.
    if (docker_work_stopped()) return {false, "the worker is stopping"};
    std::this_thread::sleep_for(times.interval);
  }
  // `state` comes from the last look while `restarted` remembers any earlier one, so a container
  // that runs now but was restarted during the window is not accepted.
  if (state.running && !restarted) {
    return {true, fmt::format("running but health probe inconclusive ({}); accepted as up", note)};
  }
  return {false, fmt::format("timed out after {}s ({})",
                             std::chrono::duration_cast<std::chrono::seconds>(times.window).count(),
                             note)};
}

}  // namespace velmora::docker
