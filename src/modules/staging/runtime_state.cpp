/*
 * Records which engine process groups this worker owns and ends the ones an earlier worker
 * instance left behind. Both writers build compact JSON and pass it to replace_file, which tells a
 * failed preparation from a failed rename so that the caller can word its error. The reap goes in
 * a fixed order under the writers mutex: read, parse, compare the instance token, compare the
 * file's time with the boot time, signal, rewrite. It sends its own blocking file work to the
 * blocking pool; write_process_state takes no lock and blocks its caller.
 */
#include "modules/staging/runtime_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <system_error>
#include <utility>

#include "config.hpp"
#include "gpu/workloads.hpp"
#include "util/child.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;

// Far beyond any real file (a few hundred bytes per engine); a larger one is not ours.
constexpr std::size_t kMaxStateBytes = 16U << 20;
// /proc/stat grows with the CPUs and interrupt lines of the host.
constexpr std::size_t kMaxProcStatBytes = 16U << 20;

ProcessRuntimeError state_file_error(std::string text) {
  return ProcessRuntimeError{ProcessRuntimeError::Kind::kStateFile, std::move(text)};
}

// Only the system's wording of `err` is wanted, so the path argument stays empty and callers put
// the failed step in front.
std::string system_text(int err) { return util::IoError::from_errno({}, err).system_message(); }

// kWrite covers everything up to closing the temporary file, kCommit the rename alone;
// write_process_state chooses its message prefix by it.
enum class ReplaceStep : std::uint8_t { kWrite, kCommit };

struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::kWrite;
  int err = 0;
};

// The extension is replaced, not appended: with pid 4242, process-workloads.json gives
// process-workloads.tmp-4242. It stays in the same directory because a rename cannot cross
// filesystems, and the pid keeps two running workers off each other's temporary file.
fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp-" + std::to_string(::getpid()));
  return tmp;
}

// The bytes go to the temporary file first and are synced before the rename, so a crash leaves
// the old or the new file whole, never a torn one.
std::expected<void, ReplaceFailure> replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = temporary_path(path);
  // `err` comes in by value, so errno is read before unlink can change it. As unlink does not
  // follow links, this also clears away a link that made the open fail.
  auto fail = [&](ReplaceStep step, int err) -> std::expected<void, ReplaceFailure> {
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{step, err});
  };
  // A link planted at the temporary name must not redirect a root-owned write elsewhere.
  util::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(ReplaceStep::kWrite, errno);
  if (auto written = util::write_all(fd.get(), bytes, tmp.string()); !written) {
    return fail(ReplaceStep::kWrite, written.error().code.value());
  }
  if (::fsync(fd.get()) != 0) return fail(ReplaceStep::kWrite, errno);
  // release gives up ownership first, so the destructor does not close the descriptor a second
  // time. The result is checked because some filesystems report a delayed write error only at
  // close.
  if (::close(fd.release()) != 0) return fail(ReplaceStep::kWrite, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ReplaceStep::kCommit, errno);
  return {};
}

struct StateFileRead {
  std::string text;
  std::optional<std::int64_t> modified_seconds;  // none when it could not be taken
};

// None when there is no file.
std::expected<std::optional<StateFileRead>, ProcessRuntimeError> read_state_file(
    const fs::path& path) {
  auto text = util::read_file(path, kMaxStateBytes);
  if (!text) {
    if (text.error().is_not_found()) return std::nullopt;
    return std::unexpected(
        state_file_error("read process state: " + text.error().system_message()));
  }
  StateFileRead read{std::move(*text), std::nullopt};
  struct ::stat info{};
  // A failed stat is no error: the time stays empty, and written_before_boot then treats the file
  // as not stale.
  if (::stat(path.c_str(), &info) == 0) read.modified_seconds = info.st_mtim.tv_sec;
  return read;
}

// The "btime" line of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<std::int64_t> boot_time_seconds(const fs::path& proc_stat) {
  auto text = util::read_file(proc_stat, kMaxProcStatBytes);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline makes find return npos, which min turns into the remaining
    // length. The second min keeps remove_prefix from being asked for more than the view holds.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    constexpr std::string_view kKey = "btime";
    // A blank must follow the key, so a longer key that merely begins with it does not match. The
    // size test stands before the index into the line.
    if (!line.starts_with(kKey) || line.size() == kKey.size() ||
        (line[kKey.size()] != ' ' && line[kKey.size()] != '\t')) {
      continue;
    }
    const std::string_view digits = util::trim(line.substr(kKey.size()));
    std::int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The whole trimmed text has to be one number: "btime 5000" gives 5000, while "btime 5000x",
    // an overflow or a missing number gives none.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
      return std::nullopt;
    }
    return seconds;
  }
  return std::nullopt;
}

// A file last written before this boot: the groups it names were ended by the reboot, and their
// ids may now belong to anything.
bool written_before_boot(std::optional<std::int64_t> modified_seconds, const fs::path& proc_stat) {
  // An unknown file time or boot time counts as not stale, so the reap goes on to signal. The
  // comparison is strict: with boot time 1000, a file of 999 is stale and one of 1000 is not.
  if (!modified_seconds) return false;
  const std::optional<std::int64_t> boot = boot_time_seconds(proc_stat);
  return boot && *modified_seconds < *boot;
}

