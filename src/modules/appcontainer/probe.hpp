// Whether a freshly started app container serves: the engine's own health check when the image
// has one, else a plain HTTP "GET /health" on the app's port, polled until a window has passed.
//
// Blocks for up to the window (60 s in production): run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "modules/appcontainer/docker_cli.hpp"
#include "modules/manifest.hpp"

namespace velmora::docker {

// The probe's clock, scaled down by tests.
struct ProbeTimes {
  std::chrono::milliseconds window{60'000};
  std::chrono::milliseconds interval{1'000};
  std::chrono::milliseconds connect{1'000};
  std::chrono::milliseconds io{3'000};
};

struct ProbeOutcome {
  bool healthy = false;
  // The note when healthy ("HTTP 200 on 127.0.0.1:8080/health"), else the reason
  // ("container exited (status: exited)").
  std::string text;
};

// The port the app answers "/health" on: for mode "worker" VLMR_WORKER_HEALTH_PORT of the
// manifest's env, else 8001; for any other mode the first of VLMR_PORT and PORT that parses as a
// port, else 8080.
std::uint16_t app_health_port(const core::Manifest& manifest);

// Polls `container` every interval until healthy, failed or the window has passed (then a running
// container is accepted with the inconclusive note unless a look saw it restarting or the engine
// counted a restart). The caller has just started it by hand.
ProbeOutcome probe_app_container_health(const DockerCli& docker, const core::Manifest& manifest,
                                        std::string_view container, const ProbeTimes& times = {});

}  // namespace velmora::docker
