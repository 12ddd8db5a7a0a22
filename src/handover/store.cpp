#include "handover/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "util/text.hpp"

namespace velmora::update {

namespace {

constexpr mode_t kPrivateMode = 0600;
// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
constexpr std::uint16_t kDefaultDataPort = 8300;
constexpr std::uint16_t kDefaultHandoverDataPort = 8302;

constexpr std::string_view kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the "
    "effective user";

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

HandoverResult<void> check_private(const struct stat& st) {
  const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != kPrivateMode ||
      !owner_ok) {
    return std::unexpected(HandoverError::storage(std::string(kNotPrivate)));
  }
  return {};
}

// 0 or the errno of the failed write or fsync.
int write_all_and_sync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void sync_directory_best_effort(const std::filesystem::path& dir) {
  (void)util::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

void remove_ignoring_errors(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool is_terminal_for_replacement(HandoverState state) {
  return state == HandoverState::Complete || state == HandoverState::AbortFinalized ||
         state == HandoverState::Aborted;
}

void scrub(HandoverRecord& record) {
  record.token.clear();
  record.expires_at_ms = 0;
}

bool transition_allowed(HandoverState from, HandoverState to) {
  using S = HandoverState;
  switch (from) {
    case S::Prepared:
      return to == S::Claimed;
    case S::Claimed:
      return to == S::ReplacementReady || to == S::Complete;
    case S::ReplacementReady:
      return to == S::DrainAuthorized || to == S::Complete || to == S::AbortRequested;
    case S::DrainAuthorized:
      return to == S::DrainAuthorized || to == S::Draining || to == S::Complete ||
             to == S::AbortRequested;
    case S::Draining:
      return to == S::Draining || to == S::Committing || to == S::Complete ||
             to == S::AbortRequested;
    case S::Committing:
      return to == S::Complete;
    case S::Complete:
      return false;
    case S::AbortRequested:
      return to == S::AbortRequested || to == S::OldResumed;
    case S::OldResumed:
      return to == S::AbortFinalized;
    case S::AbortFinalized:
      return to == S::AbortFinalized || to == S::Aborted;
    case S::Aborted:
      return false;
  }
  return false;
}

// The record as every locked change must see it: private, then parsed.
HandoverResult<HandoverRecord> read_checked_record(const std::filesystem::path& path) {
  if (auto checked = open_handover_record(path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return read_handover_record(path);
}

std::uint16_t configured_data_port() {
  const std::uint16_t port = core::env_port("VLMR_DATA_PORT", kDefaultDataPort);
  return port == 0 ? kDefaultDataPort : port;
}

std::uint16_t handover_data_port() {
  const std::uint16_t port = core::env_port("VLMR_HANDOVER_DATA_PORT", kDefaultHandoverDataPort);
  return port == 0 ? kDefaultHandoverDataPort : port;
}

// Digits of `fraction` (of `width` places) without trailing zeros, after a dot; empty for 0.
std::string fraction_text(std::uint64_t fraction, int width) {
  if (fraction == 0) return {};
  std::string digits = fmt::format("{:0{}}", fraction, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string_view to_string(HandoverState state) {
  for (const auto& [value, name] : json::Enum<HandoverState>::kValues) {
    if (value == state) return name;
  }
  return "unknown";
}

std::string short_duration(std::chrono::nanoseconds duration) {
  const std::uint64_t total =
      duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (total >= kSecond) {
    return fmt::format("{}{}s", total / kSecond, fraction_text(total % kSecond, 9));
  }
  if (total >= 1'000'000) {
    return fmt::format("{}{}ms", total / 1'000'000, fraction_text(total % 1'000'000, 6));
  }
  if (total >= 1'000) return fmt::format("{}{}µs", total / 1'000, fraction_text(total % 1'000, 3));
  return fmt::format("{}ns", total);
}

HandoverError HandoverError::timeout(std::string generation, std::chrono::nanoseconds timeout,
                                     std::string operation, std::string last_state,
                                     std::string remediation) {
  return {Kind::Timeout,
          fmt::format("timed out after {} waiting for {} in handover generation {} (last state: "
                      "{}); {}",
                      short_duration(timeout), operation, generation, last_state, remediation)};
}

HandoverError HandoverError::record_io(std::string context, std::error_code error) {
  HandoverError out(Kind::RecordIo, std::move(context));
  out.code_ = error;
  return out;
}

HandoverError HandoverError::record_encoding(std::string context, std::string error) {
  HandoverError out(Kind::RecordEncoding, std::move(context));
  out.detail_ = std::move(error);
  return out;
}

HandoverError HandoverError::systemd_io(std::string context, std::error_code error) {
  HandoverError out(Kind::SystemdIo, std::move(context));
  out.code_ = error;
  return out;
}

std::string HandoverError::to_string() const {
  switch (kind_) {
    case Kind::OperatorAborted:
      return "worker handover was aborted by the operator";
    case Kind::RecordIo:
    case Kind::SystemdIo:
      return util::IoError{code_.value_or(std::error_code()), text_}.to_string();
    case Kind::RecordEncoding:
      return fmt::format("{}: {}", text_, detail_);
    case Kind::State:
    case Kind::Timeout:
    case Kind::Storage:
    case Kind::Systemd:
      return text_;
  }
  return text_;
}

HandoverError handover_io_error(std::string context, std::error_code error) {
  return HandoverError::record_io(std::move(context), error);
}

HandoverError handover_io_error(std::string context, int err) {
  return HandoverError::record_io(std::move(context), errno_code(err));
}

std::string box_handover_error(const HandoverError& error) { return error.to_string(); }

std::filesystem::path handover_record_path(const std::filesystem::path& dir) {
  return dir / kHandoverRecordName;
}

std::filesystem::path handover_state_lock_path(const std::filesystem::path& dir) {
  return dir / kHandoverStateLockName;
}

std::filesystem::path handover_claim_path(const std::filesystem::path& dir) {
  return dir / kHandoverClaimName;
}

std::uint64_t unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HandoverResult<void> open_handover_record(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO planted under the name cannot stall the open.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(handover_io_error("open handover record"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(handover_io_error("stat handover record"));
  }
  return check_private(st);
}

HandoverResult<HandoverRecord> parse_handover_record(std::string_view text) {
  auto record = json::from_text<HandoverRecord>(text);
  if (!record) {
    return std::unexpected(
        HandoverError::record_encoding("parse handover record", record.error().to_string()));
  }
  return std::move(*record);
}

HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path) {
  auto text = util::read_file(path, kMaxRecordBytes);
  if (!text) return std::unexpected(handover_io_error("read handover record", text.error().code));
  return parse_handover_record(*text);
}

util::Task<HandoverResult<HandoverRecord>> load_handover_record_async(std::filesystem::path path) {
  // A named job: GCC 12 destroys a capturing temporary inside a co_await expression twice.
  auto job = [path] { return read_handover_record(path); };
  HandoverResult<HandoverRecord> record = co_await util::spawn_blocking(std::move(job));
  co_return record;
}

HandoverResult<std::string> encode_handover_record(const HandoverRecord& record) {
  try {
    return json::to_json(record).dump();
  } catch (const std::exception& e) {
    return std::unexpected(HandoverError::record_encoding("encode handover record", e.what()));
  }
}

HandoverResult<void> write_handover_record(const std::filesystem::path& path,
                                           const HandoverRecord& record) {
  const auto dir = path.parent_path();
  if (dir.empty() || !path.has_filename()) {
    return std::unexpected(HandoverError::state("handover record has no parent"));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(handover_io_error("create handover directory", ec));

  auto bytes = encode_handover_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  const auto temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
  util::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
  if (!fd) return std::unexpected(handover_io_error("stage handover record"));
  if (const int err = write_all_and_sync(fd.get(), *bytes); err != 0) {
    return std::unexpected(handover_io_error("persist handover record", err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(handover_io_error("publish handover record"));
  }
  // The descriptor still names the published inode, whatever now sits at the path.
  if (::fchmod(fd.get(), kPrivateMode) != 0) {
    return std::unexpected(handover_io_error("secure handover record"));
  }
  sync_directory_best_effort(dir);
  return {};
}

std::optional<HandoverSummary> load_handover_record(const std::filesystem::path& dir) {
  auto record = read_handover_record(handover_record_path(dir));
  if (!record) return std::nullopt;
  return HandoverSummary{record->generation,       record->state,
                         record->old_pid,          record->replacement_pid,
                         record->old_gateway_port, record->gateway_port,
                         record->active_streams,   record->systemd_barrier_failures,
                         record->created_at_ms};
}

bool handover_is_active(const std::filesystem::path& dir) {
  auto record = read_handover_record(handover_record_path(dir));
  return record && record_process_alive(*record, unix_now_ms());
}

HandoverResult<HandoverStateLock> lock_handover_state(const std::filesystem::path& dir) {
  const auto path = handover_state_lock_path(dir);
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  util::UniqueFd fd;
  // Created exclusively when missing so that the new file gets exactly 0600 whatever the umask;
  // a file that appears in between is opened on the next turn.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    fd.reset(::open(path.c_str(), kFlags));
    if (fd || errno != ENOENT) break;
    fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kPrivateMode));
    if (fd) {
      if (::fchmod(fd.get(), kPrivateMode) != 0) {
        return std::unexpected(handover_io_error("open handover state lock"));
      }
      break;
    }
    if (errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(handover_io_error("open handover state lock"));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(handover_io_error("stat handover record"));
  }
  if (auto checked = check_private(st); !checked) return std::unexpected(checked.error());

  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(handover_io_error("lock handover state"));
  }
  return HandoverStateLock(std::move(fd));
}

HandoverResult<void> transition_handover_state(HandoverRecord& record, HandoverState next) {
  if (!transition_allowed(record.state, next)) {
    return std::unexpected(HandoverError::state(fmt::format(
        "handover state {} cannot transition to {}", to_string(record.state), to_string(next))));
  }
  record.state = next;
  return {};
}

HandoverResult<PreparedHandover> prepare_handover_record(std::string_view expected_sha256,
                                                         std::uint16_t old_gateway_port,
                                                         const std::filesystem::path& dir,
                                                         const std::filesystem::path& node_lock) {
  if (!owns_node_lock(node_lock)) {
    return std::unexpected(
        HandoverError::state("self-update handover must be prepared by the kernel lock owner"));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        handover_io_error(fmt::format("create handover directory {}", dir.string()), ec));
  }

  const std::uint16_t data_port = configured_data_port();
  const std::uint16_t handover_port = handover_data_port();
  if (data_port == handover_port) {
    return std::unexpected(
        HandoverError::state("VLMR_HANDOVER_DATA_PORT must differ from VLMR_DATA_PORT"));
  }

  auto generation = new_handover_token(16);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto token = new_handover_token(32);
  if (!token) return std::unexpected(std::move(token.error()));
  const std::uint64_t now = unix_now_ms();
  auto own_ticks = read_process_identity();
  if (!own_ticks) return std::unexpected(std::move(own_ticks.error()));

  HandoverRecord record;
  record.generation = std::move(*generation);
  record.token = std::move(*token);
  record.expected_artifact_sha256 = std::string(expected_sha256);
  record.old_pid = static_cast<std::uint32_t>(::getpid());
  record.old_start_ticks = *own_ticks;
  record.gateway_port = old_gateway_port == data_port ? handover_port : data_port;
  record.old_gateway_port = old_gateway_port;
  record.created_at_ms = now;
  record.expires_at_ms = now + kHandoverClaimWindowMs;
  record.state = HandoverState::Prepared;

  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const auto record_path = handover_record_path(dir);
  const auto claim_path = handover_claim_path(dir);
  struct stat st {};
  if (::lstat(record_path.c_str(), &st) == 0) {
    auto existing = read_checked_record(record_path);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (record_process_alive(*existing, now)) {
      return std::unexpected(
          HandoverError::state(fmt::format("worker handover generation {} is still {}",
                                           existing->generation, to_string(existing->state))));
    }
    if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(handover_io_error("remove stale handover record"));
    }
    remove_ignoring_errors(claim_path);
  } else if (errno != ENOENT) {
    return std::unexpected(handover_io_error("stat handover record"));
  }

  auto bytes = encode_handover_record(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  util::UniqueFd fd(::open(record_path.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
  if (!fd) return std::unexpected(handover_io_error("create handover record"));
  int err = ::fchmod(fd.get(), kPrivateMode) != 0 ? errno : 0;
  if (err == 0) err = write_all_and_sync(fd.get(), *bytes);
  if (err != 0) {
    // A half-written record would refuse every later preparation as unparsable.
    remove_ignoring_errors(record_path);
    return std::unexpected(handover_io_error("persist handover record", err));
  }
  fd.reset();
  sync_directory_best_effort(dir);
  { auto release = std::move(*lock); }

  set_handover_active(true);
  return PreparedHandover{std::move(record), record_path, claim_path};
}

HandoverResult<HandoverRecord> update_handover_as_old(const OldGenerationHandover& context,
                                                      HandoverState next,
                                                      std::uint64_t active_streams) {
  auto lock = lock_handover_state(context.record_path.parent_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_checked_record(context.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != context.generation || record->token != context.token) {
    return std::unexpected(
        HandoverError::state("handover record no longer belongs to the old generation"));
  }
  if (record->state == HandoverState::AbortRequested && next != HandoverState::OldResumed) {
    return std::unexpected(HandoverError::operator_aborted());
  }
  if (auto moved = transition_handover_state(*record, next); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  record->active_streams = active_streams;
  const bool finalized = next == HandoverState::AbortFinalized;
  if (finalized) scrub(*record);
  if (auto written = write_handover_record(context.record_path, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (finalized) remove_ignoring_errors(handover_claim_path(context.record_path.parent_path()));
  return std::move(*record);
}

HandoverResult<HandoverRecord> apply_replacement_update(const std::filesystem::path& dir,
                                                        const HandoverEnv& env,
                                                        HandoverState next) {
  const auto record_path = handover_record_path(dir);
  auto record = read_checked_record(record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != env.generation || record->token != env.token) {
    return std::unexpected(
        HandoverError::state("handover record no longer belongs to this replacement"));
  }
  if (auto moved = transition_handover_state(*record, next); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  auto own_ticks = read_process_identity();
  if (!own_ticks) return std::unexpected(std::move(own_ticks.error()));
  record->replacement_pid = static_cast<std::uint32_t>(::getpid());
  record->replacement_start_ticks = *own_ticks;
  const bool terminal = is_terminal_for_replacement(next);
  if (terminal) scrub(*record);
  if (auto written = write_handover_record(record_path, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (terminal) remove_ignoring_errors(handover_claim_path(dir));
  return std::move(*record);
}

HandoverResult<HandoverRecord> update_handover_as_replacement(const HandoverEnv& env,
                                                              HandoverState next,
                                                              const std::filesystem::path& dir) {
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return apply_replacement_update(dir, env, next);
}

HandoverResult<HandoverRecord> advance_handover_as_replacement(HandoverState next,
                                                               const std::filesystem::path& dir) {
  auto env = read_handover_env();
  if (!env)
    return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  return update_handover_as_replacement(*env, next, dir);
}

void remove_aborted_handover_record(const OldGenerationHandover& context) {
  [&] {
    const auto dir = context.record_path.parent_path();
    auto lock = lock_handover_state(dir);
    if (!lock) return;
    auto record = read_checked_record(context.record_path);
    if (!record) return;
    if (record->generation != context.generation || record->token != context.token ||
        record->old_pid != static_cast<std::uint32_t>(::getpid())) {
      return;
    }
    remove_ignoring_errors(handover_claim_path(dir));
    (void)::unlink(context.record_path.c_str());
  }();
  set_gateway_yield_requested(false);
  set_handover_active(false);
}

HandoverResult<void> claim_handover(const std::filesystem::path& dir, const HandoverEnv& env,
                                    std::string_view artifact_sha256) {
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_checked_record(handover_record_path(dir));
  if (!record) return std::unexpected(std::move(record.error()));

  const bool matches = record->state == HandoverState::Prepared &&
                       record->expires_at_ms >= unix_now_ms() &&
                       record->generation == env.generation && record->token == env.token &&
                       record->old_pid == env.old_pid && record->gateway_port == env.gateway_port &&
                       record->expected_artifact_sha256 == artifact_sha256 &&
                       process_is_same(record->old_pid, record->old_start_ticks);
  if (!matches) {
    return std::unexpected(HandoverError::state(
        "handover authorization does not match the live lock holder and replacement"));
  }

  const auto claim_path = handover_claim_path(dir);
  util::UniqueFd claim(::open(claim_path.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
  if (!claim)
    return std::unexpected(handover_io_error("handover authorization was already claimed"));
  if (const int err = write_all_and_sync(claim.get(), fmt::format("{}\n", ::getpid())); err != 0) {
    return std::unexpected(handover_io_error("persist handover claim", err));
  }
  auto claimed = apply_replacement_update(dir, env, HandoverState::Claimed);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return {};
}

std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text) {
  const auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  for (int index = 0;; ++index) {
    const auto begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(kSpace), rest.size());
    if (index == 19) {
      std::uint64_t ticks = 0;
      const char* last = rest.data() + end;
      auto [ptr, ec] = std::from_chars(rest.data(), last, ticks);
      if (ec != std::errc() || ptr != last) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  auto text = util::read_file(fmt::format("/proc/{}/stat", pid), 64 * 1024);
  if (!text) return std::nullopt;
  return parse_start_ticks(*text);
}

bool process_is_same(std::uint32_t pid, std::uint64_t ticks) {
  if (ticks == 0 || pid == 0) return false;
  return process_start_ticks(pid) == ticks;
}

bool record_process_alive(const HandoverRecord& record, std::uint64_t now_ms) {
  if (record.state == HandoverState::Complete || record.state == HandoverState::Aborted) {
    return false;
  }
  if (record.state == HandoverState::Prepared && record.expires_at_ms < now_ms) return false;
  if (process_is_same(record.old_pid, record.old_start_ticks)) return true;
  return record.replacement_pid && record.replacement_start_ticks &&
         process_is_same(*record.replacement_pid, *record.replacement_start_ticks);
}

HandoverResult<std::uint64_t> read_process_identity() {
  auto ticks = process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  if (!ticks) {
    return std::unexpected(HandoverError::state("read current worker process identity from /proc"));
  }
  return *ticks;
}

bool owns_node_lock(const std::filesystem::path& lock_path) {
  util::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const uid_t euid = ::geteuid();
  if (euid != 0 && st.st_uid != euid) return false;

  std::string content;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > 4096) return false;
  }
  const std::string_view text = util::trim(content);
  std::uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() ||
      pid != static_cast<std::uint32_t>(::getpid())) {
    return false;
  }

  // Our own lock lives on another open file description, so this attempt conflicts with it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    (void)::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

HandoverResult<std::string> new_handover_token(std::size_t n_bytes) {
  std::string bytes(n_bytes, '\0');
  if (n_bytes > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n_bytes)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(
        HandoverError::state(fmt::format("generate handover secret: {}", reason)));
  }
  return util::hex_lower(bytes);
}

}  // namespace velmora::update