// Storing this instance's token is what makes a second reap by the same instance return early. No
// directory is created here, unlike in write_process_state, because the reap has just read the
// file from that place.
std::expected<void, ProcessRuntimeError> write_cleared_state(const fs::path& path) {
  PersistedProcessState cleared;
  cleared.supervisor_pid = static_cast<std::uint32_t>(::getpid());
  cleared.supervisor_instance_token = core::process_instance_token();
  const std::string bytes = process_state_json(cleared);
  if (auto replaced = replace_file(path, bytes); !replaced) {
    return std::unexpected(
        state_file_error("clear process state: " + system_text(replaced.error().err)));
  }
  return {};
}

}  // namespace

std::uint8_t ProcessRuntimeError::kind_number() const {
  switch (kind) {
    case Kind::kStateFile:
      return 10;
    case Kind::kSerialization:
      return 0;
    case Kind::kSpawn:
      return 6;
  }
  return 0;
}

std::filesystem::path process_state_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kProcessStateFileName;
}

std::vector<std::uint32_t> parse_gpu_list(std::string_view text) {
  std::vector<std::uint32_t> gpus;
  // "2,,4294967296,7" gives 2 and 7: the empty item and the one beyond 32 bits are dropped.
  // from_chars must use up the whole item, so "3a" is dropped too instead of being read as 3.
  // Duplicates are kept.
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = util::trim_unicode(text.substr(0, comma));
    std::uint32_t gpu = 0;
    auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), gpu);
    if (!item.empty() && ec == std::errc() && ptr == item.data() + item.size()) {
      gpus.push_back(gpu);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return gpus;
}

std::string process_state_json(const PersistedProcessState& state) {
  return json::dump_compact(json::to_json(state));
}

std::expected<PersistedProcessState, std::string> parse_process_state(std::string_view text) {
  auto state = json::from_text<PersistedProcessState>(text);
  if (!state) return std::unexpected(state.error().to_string());
  return std::move(*state);
}

std::expected<void, ProcessRuntimeError> write_process_state(const std::filesystem::path& path,
                                                             const PersistedProcessState& state) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent and needs no directory made.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Catches a parent path that exists but is not a directory when create_directories reported
    // nothing. The last test of `ec` keeps an error of is_directory itself from being replaced by
    // not_a_directory.
    if (!ec && !fs::is_directory(parent, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
      return std::unexpected(
          state_file_error("create process state directory: " + system_text(ec.value())));
    }
  }
  // The compact writer replaces invalid UTF-8 instead of failing, so serialising cannot fail.
  const std::string bytes = process_state_json(state);
  if (auto replaced = replace_file(path, bytes); !replaced) {
    const char* step = replaced.error().step == ReplaceStep::kWrite ? "write process state: "
                                                                    : "commit process state: ";
    return std::unexpected(state_file_error(step + system_text(replaced.error().err)));
  }
  return {};
}

util::Task<std::expected<void, ProcessRuntimeError>> reap_previous_process_workloads(
    std::shared_ptr<core::ModuleHost> host, std::filesystem::path runtime_dir) {
  const std::shared_ptr<ProcessStateFile> file = host->service_or_default<ProcessStateFile>();
  const fs::path path = process_state_path(runtime_dir);
  // Held from the read to the rewrite: a save of an engine launched meanwhile must not be
  // overwritten by the cleared state, and a second reap must see the file already taken over.
  auto locking = file->writers.lock();
  util::AsyncMutex::Guard guard = co_await std::move(locking);

  auto reading = util::spawn_blocking([path] { return read_state_file(path); });
  std::expected<std::optional<StateFileRead>, ProcessRuntimeError> read =
      co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::expected<void, ProcessRuntimeError>{};

  std::expected<PersistedProcessState, std::string> state = parse_process_state((*read)->text);
  if (!state) co_return std::unexpected(state_file_error("parse process state: " + state.error()));
  // The token decides, not supervisor_pid: a later worker can be given the same pid, for example
  // as the first process of a container.
  if (state->supervisor_instance_token == core::process_instance_token()) {
    co_return std::expected<void, ProcessRuntimeError>{};
  }

  auto dating =
      util::spawn_blocking([proc_stat = file->proc_stat, modified = (*read)->modified_seconds] {
        return written_before_boot(modified, proc_stat);
      });
  const bool stale = co_await std::move(dating);
  if (!stale) {
    // All groups get SIGTERM before the one shared pause, so they shut down side by side and ten
    // engines cost no more waiting than one. Without a group to signal there is no pause. The
    // writers mutex stays held meanwhile, so saves wait too.
    bool signalled = false;
    for (const PersistedProcess& workload : state->workloads) {
      if (!util::may_signal_process_group(workload.pgid)) continue;
      util::signal_process_group(workload.pgid, SIGTERM);
      signalled = true;
    }
    if (signalled) {
      auto pausing = util::sleep_for(file->reap_grace);
      co_await std::move(pausing);
    }
    const std::shared_ptr<gpu::GpuWorkloadRegistry> registry =
        host->service_or_default<gpu::GpuWorkloadRegistry>();
    for (const PersistedProcess& workload : state->workloads) {
      util::signal_process_group(workload.pgid, SIGKILL);
      // Registered before it is marked ended, so that the mark applies to an entry that already
      // names the GPUs. A workload without GPUs is only marked.
      if (!workload.gpu_ids.empty()) {
        registry->register_gpu_workload(workload.workload_id, workload.gpu_ids, true);
      }
      registry->mark_gpu_workload_ended(workload.workload_id);
    }
  }

  // A stale file comes here too and is taken over without any signal. If this write fails, the old
  // list and token remain, and a later reap would go through the same workloads again.
  auto clearing = util::spawn_blocking([path] { return write_cleared_state(path); });
  std::expected<void, ProcessRuntimeError> cleared = co_await std::move(clearing);
  co_return cleared;
}

}  // namespace velmora::staging
