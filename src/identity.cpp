#include "identity.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

using core::WorkerError;
using util::IoError;
using util::UniqueFd;
namespace fs = std::filesystem;

// One UTF-8 character at `pos`: its code point and length, or length 1 and
// no code point for a byte that does not start a well-formed character.
std::pair<std::optional<char32_t>, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  if (pos + len > s.size()) return {std::nullopt, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, len};
}

bool is_white_space(std::optional<char32_t> cp) {
  if (!cp) return false;
  const char32_t c = *cp;
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

WorkerError io_error(std::string context, int err = errno) {
  return WorkerError::io(IoError::from_errno(std::move(context), err));
}

std::string system_text(int err) { return IoError::from_errno({}, err).system_message(); }

// Raw environment lookup: unlike env_string, an empty value counts as set.
std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string utf8_name_or(const fs::path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  if (name.empty() || !util::is_utf8(name)) return std::string(fallback);
  return name;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes, const std::string& ctx) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(ctx));
    }
    if (n == 0) return std::unexpected(IoError::from_errno(ctx, EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> fsync_fd(int fd, const std::string& ctx) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(ctx));
  }
  return {};
}

void sync_dir_quietly(const fs::path& dir) { (void)util::sync_directory(dir); }

// A file written in full under a temporary name beside its target, waiting to
// be renamed into place. Removes the temporary file unless committed.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept
      : temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
    other.temp_.clear();
  }
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // `exact_mode`: the file's permission bits regardless of the umask; none
  // leaves the default creation mode (0666 less the umask).
  static std::expected<StagedFile, WorkerError> write(const fs::path& target,
                                                      std::string_view bytes,
                                                      std::optional<mode_t> exact_mode,
                                                      std::string_view fallback_name) {
    auto uuid = new_installation_uuid();
    if (!uuid) return std::unexpected(uuid.error());
    StagedFile staged;
    staged.target_ = target;
    const fs::path temp = parent_or_dot(target) /
                          fmt::format(".{}.{}.tmp", utf8_name_or(target, fallback_name), *uuid);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       exact_mode.value_or(0666)));
    if (!fd) return std::unexpected(io_error(fmt::format("create {}", temp.string())));
    staged.temp_ = temp;
    if (exact_mode && ::fchmod(fd.get(), *exact_mode) != 0) {
      return std::unexpected(io_error(fmt::format("chmod {}", temp.string())));
    }
    if (auto w = write_all(fd.get(), bytes, fmt::format("write {}", temp.string())); !w) {
      return std::unexpected(WorkerError::io(w.error()));
    }
    if (auto s = fsync_fd(fd.get(), fmt::format("sync {}", temp.string())); !s) {
      return std::unexpected(WorkerError::io(s.error()));
    }
    return staged;
  }

  std::expected<void, WorkerError> commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return std::unexpected(
          io_error(fmt::format("rename {} to {}", temp_.string(), target_.string())));
    }
    temp_.clear();
    return {};
  }

 private:
  fs::path temp_;
  fs::path target_;
};

bool valid_uuid_v4(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(id[19])));
  return id[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = util::read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::string(trim_unicode(*text));
}

// --- control-group CPU quota --------------------------------------------------------------------

