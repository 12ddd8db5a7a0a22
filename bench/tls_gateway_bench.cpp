// The worker's side of bench/tls_gateway_compare.sh. Mode:
//   serve DIR ENGINE_PORT
//       runs the TLS data gateway on 127.0.0.1 (a free port) from the identity directory
//       DIR/identity, which the script has filled with the gateway's key, certificate chain and
//       data token and with the worker's "key.pem", "cert.pem" and "ca.pem" (the CA whose client
//       certificates the gateway verifies); this program adds the record "identity.json". The
//       engine port ENGINE_PORT is registered as a running engine on 127.0.0.1, so
//       "/engine/ENGINE_PORT/..." with the data token is relayed to it. Once the gateway is bound
//       it prints "<port>" on one line and serves until standard input closes.
//   serve DIR --lan-registry
//       the same without an engine, with the LAN image registry switched on: "/v2/..." serves the
//       images of the containerd that VLMR_CONTAINERD_SOCKET names to peers holding a registry
//       grant. No engine runs, so no inference pressure holds the blobs back.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "gateway/serve/data_gateway.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "module/registry.hpp"
#include "modules/registry/registry.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;

constexpr auto kBindWithin = std::chrono::seconds(20);

int fail(const std::string& why) {
  std::fprintf(stderr, "tls_gateway_bench: %s\n", why.c_str());
  return 1;
}

std::optional<std::uint16_t> port_number(const char* text) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || n == 0 || n > UINT16_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// The gateway takes its worker id and client CA from the identity record, which only the worker's
// own writer formats; the PEM files beside it are the script's.
std::expected<void, std::string> write_identity_record(const fs::path& identity) {
  for (const char* name : {"key.pem", "cert.pem", "ca.pem"}) {
    std::error_code error;
    if (!fs::is_regular_file(identity / name, error)) {
      return std::unexpected((identity / name).string() + " is missing");
    }
  }
  link::IdentityMeta meta;
  meta.worker_id = "bench-worker";
  meta.org_id = "bench-org";
  meta.role = "worker";
  meta.not_after = "2099-01-01T00:00:00Z";
  meta.spki_pin = "bench";
  meta.controller_url = link::format_ws_url("127.0.0.1", 1);
  auto text = link::serialize_identity_meta(meta);
  if (!text) return std::unexpected("format the identity record: " + text.error().to_string());
  if (auto written = link::write_secret_file(identity / "identity.json", *text); !written) {
    return std::unexpected("write the identity record: " + written.error().to_string());
  }
  return {};
}

util::Task<int> serve_until_eof(gateway::DataGatewayParams params) {
  const std::shared_ptr<gateway::GatewayBoundPort> bound =
      gateway::gateway_bound_port(*params.host);
  auto gateway = util::spawn(gateway::run_data_gateway(std::move(params)), "bench-data-gateway");
  util::Task<std::optional<std::uint16_t>> binding = bound->wait_bound(kBindWithin);
  const std::optional<std::uint16_t> port = co_await std::move(binding);
  if (!port) {
    const bool ended = gateway.is_finished();
    gateway.abort();
    co_return fail(ended ? "the gateway ended without serving (VLMR_DATA_GATEWAY=off?)"
                         : "the gateway did not bind within 20 s (see its log lines above)");
  }
  std::printf("%u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  auto waiting = util::spawn_blocking([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
  });
  co_await std::move(waiting);
  gateway.abort();
  co_return 0;
}

// Without an engine port the LAN registry is on instead.
int serve(const fs::path& dir, std::optional<std::uint16_t> engine_port) {
  const fs::path identity = dir / "identity";
  if (auto written = write_identity_record(identity); !written) return fail(written.error());

  util::Runtime runtime(util::worker_threads_from_env().value_or(util::available_cpus()));
  auto host = std::make_shared<core::ModuleHost>(core::production_catalog());
  if (engine_port) {
    traffic::insert_inference_workload(*traffic::init_traffic_state(*host), *engine_port,
                                       traffic::InferenceWorkload{"bench-engine", "127.0.0.1"});
  } else {
    host->service_or_default<docker::LanRegistrySwitch>()->set(true);
  }
  gateway::DataGatewayParams params;
  params.host = host;
  params.identity_dir = identity;
  params.manifest_path = dir / "manifest.json";
  params.bind_address = "127.0.0.1";
  params.port = 0;
  const int status = runtime.block_on(serve_until_eof(std::move(params)));
  runtime.block_on(host->close_gates(std::chrono::seconds(5)));
  return status;
}

int run(int argc, char** argv) {
  // A client that leaves in the middle of an answer must end that connection, not the gateway,
  // as in the worker itself.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string usage = "usage: bench_tls_gateway serve DIR (ENGINE_PORT | --lan-registry)";
  if (argc == 4 && std::string(argv[1]) == "serve") {
    if (std::string(argv[3]) == "--lan-registry") return serve(argv[2], std::nullopt);
    const auto engine_port = port_number(argv[3]);
    if (!engine_port) return fail(usage);
    return serve(argv[2], *engine_port);
  }
  return fail(usage);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::run(argc, argv); }
