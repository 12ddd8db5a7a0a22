// The module host and context of a benchmark that runs one module operation in its own process:
// the production catalogue, node "bench-node", no GPU, the node manifest at dir/"manifest.json",
// the runtime folder dir/"run" and no Docker Engine. The context's outbound channel is returned
// with it, so that the benchmark can keep or drop what the operation sends.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "gpu/backend.hpp"
#include "module.hpp"
#include "module/host.hpp"
#include "module/outbound.hpp"
#include "module/registry.hpp"
#include "modules/manifest.hpp"

namespace velmora::bench {

struct BenchModuleContext {
  std::shared_ptr<core::ModuleHost> host;
  std::shared_ptr<core::ModuleContext> context;
  core::OutboundReceiver outbound;
};

inline BenchModuleContext bench_module_context(const std::filesystem::path& dir) {
  auto host = std::make_shared<core::ModuleHost>(core::production_catalog());
  host->provide<core::ManifestSource>(core::node_manifest_source());
  auto [sender, receiver] = core::make_outbound_channel();
  auto context = std::make_shared<core::ModuleContext>();
  context->node_id = "bench-node";
  context->outbound = sender;
  context->gpu = gpu::GpuBackend::unavailable("no GPU in this benchmark");
  context->manifest_path = dir / "manifest.json";
  context->runtime_dir = dir / "run";
  context->docker_socket = dir / "no-docker.sock";
  context->host = host;
  return BenchModuleContext{std::move(host), std::move(context), std::move(receiver)};
}

}  // namespace velmora::bench
