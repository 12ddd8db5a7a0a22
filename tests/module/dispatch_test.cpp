/*
 * Runs controller commands through the dispatcher and checks the one reply each should queue.
 * Tests install scripted or real modules in a session, send a command and compare the JSON reply,
 * covering success, refusal, unknown commands, failures and exceptions. The host status tests pin
 * the shape and order of the report. The last tests leave the normal path: a full or closed
 * outbound queue must raise the reconnect signal, an abort must leave no reply, and a raised
 * signal must end a wait whether it came before or during it.
 */
#include "module/dispatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "gpu/write_access.hpp"
#include "lib.hpp"
#include "module/registry.hpp"
#include "modules/cache/roots.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedModule;

// One session's worth of dispatch around the kit's host and context.
struct Session : testing::ModuleKit {
  // Builds the registry first, since creation can fail, and then installs it. The assertion
  // returns only from this helper, so the calling test goes on after a failure. It hides the kit's
  // own use, which takes a finished registry and needs the ModuleKit:: prefix.
  void use(std::vector<std::unique_ptr<Module>> modules) {
    auto built = ModuleRegistry::create(std::move(modules));
    ASSERT_TRUE(built) << built.error();
    ModuleKit::use(std::move(*built));
  }

  // Runs one command to completion and returns the one reply it queued.
  json::OJson command(std::string type, std::string request_id = "r1",
                      json::Value payload = json::Value()) {
    // Type and payload go to the kit in another order than this wrapper takes them: the request id
    // is last there and second here.
    json::OJson reply =
        ModuleKit::command(std::move(type), std::move(payload), std::move(request_id));
    EXPECT_FALSE(reply.is_null()) << "no reply";
    return reply;
  }

  // These references hide the kit's accessor functions of the same names, so tests write s.rt and
  // s.context. They bind after the base is built and refer to the kit's own objects, not copies.
  util::Runtime& rt = ModuleKit::rt();
  const std::shared_ptr<ModuleContext>& context = ModuleKit::context();
};

// The full reply of a failed command: it has an error text and no data key, so comparing whole
// objects also catches extra keys.
json::OJson failure(const char* id, const std::string& error) {
  return json::OJson{{"requestId", id}, {"success", false}, {"error", error}};
}

TEST(CommandDispatch, RoutesToTheOwnerAndReportsEveryOutcome) {
  Session s;
  // Has no handler set, so it falls back on the scripted module's default, which answers with the
  // command type.
  auto first = std::make_unique<ScriptedModule>("first", std::vector<std::string_view>{"cmd:a"});
  auto second = std::make_unique<ScriptedModule>(
      "second", std::vector<std::string_view>{"cmd:b", "cmd:fail", "cmd:bad"});
  second->handler = [](std::string type, json::Value payload,
                       std::shared_ptr<ModuleContext>) -> util::Task<ModuleResult> {
    // The 409 does not reach the reply; the comparison below expects the message alone.
    if (type == "cmd:fail") co_return std::unexpected(ModuleError::failed("engine said no", 409));
    if (type == "cmd:bad") {
      co_return std::unexpected(ModuleError::bad_payload("missing field `name`"));
    }
    co_return json::to_ordered(payload);
  };
  // Taken before the modules are moved away, to read their call counters later. They stay valid
  // only while the session holds this registry.
  auto* first_ptr = first.get();
  auto* second_ptr = second.get();
  std::vector<std::unique_ptr<Module>> modules;
  modules.push_back(std::move(first));
  modules.push_back(std::move(second));
  s.use(std::move(modules));

  EXPECT_EQ(s.command("cmd:a", "id-a"),
            (json::OJson{{"requestId", "id-a"}, {"success", true}, {"data", "cmd:a"}}));
  EXPECT_EQ(first_ptr->handled, 1);
  EXPECT_EQ(second_ptr->handled, 0);

  // The payload has z before a, and the comparison is on text, so the reply must keep the order in
  // which the keys were sent.
  auto echoed = s.command("cmd:b", "id-b", *json::parse(R"({"z":1,"a":[true]})"));
  EXPECT_EQ(json::dump_compact(echoed),
            R"({"requestId":"id-b","success":true,"data":{"z":1,"a":[true]}})");

  EXPECT_EQ(s.command("cmd:fail", "id-f"), failure("id-f", "engine said no"));
  EXPECT_EQ(s.command("cmd:bad", "id-p"), failure("id-p", "bad payload: missing field `name`"));
  // An empty request id is accepted and returned as it came, even for a command nobody owns.
  EXPECT_EQ(s.command("cmd:x", ""), failure("", "not implemented: cmd:x"));
  // Command names are case-sensitive: cmd:B does not find the owner of cmd:b.
  EXPECT_EQ(s.command("cmd:B"), failure("r1", "not implemented: cmd:B"));
  // Counts cmd:b, cmd:fail and cmd:bad. A command that fails in its handler still counts, while
  // the two unknown ones never got there.
  EXPECT_EQ(second_ptr->handled, 3);
}

