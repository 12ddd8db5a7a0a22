// The daemon body that `run` awaits while it holds the node lock: configuration from the
// environment, the GPU probe, the start-up jobs, the health endpoint, enrollment when the node
// has no identity yet, and then the controller link until SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "config.hpp"
#include "error.hpp"
#include "gpu/backend.hpp"
#include "lib.hpp"
#include "util/task.hpp"

namespace velmora::core {

// What every later part of the worker receives: built once by run_worker and shared read-only.
struct WorkerContext {
  std::shared_ptr<const WorkerConfig> config;
  BuildInfo build;
  std::shared_ptr<gpu::GpuBackend> gpu;
  std::filesystem::path manifest_path;
};

// Success after an orderly stop (SIGTERM or SIGINT); the WorkerError that ends the run
// otherwise. Must run on the runtime (awaited by the run path); uses the blocking pool for file
// work. SIGTERM and SIGINT are only watched while the worker waits on them (the controller link,
// the waits of enrollment that cannot proceed); before that their default action ends the
// process, and the kernel frees the node lock.
util::Task<std::expected<void, WorkerError>> run_worker();

// Completes on the first SIGTERM or SIGINT after it starts watching. When the handlers cannot
// be registered it never completes. Cancellable; the default actions are back once it is gone.
util::Task<void> wait_for_shutdown_signal();

// The wait after a self-enroll pass: doubled, at most 30 s.
std::chrono::milliseconds next_self_enroll_wait(std::chrono::milliseconds current);

}  // namespace velmora::core
