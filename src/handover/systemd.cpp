/*
 * Checks whether the service manager can move a unit's main process to another pid, and makes that
 * move with an acknowledgement. The readiness path goes from environment variables to the cgroup
 * file, then to `systemctl`, and ends with a trial connection; the first check that does not pass
 * becomes the answer. The transfer path sends two datagrams over one socket, first the new main
 * pid and then a barrier carrying a pipe's write end, and waits for end of file on the read end.
 * The transfer does not repeat the unit checks, so callers run the readiness check beforehand.
 */
#include "handover/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/child.hpp"
#include "util/error.hpp"
#include "util/sd_notify.hpp"
#include "util/text.hpp"

namespace velmora::update {
namespace {

constexpr std::string_view kNoNotifySocket =
    "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
constexpr std::string_view kNotifySocketNotUtf8 = "NOTIFY_SOCKET is not valid UTF-8";
// One property of one unit: a service manager that takes longer is not answering.
constexpr std::chrono::seconds kSystemctlLimit{10};

// A cgroup file lists a few lines per hierarchy; anything this large is not one.
constexpr std::size_t kCgroupFileCap = 1024 * 1024;

// The default argument reads errno at the call site, so call this before anything else can
// overwrite errno.
std::error_code last_error(int err = errno) { return {err, std::generic_category()}; }

// Used only once INVOCATION_ID is known to be set, hence required is true and ready is false.
SystemdReadiness not_ready(std::string detail) { return {std::move(detail), true, false}; }

// The first cgroup path whose last component is a service: the worker's unit.
std::optional<std::string> unit_from_cgroups(const std::filesystem::path& cgroup_file) {
  std::expected<std::string, util::IoError> text = util::read_file(cgroup_file, kCgroupFileCap);
  if (!text) return std::nullopt;
  // For example, "0::/system.slice/demo.service" yields "demo.service", while a line ending in
  // "session-2.scope" is passed over. A path that continues below the service does not match
  // either, because only the last component is tested.
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline is still examined: `line` takes all of it and `rest` becomes
    // empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t slash = line.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
    if (last.ends_with(".service")) return std::string(last);
  }
  return std::nullopt;
}

// The unit's NotifyAccess value, or the reason it could not be read.
std::expected<std::string, std::string> notify_access_of(const std::string& unit,
                                                         const std::string& systemctl) {
  util::ProgramRun run;
  run.program = systemctl;
  run.args = {"show", "--property=NotifyAccess", "--value", unit};
  run.limit = kSystemctlLimit;
  run.empty_input = true;
  std::expected<util::ProgramOutput, util::ProgramFailure> ran = util::run_program(run);
  if (!ran) {
    if (ran.error().kind == util::ProgramFailure::Kind::kTimedOut) {
      return std::unexpected(fmt::format("{} show gave up after {}s", systemctl,
                                         std::chrono::seconds(kSystemctlLimit).count()));
    }
    if (ran.error().kind == util::ProgramFailure::Kind::kAborted) {
      return std::unexpected(systemctl + " show was stopped");
    }
    return std::unexpected(ran.error().error.system_message());
  }
  // The program ran but reported failure, so its trimmed error output becomes the reason.
  if (!ran->success()) {
    return std::unexpected(std::string(util::trim_unicode(util::utf8_lossy(ran->err))));
  }
  // The output ends in a newline; without the trim, "all\n" would fail the caller's exact
  // comparison with "all".
  return std::string(util::trim_unicode(util::utf8_lossy(ran->out)));
}

// Sends "BARRIER=1" with `write_end` attached: systemd closes its copy once it has processed
// everything sent before.
HandoverResult<void> send_barrier(int socket, int write_end) {
  static constexpr char kBarrier[] = "BARRIER=1";
  // The length is 9, not 10: the terminating NUL is not part of the message.
  iovec payload{const_cast<char*>(kBarrier), sizeof(kBarrier) - 1};
  // The union gives the byte buffer the alignment that a cmsghdr needs.
  union {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control{};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN excludes the trailing padding that CMSG_SPACE reserved: on 64-bit Linux that is 20
  // bytes of a 24-byte buffer.
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &write_end, sizeof(int));
  if (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) {
    return std::unexpected(
        HandoverError::systemd_io("send systemd notification barrier", last_error()));
  }
  return {};
}

// Waits until systemd has closed its copy of the pipe's write end.
HandoverResult<void> await_barrier(int read_end, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps interrupted polls from extending the wait: each retry gets only the
  // time that is left.
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    // Rounding up turns a remaining 0.4 ms into 1 ms rather than a poll that returns at once. The
    // clamp below matters once the deadline has passed, since a negative timeout would make poll
    // wait forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{read_end, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          HandoverError::systemd_io("wait for systemd notification barrier", last_error()));
    }
    if (n == 0) {
      return std::unexpected(
          HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
    }
    break;
  }
  // Closing the last write end wakes poll with POLLHUP, although only POLLIN was requested. The
  // read tells the cases apart: 0 bytes is end of file and means acknowledged.
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return std::unexpected(
        HandoverError::systemd_io("read systemd notification barrier", last_error()));
  }
  // Neither side is meant to write to this pipe, so a byte does not count as an acknowledgement.
  if (got > 0) {
    return std::unexpected(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
  }
  return {};
}

}  // namespace