std::optional<std::string> read_small(const fs::path& path) {
  auto text = util::read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Walks from `dir` up to (not including) `stop`, taking the smallest
// whole-CPU quota that `read_quota` finds in a level.
template <class ReadQuota>
std::optional<std::uint64_t> min_quota_up(fs::path dir, const fs::path& stop,
                                          ReadQuota&& read_quota) {
  std::optional<std::uint64_t> best;
  const fs::path stop_norm = stop.lexically_normal();
  for (int depth = 0; depth < 64; ++depth) {
    const fs::path norm = dir.lexically_normal();
    if (norm == stop_norm || norm.string().size() < stop_norm.string().size()) break;
    if (auto q = read_quota(norm); q) best = best ? std::min(*best, *q) : *q;
    if (!norm.has_relative_path() || norm.parent_path() == norm) break;
    dir = norm.parent_path();
  }
  return best;
}

std::optional<std::uint64_t> cgroup_v2_quota(const fs::path& cgroup_root, std::string_view group) {
  const fs::path start = cgroup_root / fs::path(std::string(group)).relative_path();
  std::error_code ec;
  if (!fs::exists(start / "cgroup.controllers", ec)) return std::nullopt;
  return min_quota_up(start, cgroup_root, [](const fs::path& dir) -> std::optional<std::uint64_t> {
    auto text = read_small(dir / "cpu.max");
    if (!text) return std::nullopt;
    auto parts = split_ws(util::trim(*text));
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    auto quota = parse_u64(parts[0]);
    auto period = parse_u64(parts[1]);
    if (!quota || !period || *period == 0) return std::nullopt;
    return *quota / *period;
  });
}

std::optional<std::uint64_t> cgroup_v1_quota(const fs::path& proc_root, const fs::path& fs_root,
                                             std::string_view group) {
  auto mountinfo = read_small(proc_root / "self/mountinfo");
  if (!mountinfo) return std::nullopt;
  for (std::string_view line : lines_of(*mountinfo)) {
    const std::size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto head = split_ws(line.substr(0, sep));
    auto tail = split_ws(line.substr(sep + 3));
    if (head.size() < 5 || tail.size() < 3 || tail[0] != "cgroup") continue;
    bool has_cpu = false;
    std::string_view opts = tail[2];
    while (!opts.empty()) {
      const std::size_t comma = opts.find(',');
      if (opts.substr(0, comma) == "cpu") has_cpu = true;
      if (comma == std::string_view::npos) break;
      opts.remove_prefix(comma + 1);
    }
    if (!has_cpu) continue;
    std::string_view mount_root = head[3];
    std::string_view rel = group;
    if (mount_root != "/" && rel.starts_with(mount_root)) rel.remove_prefix(mount_root.size());
    const fs::path mount = fs_root / fs::path(std::string(head[4])).relative_path();
    const fs::path start = mount / fs::path(std::string(rel)).relative_path();
    return min_quota_up(start, mount, [](const fs::path& dir) -> std::optional<std::uint64_t> {
      auto quota_text = read_small(dir / "cpu.cfs_quota_us");
      auto period_text = read_small(dir / "cpu.cfs_period_us");
      if (!quota_text || !period_text) return std::nullopt;
      auto quota = parse_u64(util::trim(*quota_text));  // "-1" (unlimited) does not parse
      auto period = parse_u64(util::trim(*period_text));
      if (!quota || !period || *period == 0) return std::nullopt;
      return *quota / *period;
    });
  }
  return std::nullopt;
}

std::uint32_t affinity_count() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::uint32_t>(count) : 0;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
  return 0;
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

double truncated_gib(std::uint64_t kib) {
  return std::trunc(static_cast<double>(kib) / 1048576.0 * 10.0) / 10.0;
}

}  // namespace

namespace detail {

// The cgroup CPU quota (whole CPUs, at least 1) of this process, read below
// `proc_root` and `fs_root` (the root the mount points are relative to).
std::optional<std::uint32_t> cgroup_cpu_quota(const fs::path& proc_root, const fs::path& fs_root) {
  auto cgroup = read_small(proc_root / "self/cgroup");
  if (!cgroup) return std::nullopt;
  std::optional<std::uint64_t> quota;
  for (std::string_view line : lines_of(*cgroup)) {
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1);
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view group = line.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      quota = cgroup_v2_quota(fs_root / "sys/fs/cgroup", group);
      break;
    }
    bool cpu = false;
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") cpu = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (cpu) {
      quota = cgroup_v1_quota(proc_root, fs_root, group);
      break;
    }
  }
  if (!quota) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(*quota, 1, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace detail

std::string_view trim_unicode(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last_end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode_at(text, pos);
    if (!is_white_space(cp)) {
      if (first == text.size()) first = pos;
      last_end = pos + len;
    }
    pos += len;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last_end - first);
}

