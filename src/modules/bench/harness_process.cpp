/*
 * Runs a staged harness as a child process, gathers the end of its standard error and clears its
 * files away. spawn_harness gives a HarnessProcess that owns the child; its owner calls wait, and
 * destroying it earlier kills the whole process group. read_harness_output drains the error pipe
 * separately until it closes, keeping memory bounded. remove_leftover_run_files handles what
 * earlier processes left behind, judging age by the time in the file name.
 */
#include "modules/bench/harness_process.hpp"

#include <signal.h>

#include <array>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "modules/bench/file_names.hpp"
#include "util/pipe_reader.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

// Owns the child until it has been waited for, so a killed harness does not remain as a zombie
// after its HarnessProcess is gone.
util::Task<void> reap_killed_harness(util::ChildProcess child) {
  auto waiting = util::wait_child(child, std::chrono::nanoseconds::max());
  co_await std::move(waiting);
}

// The standard-error text as it grows line by line.
class ErrorTail {
 public:
  // Drops the carriage return of a CRLF line and always ends the line with a newline. The text may
  // grow to the limit and is then cut to the kept size, at a character boundary.
  void add_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    text_.append(line);
    text_.push_back('\n');
    if (text_.size() > kHarnessErrorTailBytes) {
      text_ = std::string(util::tail_at_char_boundary(text_, kHarnessErrorKeptBytes));
    }
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A line that does not end is kept by its last bytes only. Once it is longer than the tail's
// limit it replaces the whole tail by its own last bytes anyway, so keeping one byte more than
// that limit gives the same text as keeping all of it.
constexpr std::size_t kPendingLineKept = kHarnessErrorTailBytes + 1;

}  // namespace

HarnessProcess::HarnessProcess(util::ChildProcess child, util::UniqueFd stdout_read,
                               util::UniqueFd stderr_read)
    : stdout_read(std::move(stdout_read)),
      stderr_read(std::move(stderr_read)),
      child_(std::move(child)) {}

// A moved-from optional still holds a value, so child_ is exchanged for nullopt. Otherwise the
// destructor of the source would kill the harness that now belongs to the new object.
HarnessProcess::HarnessProcess(HarnessProcess&& other) noexcept
    : stdout_read(std::move(other.stdout_read)),
      stderr_read(std::move(other.stderr_read)),
      child_(std::exchange(other.child_, std::nullopt)),
      waited_(other.waited_) {}

HarnessProcess::~HarnessProcess() {
  if (!child_ || waited_ || child_->reaped()) return;
  kill_harness_group(*this);
  // A destructor cannot await, so the reaping goes to a task of its own, which needs a current
  // runtime; without one only the kill is sent.
  if (util::Runtime::current() != nullptr) {
    util::spawn(reap_killed_harness(std::move(*child_)), "bench harness reaper");
  }
}

// Needs a child, so not to be called on a moved-from object. Setting waited_ afterwards turns
// later kills, the destructor's included, into no-ops.
util::Task<util::ExitStatus> HarnessProcess::wait() {
  auto waiting = util::wait_child(*child_, std::chrono::nanoseconds::max());
  std::optional<util::ExitStatus> status = co_await std::move(waiting);
  waited_ = true;
  co_return status.value_or(util::ExitStatus{});
}

std::expected<HarnessProcess, std::string> spawn_harness(
    const StagedHarness& staged, const std::filesystem::path& job_path,
    const std::vector<std::string>& leading_args) {
  util::ChildSpec spec;
  spec.program = staged.path.string();
  spec.program_fd = staged.fd.get();
  spec.args = leading_args;
  // The leading arguments come before the job: {"run"} gives "run --job <path>".
  spec.args.insert(spec.args.end(), {"--job", job_path.string()});
  // The harness leads its own group, so killing that group takes its children along and leaves the
  // worker alone.
  spec.own_process_group = true;
  spec.capture_output = true;
  // A killed worker must not leave a harness loading the engine it no longer watches.
  spec.parent_death_signal = SIGKILL;
  std::expected<util::StartedChild, util::IoError> started = util::start_child(spec);
  if (!started) {
    // With no process to own them, both files are deleted here; after a successful start they are
    // left in place.
    remove_run_files(staged.path, job_path);
    return std::unexpected(fmt::format("cannot spawn bench: {}", started.error().system_message()));
  }
  return HarnessProcess(std::move(started->child), std::move(started->stdout_read),
                        std::move(started->stderr_read));
}

