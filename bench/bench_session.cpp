#include "bench_session.hpp"

#include "modules/manifest.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "fakes/pki.hpp"
#include "gpu/backend.hpp"
#include "lib.hpp"
#include "module/registry.hpp"
#include "worker_context.hpp"

namespace velmora::bench {

using namespace std::chrono_literals;

link::Identity bench_identity() {
  const testing::TestPki& pki = testing::TestPki::shared();
  testing::CertSpec spec;
  spec.common_name = "worker-bench";
  spec.client_auth = true;
  testing::TestCert cert = testing::make_cert(spec, &pki.intermediate);
  link::Identity identity;
  identity.meta = link::IdentityMeta{
      "worker-bench",         "org-bench",          "worker",
      "2099-01-01T00:00:00Z", pki.intermediate.pin, "wss://127.0.0.1:1/ws/worker"};
  identity.key_pem = cert.key_pem;
  identity.cert_pem = cert.cert_pem;
  identity.ca_pem = pki.intermediate.cert_pem;
  return identity;
}

std::optional<long> proc_status_kib(pid_t pid, const char* key) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  const std::string prefix = std::string(key) + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream fields(line.substr(prefix.size()));
    long kib = 0;
    if (fields >> kib) return kib;
  }
  return std::nullopt;
}

bool follow_frames(const testing::WsController& controller, std::size_t connection,
                   const std::function<bool(const json& frame, Clock::time_point seen)>& on_frame,
                   std::chrono::milliseconds limit) {
  // The double offers no arrival hook, only wait_frame, which re-offers every recorded frame
  // from the first on each wake-up. The frames live in one vector, so consecutive addresses
  // mean "same pass, next frame" and anything else starts a new pass; frames already handed on
  // cost one pointer comparison.
  const json* previous = nullptr;
  std::size_t index = 0;
  std::size_t handed = 0;
  bool done = false;
  auto match = [&](const json& frame) {
    if (done) return true;
    index = (previous != nullptr && &frame == previous + 1) ? index + 1 : 0;
    previous = &frame;
    if (index < handed) return false;
    handed = index + 1;
    done = on_frame(frame, Clock::now());
    return done;
  };
  return controller.wait_frame(connection, match, limit).has_value();
}

BenchSession::BenchSession(std::size_t worker_threads) {
  for (const char* name : {"NOTIFY_SOCKET", "VLMR_HANDOVER_GENERATION", "VLMR_HANDOVER_TOKEN"}) {
    ::unsetenv(name);
  }
  controller_ = std::make_unique<testing::WsController>();
  if (worker_threads == 0)
    worker_threads = util::worker_threads_from_env().value_or(util::available_cpus());
  threads_ = worker_threads;
}

BenchSession::~BenchSession() { end(); }

link::SessionParams BenchSession::params() {
  static const link::Identity kIdentity = bench_identity();
  auto worker = std::make_shared<core::WorkerContext>();
  worker->config = std::make_shared<core::WorkerConfig>();
  worker->build = core::BuildInfo{"bench",
                                  "release",
                                  "2026-01-01T00:00:00Z",
                                  "bench",
                                  false,
                                  std::string(64, 'f'),
                                  std::string(core::kProtocolRevision)};
  worker->gpu = gpu::GpuBackend::unavailable("NVML init failed: benchmark");
  worker->manifest_path = dir_ / "manifest.json";
  link::SessionParams p;
  p.ws_url = controller_->url();
  p.identity = kIdentity;
  p.worker = std::move(worker);
  p.connect_timeout = 10s;
  p.identity_dir = dir_ / "identity";
  p.machine_id_file = dir_ / "machine-id";
  p.runtime_dir = dir_ / "run";
  p.docker_socket = dir_ / "no-docker.sock";
  if (!host_) {
    host_ = std::make_shared<core::ModuleHost>();
    host_->provide<core::ManifestSource>(core::node_manifest_source());
  }
  p.host = host_;
  return p;
}

std::optional<std::string> BenchSession::connect() {
  end();
  if (!rt_) rt_ = std::make_unique<util::Runtime>(threads_, 4);
  const std::size_t before = controller_->connection_count();
  session_ = util::spawn(rt_->executor(), link::run_controller_session(params()), "session");
  if (!controller_->wait_connections(before + 1, 15s)) return "the worker did not connect";
  connection_ = before;
  if (!controller_->wait_type(connection_, "worker:gpu_inventory", 15s)) {
    return "no worker:gpu_inventory within 15 s";
  }
  if (!host_->events().attached()) return "the session attached no event sink";
  return std::nullopt;
}

void BenchSession::end() {
  if (!session_) return;
  if (!controller_->ended(connection_)) controller_->close(connection_, 1000, "bench done");
  auto joined = rt_->block_on(util::with_timeout(15s, session_->join()));
  if (!joined) session_->abort();
  session_.reset();
}

}  // namespace velmora::bench
