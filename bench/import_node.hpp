// The node an import benchmark imports into: an empty primary cache in a scratch folder under
// $TMPDIR, and the module kit, on the worker's own blocking pool, with that cache as the cache
// environment. The scratch folder goes with it.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "bench_env.hpp"
#include "module/registry.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/operation.hpp"
#include "support/module_kit.hpp"
#include "util/runtime.hpp"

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

  std::filesystem::path scratch;
  std::filesystem::path primary;
  cache::CacheEnvironment environment;
  std::unique_ptr<testing::ModuleKit> kit;
  std::shared_ptr<model_import::ImportOperationRegistry> registry =
      std::make_shared<model_import::ImportOperationRegistry>();
  int imports = 0;
};

}  // namespace velmora::bench
