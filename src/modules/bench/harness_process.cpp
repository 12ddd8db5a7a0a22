#include "modules/bench/harness_process.hpp"

#include <signal.h>

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/pipe_reader.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

util::Task<void> reap_killed_harness(util::ChildProcess child) {
  auto waiting = util::wait_child(child, std::chrono::nanoseconds::max());
  co_await std::move(waiting);
}

// The standard-error text as it grows line by line.
class ErrorTail {
 public:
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

HarnessProcess::HarnessProcess(HarnessProcess&& other) noexcept
    : stdout_read(std::move(other.stdout_read)),
      stderr_read(std::move(other.stderr_read)),
      child_(std::exchange(other.child_, std::nullopt)),
      waited_(other.waited_) {}

HarnessProcess::~HarnessProcess() {
  if (!child_ || waited_ || child_->reaped()) return;
  kill_harness_group(*this);
  if (util::Runtime::current() != nullptr) {
    util::spawn(reap_killed_harness(std::move(*child_)), "bench harness reaper");
  }
}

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
  spec.args.insert(spec.args.end(), {"--job", job_path.string()});
  spec.own_process_group = true;
  spec.capture_output = true;
  std::expected<util::StartedChild, util::IoError> started = util::start_child(spec);
  if (!started) {
    remove_run_files(staged.path, job_path);
    return std::unexpected(fmt::format("cannot spawn bench: {}", started.error().system_message()));
  }
  return HarnessProcess(std::move(started->child), std::move(started->stdout_read),
                        std::move(started->stderr_read));
}

void kill_harness_group(HarnessProcess& harness) {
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
    if (read == 0) break;
    std::string_view chunk(buffer.data(), read);
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, end));
      tail.add_line(pending);
      pending.clear();
      chunk.remove_prefix(end + 1);
    }
    pending.append(chunk);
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
  std::error_code ignored;
  std::filesystem::remove(staged_path, ignored);
  std::filesystem::remove(job_path, ignored);
}

}  // namespace velmora::bench
