/*
 * Helpers that tell from the proc filesystem which engine processes still run, and that clear
 * leftover workloads. Liveness is read from the state letter in each stat file, because a zombie
 * still answers signal 0. The removal works on the host's shared workload table, listing under its
 * mutex and stopping afterwards.
 */
#include "support/process_engines.hpp"

#include <signal.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "modules/staging/runtime.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {

std::string fake_process_engine() {
  return (std::filesystem::path(VLMR_FAKES_DIR) / "fake_process_engine").string();
}

// Text that does not start with a number makes std::stol throw instead of giving nullopt.
std::optional<pid_t> pid_in(const std::filesystem::path& file) {
  const std::string text = read_text(file);
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

bool process_alive(pid_t pid) {
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  // The command name stands in parentheses and may itself hold ')', so the last one ends it: in
  // "42 (a) b) Z 1" the state is Z.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") != 0;
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> live;
  // Only ESRCH proves the group empty; on success or another error the scan decides.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return live;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(it->path() / "stat");
    const std::size_t close = stat.rfind(')');
    // A process can vanish during the scan, leaving no text to parse.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    long group = 0;
    // From "7 (sh) S 1 42" this reads state S, parent 1, group 42.
    rest >> state >> parent >> group;
    if (group == pgid && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
  }
  return live;
}

util::Task<void> remove_all_process_workloads(std::shared_ptr<core::ModuleHost> host) {
  std::shared_ptr<staging::ProcessWorkloadTable> table =
      host->service_or_default<staging::ProcessWorkloadTable>();
  // The ids are copied so that the guard is gone before the first stop is awaited.
  std::vector<std::string> ids;
  {
    auto locking = table->mu.lock();
    util::AsyncMutex::Guard guard = co_await std::move(locking);
    for (const auto& [id, workload] : table->workloads) ids.push_back(id);
  }
  for (std::string& id : ids) {
    auto stopping = staging::stop_process_workload(host, std::move(id), false);
    co_await std::move(stopping);
  }
}

}  // namespace velmora::testing