TEST(CommandDispatch, AnUnavailableModuleRefusesWithoutBeingCalled) {
  Session s;
  auto docker =
      std::make_unique<ScriptedModule>("docker", std::vector<std::string_view>{"cmd:docker_logs"});
  docker->available = false;
  docker->detail = "Docker Engine unreachable";
  auto* docker_ptr = docker.get();
  std::vector<std::unique_ptr<Module>> modules;
  modules.push_back(std::move(docker));
  s.use(std::move(modules));
  EXPECT_EQ(s.command("cmd:docker_logs"),
            failure("r1", "capability unavailable: docker — Docker Engine unreachable"));
  // The refusal is decided from the availability alone, before the handler could run.
  EXPECT_EQ(docker_ptr->handled, 0);

  // A stand-in for a module not in this build refuses in the same way.
  static constexpr std::array<std::string_view, 1> kSpareCommands = {"cmd:spare"};
  std::vector<std::unique_ptr<Module>> stand_ins;
  stand_ins.push_back(unbuilt_module("spare", kSpareCommands));
  // Installs a second registry in the same session, so docker_ptr must not be used from here on.
  s.use(std::move(stand_ins));
  EXPECT_EQ(s.command("cmd:spare"),
            failure("r1", "capability unavailable: spare — not in this build"));
  // The real registry of this build.
  s.ModuleKit::use(nullptr);
  // Without an embedded signing key the bench module refuses as it says in its status.
  if (!update_public_key()) {
    // Checked only in a build with no key; with a key the refusal text would not apply.
    EXPECT_EQ(s.command("cmd:run_benchmark"),
            failure("r1",
                    "capability unavailable: bench — unavailable: no VLMR_UPDATE_PUBKEY embedded "
                    "— cannot verify the bench binary"));
  }
}