std::string remove_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode_at(text, pos);
    if (!is_white_space(cp)) out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

fs::path identity_dir() {
  return env_utf8("VLMR_IDENTITY_DIR").value_or(std::string(kDefaultIdentityDir));
}

fs::path machine_id_path() {
  return env_utf8("VLMR_MACHINE_ID_FILE").value_or(std::string(kDefaultMachineIdFile));
}

std::expected<Identity, WorkerError> load_identity(const fs::path& dir) {
  const fs::path meta_path = dir / "identity.json";
  std::error_code ec;
  if (!fs::exists(meta_path, ec)) return std::unexpected(WorkerError::not_enrolled());
  auto text = util::read_file(meta_path);
  if (!text) return std::unexpected(WorkerError::identity_store(text.error().system_message()));
  auto meta = json::from_text<IdentityMeta>(*text);
  if (!meta) {
    return std::unexpected(
        WorkerError::identity_store("identity.json: " + meta.error().to_string()));
  }
  Identity identity{std::move(*meta), {}, {}, {}};
  const std::array<std::pair<const char*, std::string*>, 3> files = {{
      {"key.pem", &identity.key_pem},
      {"cert.pem", &identity.cert_pem},
      {"ca.pem", &identity.ca_pem},
  }};
  for (const auto& [name, out] : files) {
    auto pem = util::read_file(dir / name);
    if (!pem) {
      return std::unexpected(
          WorkerError::identity_store(fmt::format("{}: {}", name, pem.error().system_message())));
    }
    *out = std::move(*pem);
  }
  return identity;
}

std::expected<std::string, WorkerError> serialize_identity_meta(const IdentityMeta& meta) {
  return json::dump_pretty(json::to_json(meta), 2);
}

std::string format_ws_url(std::string_view host, std::uint16_t port) {
  return fmt::format("wss://{}:{}/ws/worker", host, port);
}

std::expected<void, WorkerError> persist_identity(const fs::path& dir, std::string_view host,
                                                  std::uint16_t port,
                                                  const EnrollResponse& response,
                                                  std::string_view key_pem) {
  IdentityMeta meta{response.worker_id, response.org_id,   response.role,
                    response.not_after, response.spki_pin, format_ws_url(host, port)};
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        WorkerError::io(IoError{ec, fmt::format("create identity directory {}", dir.string())}));
  }
  if (!dir.empty()) ::chmod(dir.c_str(), 0700);
  auto meta_text = serialize_identity_meta(meta);
  if (!meta_text) return std::unexpected(meta_text.error());

  // Everything is written before anything is renamed: a failure up to here
  // leaves the previous identity as it was, never a new key beside an old
  // certificate.
  struct Item {
    const char* name;
    std::string_view bytes;
    std::optional<mode_t> mode;
  };
  const std::array<Item, 4> items = {{
      {"key.pem", key_pem, 0600},
      {"cert.pem", response.certificate, 0600},
      {"ca.pem", response.ca, std::nullopt},
      {"identity.json", *meta_text, 0600},
  }};
  std::vector<StagedFile> staged;
  staged.reserve(items.size());
  for (const Item& item : items) {
    auto file = StagedFile::write(dir / item.name, item.bytes, item.mode, item.name);
    if (!file) return std::unexpected(file.error());
    staged.push_back(std::move(*file));
  }
  for (StagedFile& file : staged) {
    if (auto done = file.commit(); !done) return done;
  }
  sync_dir_quietly(dir);
  return {};
}

std::expected<void, WorkerError> persist_identity(std::string_view host, std::uint16_t port,
                                                  const EnrollResponse& response,
                                                  std::string_view key_pem) {
  return persist_identity(identity_dir(), host, port, response, key_pem);
}

std::expected<void, WorkerError> write_secret_file(const fs::path& path, std::string_view bytes) {
  auto staged = StagedFile::write(path, bytes, 0600, "secret");
  if (!staged) return std::unexpected(staged.error());
  if (auto done = staged->commit(); !done) return done;
  sync_dir_quietly(parent_or_dot(path));
  return {};
}

