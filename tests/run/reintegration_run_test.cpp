// The GPU reintegration module in a running worker whose GPU libraries are the test stand-ins,
// loaded through LD_LIBRARY_PATH as a node loads the real ones. The CUDA stand-in gives its
// kernels a duration, so a torture test spends its minute as it would on a GPU. Each run takes the
// node lock at its fixed path and puts back what it found there.
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "run/worker_run.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// NVML's first three GPUs; the CUDA stand-in knows them by the same UUIDs.
const std::string kReintGpuA = "GPU-3f1c0a2e-7b4d-4c1e-9a00-5e8d2b6c0000";
const std::string kReintGpuB = "GPU-3f1c1a2e-7b4d-4c1e-9a10-5e8d2b6c0001";
const std::string kReintGpuC = "GPU-3f1c2a2e-7b4d-4c1e-9a20-5e8d2b6c0002";

constexpr std::uint64_t kReintGiB = 1ULL << 30;
// The torture leaves 512 MiB of it alone and tests 9.5 GiB.
constexpr std::uint64_t kReintFreeMemory = 10 * kReintGiB;
// One memory pass (fill and check of 9.5 GiB) in 1.5 s.
constexpr double kReintKernelRate = 2 * 9.5 * kReintGiB / 1.5;

// The scenarios of one run: `adjust` changes them before they are written.
struct ReintFakes {
  explicit ReintFakes(const std::function<void(OJson& nvml, OJson& cuda)>& adjust = {}) {
    OJson nvml = OJson::parse(read_text(std::string(VLMR_NVML_SCENARIOS_DIR) + "/eight-gpus.json"));
    nvml["gpus"].erase(nvml["gpus"].begin() + 3, nvml["gpus"].end());
    OJson cuda = OJson::parse(read_text(std::string(VLMR_CUDA_SCENARIOS_DIR) + "/two-gpus.json"));
    OJson third = cuda["devices"][1];
    third["uuid"] = kReintGpuC;
    third["busId"] = "0000:3a:00.0";
    cuda["devices"].push_back(third);
    for (OJson& device : cuda["devices"]) device["freeMemory"] = kReintFreeMemory;
    cuda["kernelRate"] = kReintKernelRate;
    cuda["burnIterationNanos"] = 1000;
    if (adjust) adjust(nvml, cuda);
    write_text(dir / "nvml.json", nvml.dump());
    write_text(dir / "cuda.json", cuda.dump());
  }

  std::vector<std::string> env() const {
    return {"LD_LIBRARY_PATH=" + std::string(VLMR_FAKE_NVML_DIR) + ":" + VLMR_FAKE_CUDA_DIR,
            "FAKE_NVML_SCENARIO=" + (dir / "nvml.json").string(),
            "FAKE_CUDA_SCENARIO=" + (dir / "cuda.json").string()};
  }

  TempDir dir;
};

// One worker run against the test controller.
struct ReintRun {
  explicit ReintRun(const ReintFakes& fakes)
      : controller(dir / "controller"), env(worker_env(dir.path(), fakes.env())) {}

  std::string start() { return start_enrolled_worker(controller, env, dir / "worker.log", worker); }

  // The reply's payload ({"success", "data"} or {"success", "error"}).
  OJson command(std::string_view type, const OJson& payload, std::size_t connection = 0) {
    const std::string id = controller.ws_command(connection, type, payload);
    std::optional<OJson> reply = controller.wait_ws_reply(connection, id, 30s);
    if (!reply) return OJson{{"missing", read_text(worker.log)}};
    return *reply;
  }

  // The data of a successful reply, or {"failed": reply}.
  OJson data(std::string_view type, const OJson& payload, std::size_t connection = 0) {
    const OJson reply = command(type, payload, connection);
    if (reply.value("success", false) != true) return OJson{{"failed", reply}};
    return reply["data"];
  }

  std::string error(std::string_view type, const OJson& payload) {
    const OJson reply = command(type, payload);
    if (reply.contains("missing")) return "<no reply>";
    return reply.value("success", true) ? "<succeeded>" : reply.value("error", std::string());
  }

  // How many frames the worker has sent on the connection: a mark for wait_frame.
  std::size_t mark(std::size_t connection = 0) const {
    return controller.ws_frames(connection).size();
  }