TEST(CommandDispatch, HostStatusListsEveryModuleWithItsAvailability) {
  Session s;
  // A root worker with CAP_SYS_ADMIN, so that the GPU layer is what blocks writes.
  const auto status_file = s.dir() / "status";
  testing::write_text(status_file, "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n");
  // Options are provided before the command runs, because the status is worked out from what the
  // host holds at that moment.
  s.host().provide(std::make_shared<gpu::WriteAccessOptions>(gpu::WriteAccessOptions{status_file}));
  cache::CacheEnvironment cache_env;
  // Only a path is set and the directory is not created, which is what the staging entry reports
  // further down.
  cache_env.cache_host_path = (s.dir() / "cache").string();
  s.host().provide(std::make_shared<cache::CacheEnvironment>(cache_env));
  json::OJson reply = s.command("cmd:host_status", "hs");
  EXPECT_EQ(reply["requestId"], "hs");
  EXPECT_EQ(reply["success"], true);
  const json::OJson& data = reply["data"];
  // Collected by walking the object, so the comparison pins the order of the keys as well as their
  // names.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                      "nvmlWriteBlocker", "manifest", "modules"}));
  EXPECT_EQ(data["available"], true);
  EXPECT_EQ(data["version"], std::string(build_id()));
  ASSERT_TRUE(data["buildInfo"].is_object());
  EXPECT_EQ(data["buildInfo"]["buildId"], data["version"]);
  EXPECT_EQ(data["nvmlWriteSupported"], false);
  // Root and the capability are both present in the status file, so the blocker must name the GPU
  // library and not missing privileges.
  EXPECT_EQ(data["nvmlWriteBlocker"], "NVML is unavailable: NVML init failed: no library");
  EXPECT_TRUE(data["manifest"].is_null());

  // Stops the test on a wrong count, since the loop below indexes both this array and kModuleOrder
  // up to 15.
  ASSERT_EQ(data["modules"].size(), 16u);
  // The discovery relay is built; it is always available.
  EXPECT_EQ(json::dump_compact(data["modules"][0]),
            R"({"name":"discovery_relay","available":true,)"
            R"("detail":"host-network UDP responder controlled by the controller"})");
  // Starts at 1 because entry 0 was checked above. Entries are matched by their name in
  // kModuleOrder, so a reordering there needs no change in the branches, but every reply must
  // stand at the same index as its name.
  for (std::size_t i = 1; i < 16; ++i) {
    if (kModuleOrder[i] == std::string_view("docker")) {
      // Built, but this host's session has not reached an engine.
      EXPECT_EQ(data["modules"][i]["available"], false);
      // Only the prefix is fixed, as the reason after it depends on the machine running the test.
      EXPECT_TRUE(data["modules"][i]["detail"].get<std::string>().starts_with(
          "docker socket unavailable: "));
      continue;
    }
    if (kModuleOrder[i] == std::string_view("hwctl")) {
      // Built; without a GPU layer it has no GPU to count.
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"hwctl","available":false,"detail":"NVML init failed: no library"})");
      continue;
    }
    // Both have the same reason, so one check serves them and takes the name from the order table.
    if (kModuleOrder[i] == std::string_view("monitor") ||
        kModuleOrder[i] == std::string_view("gpu_reintegration")) {
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":")" + std::string(kModuleOrder[i]) +
                    R"(","available":false,"detail":"NVML init failed: no library"})");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("staging")) {
      // Built; it only looks at the primary cache, which nobody made here.
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"staging","available":true,"detail":"primary cache dir missing: )" +
                    (s.dir() / "cache").string() + R"("})");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("model_transfer")) {
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"model_transfer","available":true,)"
                R"("detail":"plain-LAN listener status and peer reachability diagnostics"})");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("apps")) {
      // Built; available whether or not the node has Docker.
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"apps","available":true,)"
                R"("detail":"companion application containers"})");
      continue;
    }
    // The detail ends in a parenthesis right before a quote, which would close an ordinary raw
    // string too early; the x delimiter prevents that.
    if (kModuleOrder[i] == std::string_view("appcontainer")) {
      // Built; this kit's manifest path holds no manifest.
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"appcontainer","available":true,)"
                R"x("detail":"inert (no app container in manifest)"})x");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("host")) {
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"host","available":true,)"
                R"("detail":"fixed browse scope /; system paths excluded"})");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("model_import")) {
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"model_import","available":true,)"
                R"("detail":"local model-folder import available"})");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("pcie")) {
      // Built; available whether or not the node has a GPU library.
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"pcie","available":true,)"
                R"x("detail":"aer read; bandwidth in-process (libcuda)"})x");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("registry")) {
      // Built; the LAN registry starts off in every process.
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"registry","available":true,"detail":"LAN image registry disabled"})");
      continue;
    }
    if (kModuleOrder[i] == std::string_view("led")) {
      // Built; a root worker drives the lights itself. The first status starts the discovery of
      // the lighting controllers and says it is pending.
      EXPECT_EQ(json::dump_compact(data["modules"][i]),
                R"({"name":"led","available":true,)"
                R"x("detail":"native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)",)x"
                R"("activeLocateGpus":[],"lastEffects":[],"discoveryPending":true})");
      continue;
    }
    // Availability must follow the key in either kind of build, but the detail is compared only
    // when the key is absent.
    if (kModuleOrder[i] == std::string_view("bench")) {
      // Built; available only with an embedded key to verify the harness with.
      EXPECT_EQ(data["modules"][i]["available"], update_public_key().has_value());
      if (!update_public_key()) {
        EXPECT_EQ(data["modules"][i]["detail"],
                  "unavailable: no VLMR_UPDATE_PUBKEY embedded — cannot verify the bench binary");
      }
      continue;
    }
    if (kModuleOrder[i] == std::string_view("selfupdate")) {
      // Built; available only with an embedded key to verify updates with.
      EXPECT_EQ(data["modules"][i]["available"], update_public_key().has_value());
      if (!update_public_key()) {
        EXPECT_EQ(data["modules"][i]["detail"], "not configured (no VLMR_UPDATE_PUBKEY embedded)");
      }
      continue;
    }
    // Reached by a module with no branch of its own, which must then report that it is not built.
    // Adding a module to the build therefore means adding a branch above.
    EXPECT_EQ(json::dump_compact(data["modules"][i]),
              R"({"name":")" + std::string(kModuleOrder[i]) +
                  R"(","available":false,"detail":"not in this build"})");
  }
}

