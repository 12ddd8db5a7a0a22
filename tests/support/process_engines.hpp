// What the tests of engine processes share: the fake engine program, the pids it writes, whether
// a process or group still runs, and the removal of every process workload a test left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/host.hpp"
#include "util/task.hpp"

namespace velmora::testing {

// build/tests/fake_process_engine.
std::string fake_process_engine();

// The pid written in `file`; none while the file is missing or empty.
std::optional<pid_t> pid_in(const std::filesystem::path& file);

// Whether `pid` runs; a zombie does not.
bool process_alive(pid_t pid);

// The members of process group `pgid` that still run. A killed orphan stays a zombie here until
// the host's init reaps it, so kill(-pgid, 0) alone cannot tell.
std::vector<pid_t> live_group_members(pid_t pgid);

// Stops and removes every workload of the host's process runtime.
util::Task<void> remove_all_process_workloads(std::shared_ptr<core::ModuleHost> host);

}  // namespace velmora::testing