std::expected<std::string, WorkerError> new_installation_uuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WorkerError::key_generation("could not generate installation UUID"));
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

std::expected<std::string, WorkerError> read_installation_id(const fs::path& path) {
  auto text = util::read_file(path, 1 << 20);
  if (!text) {
    return std::unexpected(WorkerError::identity_store(
        fmt::format("{}: {}", path.string(), text.error().system_message())));
  }
  std::string_view id = trim_unicode(*text);
  if (!valid_uuid_v4(id)) {
    return std::unexpected(WorkerError::identity_store(
        fmt::format("{} does not contain a valid UUIDv4", path.string())));
  }
  return std::string(id);
}

std::expected<std::string, WorkerError> load_installation_id(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return read_installation_id(path);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          WorkerError::io(IoError{ec, fmt::format("create directory {}", parent.string())}));
    }
  }
  auto id = new_installation_uuid();
  if (!id) return id;
  auto staged_uuid = new_installation_uuid();
  if (!staged_uuid) return staged_uuid;
  const fs::path dir = parent_or_dot(path);
  const fs::path temp =
      dir / fmt::format(".{}.{}.tmp", utf8_name_or(path, "machine-id"), *staged_uuid);

  auto publish = [&]() -> std::expected<void, WorkerError> {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(io_error(fmt::format("create {}", temp.string())));
    if (::fchmod(fd.get(), 0600) != 0) {
      return std::unexpected(io_error(fmt::format("chmod {}", temp.string())));
    }
    const std::string line = *id + "\n";
    if (auto w = write_all(fd.get(), line, fmt::format("write {}", temp.string())); !w) {
      return std::unexpected(WorkerError::io(w.error()));
    }
    if (auto s = fsync_fd(fd.get(), fmt::format("sync {}", temp.string())); !s) {
      return std::unexpected(WorkerError::io(s.error()));
    }
    // A link never replaces an existing file: of two processes creating the
    // id at the same moment, exactly one wins.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      return std::unexpected(io_error(fmt::format("link {} to {}", temp.string(), path.string())));
    }
    return {};
  };
  auto published = publish();
  ::unlink(temp.c_str());
  if (!published) {
    if (fs::exists(path, ec)) return read_installation_id(path);
    return std::unexpected(published.error());
  }
  sync_dir_quietly(dir);
  return id;
}

std::expected<std::string, WorkerError> load_installation_id() {
  return load_installation_id(machine_id_path());
}

std::expected<void, std::string> write_certs_file(const fs::path& path, std::string_view bytes,
                                                  bool is_private) {
  if (!path.has_parent_path() || path.parent_path() == path) {
    return std::unexpected("certificate path has no parent");
  }
  const fs::path parent = path.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("create certs.d: " + IoError{ec, {}}.system_message());

  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const fs::path temp =
      parent /
      fmt::format(".{}.{}.{}.tmp", util::utf8_lossy(path.filename().string()), ::getpid(), n);
  // The key must never be readable by others, not even for a moment, so the
  // file is created with its final mode instead of being narrowed afterwards.
  const mode_t mode = is_private ? 0600 : 0666;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(temp.c_str(), flags, mode));
  if (!fd && errno == EEXIST) {
    // Left behind by a crashed process that had the same pid and counter.
    ::unlink(temp.c_str());
    fd.reset(::open(temp.c_str(), flags, mode));
  }
  if (!fd) return std::unexpected("write certs.d: " + system_text(errno));
  struct Remove {
    const fs::path& temp;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlink(temp.c_str());
    }
  } remove{temp};
  if (auto w = write_all(fd.get(), bytes, {}); !w) {
    return std::unexpected("write certs.d: " + w.error().system_message());
  }
  if (is_private && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected("chmod client key: " + system_text(errno));
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected("publish certs.d: " + system_text(errno));
  }
  remove.armed = false;
  return {};
}