HandoverResult<util::UniqueFd> connect_notify_socket(std::string_view address) {
  std::expected<util::UniqueFd, util::IoError> fd = util::connect_notify_socket(address);
  if (!fd) {
    return std::unexpected(
        HandoverError::systemd_io(std::move(fd.error().context), fd.error().code));
  }
  return std::move(*fd);
}

SystemdReadiness check_main_pid_transfer(const SystemdSettings& settings) {
  if (std::getenv("INVOCATION_ID") == nullptr) {
    return {"worker is not supervised by systemd; MainPID transfer is not required", false, true};
  }
  // Read raw: an empty or non-UTF-8 value must not count as unset.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (notify_socket == nullptr) return not_ready(std::string(kNoNotifySocket));
  if (*notify_socket == '\0') return not_ready("systemd exposed an empty NOTIFY_SOCKET");
  if (!util::is_utf8(notify_socket)) return not_ready(std::string(kNotifySocketNotUtf8));

  std::optional<std::string> unit = unit_from_cgroups(settings.cgroup_file);
  if (!unit) {
    return not_ready(fmt::format("cannot determine the worker systemd unit from {}",
                                 settings.cgroup_file.string()));
  }
  std::expected<std::string, std::string> access = notify_access_of(*unit, settings.systemctl);
  if (!access) {
    return not_ready(
        fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit, access.error()));
  }
  // The match is exact, so "main", "exec", "none" or an empty value all leave the worker not
  // ready.
  if (*access != "all") {
    return not_ready(
        fmt::format("systemd unit {} has NotifyAccess={}; reinstall it with "
                    "NotifyAccess=all",
                    *unit, *access));
  }
  // This connection is only a probe; it sends nothing and is closed on return.
  HandoverResult<util::UniqueFd> connected = connect_notify_socket(notify_socket);
  if (!connected) return not_ready(connected.error().to_string());
  return {"systemd notification socket is available for acknowledged MainPID transfer", true, true};
}

HandoverResult<void> require_main_pid_transfer(const SystemdSettings& settings) {
  SystemdReadiness readiness = check_main_pid_transfer(settings);
  // An unsupervised worker passes here, because its readiness is reported as true.
  if (!readiness.ready) return std::unexpected(HandoverError::systemd(std::move(readiness.detail)));
  return {};
}

HandoverResult<void> transfer_systemd_main_pid(std::uint32_t pid, const SystemdSettings& settings) {
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (notify_socket == nullptr) {
    // Both variables must be absent for the silent success. With NOTIFY_SOCKET set, the transfer
    // goes ahead even without INVOCATION_ID.
    if (std::getenv("INVOCATION_ID") == nullptr) return {};
    return std::unexpected(HandoverError::systemd(std::string(kNoNotifySocket)));
  }
  if (!util::is_utf8(notify_socket)) {
    return std::unexpected(HandoverError::systemd(std::string(kNotifySocketNotUtf8)));
  }
  HandoverResult<util::UniqueFd> socket = connect_notify_socket(notify_socket);
  if (!socket) return std::unexpected(std::move(socket.error()));

  // Assignments in one datagram are separated by newlines.
  const std::string main_pid =
      fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid);
  // This must precede the barrier, which confirms only messages sent before it.
  if (::send(socket->get(), main_pid.data(), main_pid.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(
        HandoverError::systemd_io("send systemd MainPID notification", last_error()));
  }
  int ends[2] = {-1, -1};
  // Close-on-exec keeps a program started meanwhile by another thread from inheriting the write
  // end and holding off end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(HandoverError::systemd_io("create systemd barrier pipe", last_error()));
  }
  util::UniqueFd read_end(ends[0]);
  util::UniqueFd write_end(ends[1]);
  if (auto sent = send_barrier(socket->get(), write_end.get()); !sent) return sent;
  // Only systemd's copy may keep the pipe open, or the end of file never comes.
  write_end.reset();
  // The MAINPID message has already gone out, so a timeout here means unconfirmed, not that
  // systemd kept the old main process.
  return await_barrier(read_end.get(), settings.acknowledgement_wait);
}

}  // namespace velmora::update
