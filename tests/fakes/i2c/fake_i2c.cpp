// A preload stand-in for the i2c-dev character devices. Loaded with LD_PRELOAD, it answers
// open("/dev/i2c-N") and ioctl(fd, I2C_RDWR, ...) from the simulated bus of the scenario named by
// FAKE_I2C_SCENARIO (format: tests/support/i2c_sim.hpp), so a program's own file and ioctl code
// is what drives the simulated chips.
//
// - The scenario is read on the first open of a "/dev/i2c-" path. Unset, unreadable or invalid:
//   one line on standard error names the problem and every such open fails with EIO.
// - An adapter the scenario lists opens as a real descriptor on /dev/null, opened with the
//   caller's flags (so close-on-exec is the caller's choice); any other "/dev/i2c-" path fails
//   with ENOENT and never reaches the host's devices.
// - I2C_RDWR on such a descriptor reads the call through the kernel's own structure definitions
//   (so a program's hand-written layout is checked against them), runs it on the adapter, and
//   appends one line to the scenario's transcript file, opened and closed per call so a program
//   that crashes still leaves its lines. Failures return -1 with errno as the kernel sets it.
// - close() forgets the descriptor. Every other path, descriptor and request goes to the real
//   call.
//
// One mutex covers the state; nothing of it is ever destroyed, since calls arrive until the very
// end of the process.

// The fortified inline wrappers of <fcntl.h> would clash with the definitions below.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/i2c_sim.hpp"

namespace {

namespace sim = velmora::testing::i2c;

static_assert(sizeof(i2c_msg) == sizeof(sim::Message));
static_assert(offsetof(i2c_msg, addr) == offsetof(sim::Message, addr));
static_assert(offsetof(i2c_msg, flags) == offsetof(sim::Message, flags));
static_assert(offsetof(i2c_msg, len) == offsetof(sim::Message, len));
static_assert(offsetof(i2c_msg, buf) == offsetof(sim::Message, buf));

constexpr std::string_view kDevicePrefix = "/dev/i2c-";

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int real_open(const char* path, int flags, mode_t mode) {
  static const auto fn = real<OpenFn>("open");
  return fn(path, flags, mode);
}

int real_close(int fd) {
  static const auto fn = real<CloseFn>("close");
  return fn(fd);
}

struct State {
  std::mutex mutex;
  bool loaded = false;
  std::optional<sim::Scenario> scenario;  // none when it could not be read
  std::unordered_map<int, std::uint32_t> adapters_by_fd;
  bool transcript_failure_told = false;
  // Set once a descriptor was handed out, so close() of a program that never opened an adapter
  // costs nothing.
  std::atomic<bool> tracking{false};
};

State& state() {
  static State* const s = new State;
  return *s;
}

void tell(const std::string& text) {
  const std::string line = "fake_i2c: " + text + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void load_scenario(State& s) {
  s.loaded = true;
  const char* path = std::getenv("FAKE_I2C_SCENARIO");
  if (path == nullptr || *path == '\0') {
    tell("FAKE_I2C_SCENARIO is not set; every /dev/i2c-N open fails with EIO");
    return;
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    tell(std::string("cannot read the scenario ") + path + ": " + std::strerror(errno) +
         "; every /dev/i2c-N open fails with EIO");
    return;
  }
  auto scenario = sim::parse_scenario(text.str());
  if (!scenario) {
    tell(std::string("bad scenario ") + path + ": " + scenario.error() +
         "; every /dev/i2c-N open fails with EIO");
    return;
  }
  s.scenario = std::move(*scenario);
}

// The adapter number of a "/dev/i2c-N" path as the kernel names its nodes (decimal, no leading
// zero); nullopt for a "/dev/i2c-" path of another shape, which no node has.
std::optional<std::uint32_t> adapter_of(std::string_view path) {
  path.remove_prefix(kDevicePrefix.size());
  if (path.empty() || path.size() > 10 || (path.size() > 1 && path[0] == '0')) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : path) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

bool is_device_path(const char* path) {
  return path != nullptr && std::string_view(path).starts_with(kDevicePrefix);
}

int open_device(const char* path, int flags, mode_t mode) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) load_scenario(s);
  if (!s.scenario) {
    errno = EIO;
    return -1;
  }
  auto number = adapter_of(path);
  if (!number || !s.scenario->adapters.contains(*number)) {
    errno = ENOENT;
    return -1;
  }
  const int fd = real_open("/dev/null", flags, mode);
  if (fd < 0) return -1;
  s.adapters_by_fd[fd] = *number;
  s.tracking = true;
  return fd;
}

