#include "modules/cache/module_roots.hpp"

namespace velmora::cache {

CacheEnvironment cache_environment(core::ModuleHost& host) {
  if (auto provided = host.service<CacheEnvironment>()) return *provided;
  return process_cache_environment();
}

CacheRootSet load_cache_roots(const core::ModuleContext& context, bool create_default) {
  const CacheEnvironment env =
      context.host ? cache_environment(*context.host) : process_cache_environment();
  return load_cache_roots(context.manifest_path, env, create_default);
}

}  // namespace velmora::cache
