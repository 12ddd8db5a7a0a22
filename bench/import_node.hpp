// The node an import benchmark imports into: an empty primary cache in a scratch folder under
// $TMPDIR, and the module kit, on the worker's own blocking pool, with that cache as the cache
// environment. The scratch folder goes with it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "bench_env.hpp"
#include "module/registry.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/engine.hpp"
#include "modules/model_import/operation.hpp"
#include "support/module_kit.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {

struct ImportBenchNode {
  explicit ImportBenchNode(const char* stem)
      : scratch(std::filesystem::canonical(bench_temp_dir(stem))), primary(scratch / "cache") {
    std::filesystem::create_directory(primary);
    environment.cache_host_path = primary.string();
    kit = std::make_unique<testing::ModuleKit>(core::production_catalog(),
                                               util::BlockingPool::kDefaultMaxThreads);
    kit->host().provide(std::make_shared<cache::CacheEnvironment>(environment));
  }
  ~ImportBenchNode() {
    kit.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  ImportBenchNode(const ImportBenchNode&) = delete;
  ImportBenchNode& operator=(const ImportBenchNode&) = delete;

  // One import of `payload` the way "cmd:import_model_folder" runs it after the dispatch, with
  // nothing dirty left from an earlier run for it to write back. Adds the time from the start of
  // the import task to its outcome to `spent`; what the import sent is dropped.
  model_import::ImportOutcome run_import(model_import::ImportModelFolderPayload payload,
                                         std::chrono::steady_clock::duration& spent) {
    auto operation = std::make_shared<model_import::ImportOperation>(std::move(payload));
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    auto task = util::spawn(kit->rt().executor(), model_import::run_model_import_command(
                                                      kit->context(), operation, registry));
    model_import::ImportOutcome outcome = kit->rt().block_on(operation->outcome());
    spent += std::chrono::steady_clock::now() - start;
    kit->rt().block_on(task.join());
    (void)kit->sent();
    return outcome;
  }

  std::filesystem::path scratch;
  std::filesystem::path primary;
  cache::CacheEnvironment environment;
  std::unique_ptr<testing::ModuleKit> kit;
  std::shared_ptr<model_import::ImportOperationRegistry> registry =
      std::make_shared<model_import::ImportOperationRegistry>();
  int imports = 0;
};

}  // namespace velmora::bench