void append_transcript(State& s, std::uint32_t adapter, const sim::Transfer& transfer) {
  const auto& file = s.scenario->transcript;
  if (file.empty()) return;
  const std::string line = sim::transcript_line(adapter, transfer) + "\n";
  const int fd = real_open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const bool written =
      fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int saved = errno;
  if (fd >= 0) real_close(fd);
  if (!written && !s.transcript_failure_told) {
    s.transcript_failure_told = true;
    tell("cannot append to the transcript " + file.string() + ": " + std::strerror(saved));
  }
}

// I2C_RDWR on an adapter's descriptor: the kernel's result (messages transferred, or -errno).
int rdwr(State& s, std::uint32_t adapter, void* arg) {
  if (arg == nullptr) return -EFAULT;
  const auto* data = static_cast<const i2c_rdwr_ioctl_data*>(arg);
  if (data->msgs == nullptr || data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
    return -EINVAL;
  }
  std::vector<sim::Message> messages;
  messages.reserve(data->nmsgs);
  for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
    const i2c_msg& m = data->msgs[i];
    messages.push_back({m.addr, m.flags, m.len, m.buf});
  }
  auto& bus = *s.scenario->adapters.at(adapter);
  const int result = bus.transfer(messages.data(), data->nmsgs);
  // The fake keeps no transcript in memory: the file is the record.
  for (const auto& transfer : bus.transcript()) append_transcript(s, adapter, transfer);
  bus.clear_transcript();
  return result < 0 ? result : static_cast<int>(data->nmsgs);
}

int open_any(const char* path, int flags, va_list args, const char* real_name) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if (is_device_path(path)) return open_device(path, flags, mode);
  const auto fn = real<OpenFn>(real_name);
  return fn(path, flags, mode);
}

int openat_any(int dirfd, const char* path, int flags, va_list args, const char* real_name) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if (is_device_path(path)) return open_device(path, flags, mode);
  const auto fn = real<OpenatFn>(real_name);
  return fn(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_any(path, flags, args, "open");
  va_end(args);
  return fd;
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_any(path, flags, args, "open64");
  va_end(args);
  return fd;
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openat_any(dirfd, path, flags, args, "openat");
  va_end(args);
  return fd;
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openat_any(dirfd, path, flags, args, "openat64");
  va_end(args);
  return fd;
}

// What fortified callers reach when the flags are not known at compile time.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  if (is_device_path(path)) return open_device(path, flags, 0);
  static const auto fn = real<Open2Fn>("__open_2");
  return fn(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  if (is_device_path(path)) return open_device(path, flags, 0);
  static const auto fn = real<Open2Fn>("__open64_2");
  return fn(path, flags);
}

__attribute__((visibility("default"))) int __openat_2(int dirfd, const char* path, int flags) {
  if (is_device_path(path)) return open_device(path, flags, 0);
  static const auto fn = real<Openat2Fn>("__openat_2");
  return fn(dirfd, path, flags);
}

__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char* path, int flags) {
  if (is_device_path(path)) return open_device(path, flags, 0);
  static const auto fn = real<Openat2Fn>("__openat64_2");
  return fn(dirfd, path, flags);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  State& s = state();
  if (request == I2C_RDWR && s.tracking) {
    std::lock_guard lock(s.mutex);
    auto adapter = s.adapters_by_fd.find(fd);
    if (adapter != s.adapters_by_fd.end()) {
      const int result = rdwr(s, adapter->second, arg);
      if (result < 0) {
        errno = -result;
        return -1;
      }
      return result;
    }
  }
  static const auto fn = real<IoctlFn>("ioctl");
  return fn(fd, request, arg);
}

__attribute__((visibility("default"))) int close(int fd) {
  State& s = state();
  if (s.tracking) {
    std::lock_guard lock(s.mutex);
    s.adapters_by_fd.erase(fd);
  }
  return real_close(fd);
}

}  // extern "C"