TEST(CommandDispatch, HostStatusReadsTheManifestAfreshAndMergesExtraStatus) {
  Session s;
  auto led = std::make_unique<ScriptedModule>("led", std::vector<std::string_view>{"cmd:host_led"});
  // Two of these keys, detail and available, also exist in the ordinary status entry, while preset
  // is new. The result shows both effects: the shared ones keep their place with new values and
  // preset is appended.
  led->extra = json::OJson{{"detail", "3 GPUs lit"}, {"preset", "rainbow"}, {"available", false}};
  // Owns no commands and sets no extra status, so its entry shows the unmerged form.
  auto plain = std::make_unique<ScriptedModule>("host", std::vector<std::string_view>{});
  std::vector<std::unique_ptr<Module>> modules;
  modules.push_back(std::move(led));
  modules.push_back(std::move(plain));
  s.use(std::move(modules));

  // Written after the modules are installed, so the manifest can only appear in the reply if it is
  // read when the command runs.
  testing::write_text(s.context->manifest_path, R"({"image":"","dataRoot":"/data"})");
  json::OJson data = s.command("cmd:host_status")["data"];
  ASSERT_TRUE(data["manifest"].is_object());
  EXPECT_EQ(data["manifest"]["dataRoot"], "/data");
  // Keys the extra object shares with the status replace them where they stand.
  EXPECT_EQ(json::dump_compact(data["modules"][0]),
            R"({"name":"led","available":false,"detail":"3 GPUs lit","preset":"rainbow"})");
  EXPECT_EQ(json::dump_compact(data["modules"][1]),
            R"({"name":"host","available":true,"detail":"ready"})");

  // The same session that just returned a manifest must now return null. A broken file neither
  // fails the command nor leaves the earlier contents showing.
  testing::write_text(s.context->manifest_path, "{not json");
  EXPECT_TRUE(s.command("cmd:host_status")["data"]["manifest"].is_null());
}

TEST(CommandDispatch, AThrowingModuleStillAnswersAndReachesThePanicHandler) {
  Session s;
  std::vector<std::string> panics;
  std::mutex mu;
  // The handler is global and captures two locals by reference, hence the reset further down
  // before they go out of scope. The lock is there because a handler may be called from a runtime
  // thread.
  util::set_panic_handler([&](std::string_view task, std::string_view what) {
    std::lock_guard lock(mu);
    panics.push_back(std::string(task) + ": " + std::string(what));
  });
  auto broken = std::make_unique<ScriptedModule>("broken", std::vector<std::string_view>{"cmd:x"});
  broken->handler = [](std::string, json::Value,
                       std::shared_ptr<ModuleContext>) -> util::Task<ModuleResult> {
    throw std::runtime_error("index out of range");
    // Never reached, but it makes the lambda a coroutine; without it this would be a plain
    // function that returns no task.
    co_return json::OJson();
  };
  std::vector<std::unique_ptr<Module>> modules;
  modules.push_back(std::move(broken));
  s.use(std::move(modules));
  EXPECT_EQ(s.command("cmd:x"), failure("r1", "internal error: index out of range"));
  util::set_panic_handler(nullptr);
  ASSERT_EQ(panics.size(), 1u);
  // The two reports differ on purpose of use: the panic text names the command, while the reply
  // has only the generic prefix and the exception's message.
  EXPECT_EQ(panics[0], "controller command cmd:x: index out of range");
}