void kill_harness_group(HarnessProcess& harness) {
  // Once a child is reaped its pid may be given to another process, so nothing is signalled after
  // that.
  if (!harness.child_ || harness.waited_ || harness.child_->reaped()) return;
  util::signal_process_group(harness.child_->pid(), SIGKILL);
}

util::Task<std::string> read_harness_output(util::UniqueFd stderr_pipe) {
  ErrorTail tail;
  std::string pending;
  auto adopting = util::PipeReader::adopt(std::move(stderr_pipe));
  util::PipeReader reader = co_await std::move(adopting);
  std::array<char, kHarnessReadBytes> buffer;
  for (;;) {
    auto reading = reader.read_some(buffer);
    const std::size_t read = co_await std::move(reading);
    // Zero bytes means end of file, which a pipe gives only when every process holding its write
    // end has closed it.
    if (read == 0) break;
    std::string_view chunk(buffer.data(), read);
    // Lines may span reads: "ab" followed by "c\nd" adds the line "abc" and leaves "d" pending.
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, end));
      tail.add_line(pending);
      pending.clear();
      chunk.remove_prefix(end + 1);
    }
    pending.append(chunk);
    // Trimming waits until the line is twice the kept size, so the bytes are not shifted on every
    // read.
    if (pending.size() > 2 * kPendingLineKept) pending.erase(0, pending.size() - kPendingLineKept);
  }
  if (!pending.empty()) tail.add_line(pending);
  co_return tail.take();
}

std::string log_tail(std::string_view text) {
  return std::string(util::tail_at_char_boundary(text, kHarnessLogTailBytes));
}

std::string harness_failed_error(std::string_view stderr_tail) {
  return fmt::format("bench harness failed\n--- bench stderr ---\n{}", log_tail(stderr_tail));
}

void remove_run_files(const std::filesystem::path& staged_path,
                      const std::filesystem::path& job_path) {
  // The error_code overloads do not throw for a missing or undeletable file, so the second removal
  // is tried whatever happens to the first.
  std::error_code ignored;
  std::filesystem::remove(staged_path, ignored);
  std::filesystem::remove(job_path, ignored);
}

namespace {

// The milliseconds in `name` = `prefix` + at least two fields joined by "-" + `suffix`, the
// `field`th of them (0-based; negative: counted from the end); none when the name has another
// form.
std::optional<std::uint64_t> millis_in(std::string_view name, std::string_view prefix,
                                       std::string_view suffix, int field) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  std::vector<std::string_view> fields;
  for (std::size_t dash; (dash = name.find('-')) != std::string_view::npos;) {
    fields.push_back(name.substr(0, dash));
    name.remove_prefix(dash + 1);
  }
  fields.push_back(name);
  // Every form carries something before its time: a resultId, or a pid.
  if (fields.size() < 2) return std::nullopt;
  // For "bench-job-7-1700000000000.json" the fields are "7" and the time, so field -1 gives index
  // 1. With resultId -7 they are "", "7" and the time, and -1 gives index 2, again the time.
  const int index = field < 0 ? static_cast<int>(fields.size()) + field : field;
  if (index < 0 || index >= static_cast<int>(fields.size())) return std::nullopt;
  std::uint64_t value = 0;
  const std::string_view text = fields[static_cast<std::size_t>(index)];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be a number that fits: "12x" stops early and is rejected.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void remove_older_files(const std::filesystem::path& dir, std::string_view prefix,
                        std::string_view suffix, int field) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<std::uint64_t> millis = millis_in(name, prefix, suffix, field);
    // Files stamped since this process started may be in use and are kept, as are names of another
    // form.
    if (!millis || *millis >= process_start_millis()) continue;
    std::error_code ignored;
    // symlink_status does not follow links, so a link with a matching name is left alone.
    if (it->symlink_status(ignored).type() != std::filesystem::file_type::regular) continue;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

void remove_leftover_run_files(const std::filesystem::path& state_dir,
                               const std::vector<std::filesystem::path>& stage_dirs) {
  // "bench-job-{resultId}-{ms}.json"; a negative resultId would add a field, so count from the end.
  remove_older_files(state_dir, "bench-job-", ".json", -1);
  for (const std::filesystem::path& dir : stage_dirs) {
    // In "<pid>-<ms>-<counter>" the time is field 1, counted from the front.
    remove_older_files(dir, kStagedHarnessPrefix, "", 1);
  }
}

}  // namespace velmora::bench