  // The first frame from index `from` on that matches, waiting for it.
  std::optional<OJson> wait_frame(std::size_t from, const std::function<bool(const OJson&)>& match,
                                  std::chrono::milliseconds limit, std::size_t connection = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::vector<OJson> frames = controller.ws_frames(connection);
      for (std::size_t i = from; i < frames.size(); ++i) {
        if (match(frames[i])) return frames[i];
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The payload of the first result event for `gpu` from index `from` on.
  std::optional<OJson> wait_result(std::size_t from, const std::string& gpu,
                                   std::chrono::milliseconds limit) {
    auto frame = wait_frame(
        from,
        [&](const OJson& f) {
          return f.value("type", "") == "worker:gpu_torture_result" &&
                 f["payload"].value("gpuUuid", "") == gpu;
        },
        limit);
    if (!frame) return std::nullopt;
    return (*frame)["payload"];
  }

  // The payloads of the events of `type` for `gpu` between the indices [from, to).
  std::vector<OJson> events(std::size_t from, std::size_t to, std::string_view type,
                            const std::string& gpu) const {
    std::vector<OJson> out;
    const std::vector<OJson> frames = controller.ws_frames(0);
    for (std::size_t i = from; i < frames.size() && i < to; ++i) {
      if (frames[i].value("type", "") == type && frames[i]["payload"].value("gpuUuid", "") == gpu)
        out.push_back(frames[i]["payload"]);
    }
    return out;
  }

  // Waits for a "worker:gpu_stats" from index `from` on in which the GPUs of `indices` are ours.
  bool wait_ours(std::size_t from, const std::vector<int>& indices, std::size_t connection = 0) {
    return wait_frame(
               from,
               [&](const OJson& f) {
                 if (f.value("type", "") != "worker:gpu_stats") return false;
                 for (int index : indices) {
                   bool ours = false;
                   for (const OJson& gpu : f["payload"]["gpus"]) {
                     if (gpu["index"] == index) ours = gpu.value("ours", false);
                   }
                   if (!ours) return false;
                 }
                 return true;
               },
               30s, connection)
        .has_value();
  }

  int stop() { return stop_tied_child(std::exchange(worker.pid, -1)); }

  NodeLockFile lock;
  TempDir dir;
  TestController controller;
  std::vector<std::string> env;
  RunningWorker worker;
};

OJson reint_torture(const std::string& gpu, const OJson& duration = 60) {
  return OJson{{"gpuUuid", gpu}, {"durationSec", duration}};
}

std::vector<std::string> reint_keys(const OJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

void expect_reint_clean_exit(ReintRun& run) {
  const int stopped = run.stop();
  const std::string log = read_text(run.worker.log);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n" << log;
  EXPECT_EQ(log.find("panic"), std::string::npos) << log;
}

// GPU A is healthy, GPU B's memory keeps one flipped word per 1 GiB chunk it is filled in (and it
// has 2.5 GiB free, so 2 GiB in two chunks are tested), GPU C runs a process of somebody else.
TEST(ReintegrationRun, TortureTestsReportTheirVerdictsAndRefuseWhatMustWait) {
  ReintFakes fakes([](OJson& nvml, OJson& cuda) {
    cuda["devices"][1]["bitFlips"] = 1;
    cuda["devices"][1]["freeMemory"] = 2 * kReintGiB + (512ULL << 20);
    nvml["gpus"][2]["computePids"] = {4242};
  });
  ReintRun run(fakes);
  ASSERT_EQ(run.start(), "");

  const std::size_t first = run.mark();
  EXPECT_EQ(run.data("cmd:gpu_torture_start", reint_torture(kReintGpuA)),
            OJson({{"started", true}}));
  EXPECT_EQ(run.data("cmd:gpu_torture_start", reint_torture(kReintGpuB)),
            OJson({{"started", true}}));
  EXPECT_EQ(run.error("cmd:gpu_torture_start", reint_torture(kReintGpuC)),
            "gpu_busy: compute process(es) PID 4242 on this GPU");
  EXPECT_EQ(run.error("cmd:gpu_torture_start", reint_torture(kReintGpuA, 3600)),
            "gpu_busy: a torture test already runs on this GPU");
  EXPECT_EQ(run.data("cmd:gpu_torture_cancel", OJson{{"gpuUuid", kReintGpuC}}),
            OJson({{"cancelled", false}}));

  // Refused before anything is looked at, while the tests run.
  const std::string uuid_text = "gpuUuid must be a GPU UUID of 1..=128 characters";
  const std::string items_text = "gpuUuids[] must be a GPU UUID of 1..=128 characters";
  const std::string duration_text = "durationSec must be an integer in 60..=3600";
  OJson too_many = OJson::array();
  for (int i = 0; i < 65; ++i) too_many.push_back(kReintGpuA);
  struct BadPayload {
    const char* type;
    OJson payload;
    std::string error;
  };
  const std::vector<BadPayload> bad = {
      {"cmd:gpu_torture_start", OJson::array({kReintGpuC}), "payload must be an object"},
      {"cmd:gpu_torture_cancel", "text", "payload must be an object"},
      {"cmd:gpu_burn_in", OJson::array(), "payload must be an object"},
      {"cmd:gpu_torture_start",
       {{"gpuUuid", kReintGpuC}, {"durationSec", 60}, {"x", 1}},
       "unexpected field x"},
      {"cmd:gpu_torture_cancel", reint_torture(kReintGpuC), "unexpected field durationSec"},
      {"cmd:gpu_burn_in",
       {{"gpuUuids", OJson::array()}, {"gpuUuid", kReintGpuC}},
       "unexpected field gpuUuid"},
      {"cmd:gpu_torture_start", reint_torture(""), uuid_text},
      {"cmd:gpu_torture_start", reint_torture(std::string(129, 'G')), uuid_text},
      {"cmd:gpu_torture_start", {{"durationSec", 60}}, uuid_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", 7}, {"durationSec", 60}}, uuid_text},
      {"cmd:gpu_torture_cancel", {{"gpuUuid", ""}}, uuid_text},
      {"cmd:gpu_torture_cancel", OJson::object(), uuid_text},
      {"cmd:gpu_torture_start", reint_torture(kReintGpuC, 59), duration_text},
      {"cmd:gpu_torture_start", reint_torture(kReintGpuC, 3601), duration_text},
      {"cmd:gpu_torture_start", reint_torture(kReintGpuC, 60.5), duration_text},
      {"cmd:gpu_torture_start", reint_torture(kReintGpuC, "60"), duration_text},
      {"cmd:gpu_torture_start", reint_torture(kReintGpuC, -60), duration_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", kReintGpuC}}, duration_text},
      {"cmd:gpu_burn_in", OJson::object(), "gpuUuids must be an array"},
      {"cmd:gpu_burn_in", {{"gpuUuids", kReintGpuC}}, "gpuUuids must be an array"},
      {"cmd:gpu_burn_in", {{"gpuUuids", too_many}}, "gpuUuids holds at most 64 entries"},
      {"cmd:gpu_burn_in", {{"gpuUuids", {kReintGpuC, ""}}}, items_text},
      {"cmd:gpu_burn_in", {{"gpuUuids", {kReintGpuC, std::string(129, 'G')}}}, items_text},
      {"cmd:gpu_burn_in", {{"gpuUuids", {kReintGpuC, 3}}}, items_text},
  };
  for (const BadPayload& b : bad) {
    EXPECT_EQ(run.error(b.type, b.payload), "bad payload: " + b.error)
        << b.type << " " << b.payload.dump();
  }
  // 128 characters are a UUID to the validation, only not one of this node's GPUs.
  EXPECT_EQ(run.data("cmd:gpu_torture_cancel", OJson{{"gpuUuid", std::string(128, 'G')}}),
            OJson({{"cancelled", false}}));

  // B stops after its first pass: one flip in each of its two chunks.
  const std::optional<OJson> flipped = run.wait_result(first, kReintGpuB, 60s);
  ASSERT_TRUE(flipped) << read_text(run.worker.log);
  EXPECT_EQ((*flipped)["passed"], false) << flipped->dump();
  EXPECT_EQ((*flipped)["failure"], "pattern_mismatch") << flipped->dump();
  EXPECT_EQ((*flipped)["detail"], "2 memory word(s) read back wrong over 2.0 GiB")
      << flipped->dump();
  EXPECT_EQ((*flipped)["patternErrors"], 2) << flipped->dump();

  const std::optional<OJson> passed = run.wait_result(first, kReintGpuA, 120s);
  ASSERT_TRUE(passed) << read_text(run.worker.log);
  const std::size_t after_first = run.mark();
  const OJson& result = *passed;
  EXPECT_EQ(reint_keys(result), (std::vector<std::string>{
                                    "nodeId", "gpuUuid", "passed", "failure", "detail", "startedAt",
                                    "endedAt", "bootId", "driverVersion", "eccBefore", "eccAfter",
                                    "thermal", "xidCodes", "patternErrors"}))
      << result.dump();
  EXPECT_EQ(result["passed"], true) << result.dump();
  EXPECT_TRUE(result["failure"].is_null()) << result.dump();
  std::smatch passes;
  const std::string detail = result.value("detail", "");
  ASSERT_TRUE(std::regex_match(
      detail, passes,
      std::regex(R"(9\.5 GiB tested over ([0-9]+) memory pass\(es\), then sustained compute)")))
      << detail;
  EXPECT_GE(std::stoull(passes[1].str()), 1u) << detail;
  EXPECT_GE(result["endedAt"].get<std::uint64_t>(),
            result["startedAt"].get<std::uint64_t>() + 60000)
      << result.dump();
  EXPECT_EQ(result["driverVersion"], "550.54.15");
  EXPECT_EQ(result["eccBefore"],
            OJson({{"corrected", 0}, {"uncorrected", 0}, {"retiredPending", false}}))
      << result.dump();
  EXPECT_EQ(result["eccAfter"], result["eccBefore"]);
  ASSERT_TRUE(result["thermal"].is_object()) << result.dump();
  EXPECT_EQ(reint_keys(result["thermal"]),
            (std::vector<std::string>{"maxCoreC", "maxMemoryC", "maxPowerW", "hwThermalSlowdown"}))
      << result.dump();
  EXPECT_EQ(result["thermal"]["maxCoreC"], 31.0) << result.dump();
  EXPECT_EQ(result["thermal"]["maxPowerW"], 350.0) << result.dump();
  EXPECT_EQ(result["thermal"]["hwThermalSlowdown"], false) << result.dump();
  EXPECT_EQ(result["xidCodes"], OJson::array());
  EXPECT_EQ(result["patternErrors"], 0);

  // Memory first, then compute; within a phase at most one event per 5 s of the test's time. The
  // compute phase announces itself at once, however soon after the last memory event.
  const std::vector<OJson> progress =
      run.events(first, after_first, "worker:gpu_torture_progress", kReintGpuA);
  ASSERT_GE(progress.size(), 2u);
  std::size_t memory = 0;
  while (memory < progress.size() && progress[memory]["phase"] == "memory") ++memory;
  EXPECT_GE(memory, 1u);
  ASSERT_LT(memory, progress.size());
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const OJson& p = progress[i];
    EXPECT_EQ(reint_keys(p), (std::vector<std::string>{"nodeId", "gpuUuid", "phase", "progress",
                                                       "elapsedSec", "at"}))
        << p.dump();
    EXPECT_EQ(p["phase"], i < memory ? "memory" : "compute") << p.dump();
    EXPECT_LE(p["progress"].get<double>(), 1.0) << p.dump();
    EXPECT_GE(p["at"].get<std::uint64_t>(), result["startedAt"].get<std::uint64_t>()) << p.dump();
    if (i > 0 && i != memory) {
      EXPECT_GE(p["elapsedSec"].get<std::uint64_t>(),
                progress[i - 1]["elapsedSec"].get<std::uint64_t>() + 5)
          << progress[i - 1].dump() << "\n"
          << p.dump();
      EXPECT_GE(p["at"].get<std::uint64_t>(), progress[i - 1]["at"].get<std::uint64_t>())
          << progress[i - 1].dump() << "\n"
          << p.dump();
    }
  }

  // The GPU is free again; a cancelled run still reports.
  EXPECT_EQ(run.data("cmd:gpu_torture_start", reint_torture(kReintGpuA)),
            OJson({{"started", true}}));
  EXPECT_EQ(run.data("cmd:gpu_torture_cancel", OJson{{"gpuUuid", kReintGpuA}}),
            OJson({{"cancelled", true}}));
  const std::optional<OJson> cancelled = run.wait_result(after_first, kReintGpuA, 30s);
  ASSERT_TRUE(cancelled) << read_text(run.worker.log);
  EXPECT_EQ((*cancelled)["passed"], false) << cancelled->dump();
  EXPECT_EQ((*cancelled)["failure"], "cancelled") << cancelled->dump();
  EXPECT_EQ((*cancelled)["detail"], "cancelled") << cancelled->dump();
  EXPECT_EQ(run.data("cmd:gpu_torture_cancel", OJson{{"gpuUuid", kReintGpuA}}),
            OJson({{"cancelled", false}}));

  expect_reint_clean_exit(run);
}

// GPU C reports Xid 79 every 2.5 s for the first 90 s of the worker's life.
TEST(ReintegrationRun, BurnInsFollowTheListAndLetGoForATortureTest) {
  ReintFakes fakes([](OJson& nvml, OJson&) {
    OJson xids = OJson::array();
    for (int k = 1; k <= 36; ++k) xids.push_back({{"gpu", 2}, {"afterMs", k * 2500}, {"code", 79}});
    nvml["xidEvents"] = xids;
  });
  ReintRun run(fakes);
  ASSERT_EQ(run.start(), "");
  ASSERT_EQ(run.command("cmd:gpu_live_start", OJson::object()).value("success", false), true);

  std::size_t from = run.mark();
  EXPECT_EQ(run.data("cmd:gpu_burn_in", {{"gpuUuids", {kReintGpuA, kReintGpuA, kReintGpuB}}}),
            OJson({{"gpuUuids", {kReintGpuA, kReintGpuB}}}));
  ASSERT_TRUE(run.wait_ours(from, {0, 1})) << read_text(run.worker.log);

  from = run.mark();
  EXPECT_EQ(run.data("cmd:gpu_burn_in", {{"gpuUuids", {kReintGpuB, kReintGpuC}}}),
            OJson({{"gpuUuids", {kReintGpuB, kReintGpuC}}}));
  ASSERT_TRUE(run.wait_ours(from, {1, 2})) << read_text(run.worker.log);

  // The burn-in on C gives way; the torture then sees the Xids.
  from = run.mark();
  EXPECT_EQ(run.data("cmd:gpu_torture_start", reint_torture(kReintGpuC)),
            OJson({{"started", true}}));
  const std::optional<OJson> result = run.wait_result(from, kReintGpuC, 60s);
  ASSERT_TRUE(result) << read_text(run.worker.log);
  EXPECT_EQ((*result)["passed"], false) << result->dump();
  EXPECT_EQ((*result)["failure"], "xid") << result->dump();
  EXPECT_EQ((*result)["detail"], "Xid 79 reported during the test") << result->dump();
  EXPECT_EQ((*result)["xidCodes"], OJson::array({79})) << result->dump();

  EXPECT_EQ(run.data("cmd:gpu_burn_in", {{"gpuUuids", OJson::array()}}),
            OJson({{"gpuUuids", OJson::array()}}));
  expect_reint_clean_exit(run);
}

// GPU B's first burn launch stays in the driver for 90 s.
TEST(ReintegrationRun, AConnectionEndsWhileABurnInIsStuckInTheDriver) {
  ReintFakes fakes([](OJson&, OJson& cuda) {
    cuda["devices"][1]["burnIterationNanos"] = 90'000'000'000ULL / 256;
  });
  ReintRun run(fakes);
  ASSERT_EQ(run.start(), "");
  ASSERT_EQ(run.command("cmd:gpu_live_start", OJson::object()).value("success", false), true);
  const std::size_t from = run.mark();
  EXPECT_EQ(run.data("cmd:gpu_burn_in", {{"gpuUuids", {kReintGpuA, kReintGpuB}}}),
            OJson({{"gpuUuids", {kReintGpuA, kReintGpuB}}}));
  ASSERT_TRUE(run.wait_ours(from, {0, 1})) << read_text(run.worker.log);

  // The next session comes well before the stuck launch returns.
  run.controller.ws_close(0, 1000, "");
  ASSERT_TRUE(run.controller.wait_ws_connections(2, 45s)) << read_text(run.worker.log);
  ASSERT_TRUE(run.controller.wait_ws_type(1, "worker:gpu_inventory", 45s))
      << read_text(run.worker.log);
  EXPECT_EQ(run.data("cmd:gpu_torture_cancel", OJson{{"gpuUuid", kReintGpuB}}, 1),
            OJson({{"cancelled", false}}));
  EXPECT_EQ(run.data("cmd:gpu_burn_in", {{"gpuUuids", {kReintGpuA}}}, 1),
            OJson({{"gpuUuids", {kReintGpuA}}}));

  expect_reint_clean_exit(run);
}

}  // namespace
}  // namespace velmora::testing