TEST(CommandDispatch, AReplyThatFindsNoRoomEndsTheSession) {
  log::CaptureLogs logs;
  Session s;
  // Shortened so that the wait for room, which is certain to run out here, costs the test little
  // time.
  s.context->terminal_send_timeout = 100ms;
  // Nothing reads the queue during this test, so filling it to capacity leaves no room for the
  // reply.
  for (std::size_t i = 0; i < kOutboundCapacity; ++i) {
    send_worker_event(s.context->outbound, worker_message("worker:stats", i));
  }
  const auto start = std::chrono::steady_clock::now();
  // Called directly, because the session's command helper expects a reply to be queued and none
  // can be here.
  s.rt.block_on(run_controller_command("cmd:x", "r1", json::Value(), s.registry(), s.context));
  // Only a lower bound: it proves that the send waited for room, while an upper bound could fail
  // on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(s.context->reconnect->is_raised());
  auto warning = logs.find("terminal worker event could not be queued — reconnecting");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning->field("event"), "worker:command_response");
  EXPECT_EQ(s.outbound().size(), kOutboundCapacity);
  // No second attempt: the reply is gone.
  for (std::size_t i = 0; i < kOutboundCapacity; ++i) {
    EXPECT_EQ(s.outbound().try_recv()->type, "worker:stats");
  }
  // After exactly as many messages as were put in, the queue is empty, so the reply did not slip
  // in behind them.
  EXPECT_FALSE(s.outbound().try_recv());

  // A session whose writer is gone fails the same way, without waiting.
  Session closed;
  // Closes the other way of failing: here there is no queue to wait on, and the reconnect signal
  // must still be raised.
  closed.drop_outbound();
  closed.rt.block_on(run_controller_command("cmd:host_status", "r2", json::Value(),
                                            closed.registry(), closed.context));
  EXPECT_TRUE(closed.context->reconnect->is_raised());
}

TEST(CommandDispatch, AnAbortedCommandSendsNothing) {
  Session s;
  // Shared with the handler by value, so the flag lives as long as either side needs it; atomic
  // because the two run on different threads.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto slow = std::make_unique<ScriptedModule>("slow", std::vector<std::string_view>{"cmd:slow"});
  slow->handler = [started](std::string, json::Value,
                            std::shared_ptr<ModuleContext>) -> util::Task<ModuleResult> {
    started->store(true);
    // The abort has to arrive while the command is suspended, and an hour leaves no chance of the
    // sleep ending first.
    co_await util::sleep_for(1h);
    co_return json::OJson("never");
  };
  std::vector<std::unique_ptr<Module>> modules;
  modules.push_back(std::move(slow));
  s.use(std::move(modules));

  auto task = util::spawn(
      s.rt.executor(),
      run_controller_command("cmd:slow", "r1", json::Value(), s.registry(), s.context), "command");
  // A limit on the wait, so a handler that never starts gives a failed assertion instead of a
  // hanging test.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!started->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(started->load());
  task.abort();
  // Joining before the checks makes sure the task has ended, so no reply can still be on its way.
  auto joined = s.rt.block_on(task.join());
  ASSERT_FALSE(joined);
  // Tells a cancelled task from one that ended through an exception, which would also make the
  // join fail.
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(s.outbound().try_recv());
  // A reply given up by an abort is not a lost reply, so the session must not be told to
  // reconnect.
  EXPECT_FALSE(s.context->reconnect->is_raised());
}

TEST(ReconnectSignal, ARaiseBeforeOrDuringTheWaitEndsIt) {
  util::Runtime rt(2, 1);
  ReconnectSignal early;
  // Raised twice before anyone waits: the signal stays set, a second raise does no harm and the
  // wait returns at once.
  early.raise();
  early.raise();
  rt.block_on(early.wait());

  ReconnectSignal late;
  std::thread raiser([&late] {
    // The pause makes it likely that the wait has begun. The test does not depend on it, since an
    // earlier raise ends the wait too.
    std::this_thread::sleep_for(20ms);
    late.raise();
  });
  rt.block_on(late.wait());
  // The thread holds a reference to the signal and must finish before it is destroyed; destroying
  // an unjoined std::thread would also terminate the program.
  raiser.join();
  EXPECT_TRUE(late.is_raised());
}

}  // namespace
}  // namespace velmora::core