std::uint32_t logical_cpu_count() {
  std::uint32_t count = affinity_count();
  if (auto quota = detail::cgroup_cpu_quota("/proc", "/"); quota) {
    count = count == 0 ? *quota : std::min(count, *quota);
  }
  return count == 0 ? 1 : count;
}

CpuFacts read_cpu_facts(std::uint32_t logical_count, const fs::path& proc_root) {
  CpuFacts facts;
  facts.physical_cores = logical_count;
  auto text = read_small(proc_root / "cpuinfo");
  if (!text) return facts;
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> physical_id;
  std::optional<std::string> core_id;
  auto end_block = [&] {
    if (physical_id && core_id) cores.emplace(*physical_id, *core_id);
    physical_id.reset();
    core_id.reset();
  };
  for (std::string_view line : lines_of(*text)) {
    if (util::trim(line).empty()) {
      end_block();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = util::trim(line.substr(0, colon));
    std::string value(trim_unicode(line.substr(colon + 1)));
    if (key == "model name" && !facts.model) {
      facts.model = std::move(value);
    } else if (key == "physical id") {
      physical_id = std::move(value);
    } else if (key == "core id") {
      core_id = std::move(value);
    }
  }
  end_block();
  if (!cores.empty()) facts.physical_cores = static_cast<std::uint32_t>(cores.size());
  return facts;
}

MemoryGb read_memory_gb(const fs::path& proc_root) {
  auto text = read_small(proc_root / "meminfo");
  if (!text) return {};
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> free;
  for (std::string_view line : lines_of(*text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    auto parts = split_ws(line.substr(colon + 1));
    if (parts.empty()) continue;
    auto value = parse_u64(parts[0]);
    if (key == "MemTotal") total = value;
    if (key == "MemAvailable") available = value;
    if (key == "MemFree") free = value;
  }
  const std::uint64_t total_kib = total.value_or(0);
  const std::uint64_t free_kib = (available && *available > 0) ? *available : free.value_or(0);
  const std::uint64_t used_kib = total_kib > free_kib ? total_kib - free_kib : 0;
  return MemoryGb{truncated_gib(total_kib), truncated_gib(used_kib), truncated_gib(free_kib)};
}

HostFacts read_host_facts(std::optional<std::string> gpu_vendor,
                          std::optional<std::string> gpu_driver, const fs::path& proc_root) {
  HostFacts facts;
  std::optional<std::string> hostname;
  if (auto v = env_non_blank("HOST_HOSTNAME")) hostname = std::string(trim_unicode(*v));
  if (!hostname) {
    if (auto v = read_trimmed(proc_root / "sys/kernel/hostname"); v && !v->empty()) hostname = v;
  }
  if (!hostname) {
    if (auto v = env_non_blank("HOSTNAME")) hostname = std::string(trim_unicode(*v));
  }
  facts.hostname = hostname.value_or("unknown");
  const std::string release = read_trimmed(proc_root / "sys/kernel/osrelease").value_or("");
  facts.os = std::string(trim_unicode("Linux " + release));
  facts.arch = std::string(build_arch());
  const std::uint32_t logical = logical_cpu_count();
  CpuFacts cpu = read_cpu_facts(logical, proc_root);
  facts.cpu_model = std::move(cpu.model);
  facts.cpu_cores_physical = cpu.physical_cores;
  facts.cpu_cores_logical = logical;
  const MemoryGb memory = read_memory_gb(proc_root);
  facts.ram_total_gb = memory.total;
  facts.ram_used_gb = memory.used;
  facts.ram_free_gb = memory.free;
  if (gpu_driver) {
    facts.gpu_vendor = std::move(gpu_vendor);
    facts.gpu_driver = std::move(gpu_driver);
  }
  return facts;
}

std::optional<std::string> env_non_blank(const char* name) {
  auto value = env_utf8(name);
  if (!value || trim_unicode(*value).empty()) return std::nullopt;
  return value;
}

std::optional<update::HandoverEnv> current_handover_env() {
  if (core::handover_env_consumed().load(std::memory_order_acquire)) return std::nullopt;
  return update::read_handover_env();
}

}  // namespace velmora::link
