// What every later part of the worker receives from the run body: built once by run_worker before
// the health endpoint and the controller link start, then shared read-only by pointer. Nothing in
// it changes after construction, so any thread may read it without a lock.
#pragma once

#include <filesystem>
#include <memory>

#include "config.hpp"
#include "gpu/backend.hpp"
#include "lib.hpp"

namespace velmora::core {

class ModuleHost;

struct WorkerContext {
  std::shared_ptr<const WorkerConfig> config;
  BuildInfo build;
  std::shared_ptr<gpu::GpuBackend> gpu;
  std::filesystem::path manifest_path;
  // The process's module host, handed to every controller session. The pointer never changes;
  // the host itself is thread-safe.
  std::shared_ptr<ModuleHost> modules;
};

}  // namespace velmora::core
