/*
 * Exercises cache eviction against real directories in a temporary folder, with the test itself
 * playing the controller. The fixture writes a manifest, fills the primary cache with sparse
 * repositories of exact size and age, then runs evict_before_staging or sends a command and
 * replies to the advice request that comes out. The checks cover what was proposed, what the reply
 * allowed, which directories and markers are left, and the events and logs. Budget, sizes and
 * incoming bytes are chosen together so that the shortfall is a known number, often 5 GiB.
 * Configuration has to be written before the run, because the roots are read from the manifest.
 */
#include "modules/staging/eviction.hpp"

#include <sys/stat.h>

#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "module/requests.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/models_events.hpp"
#include "modules/weights/weights.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::OJson;

constexpr std::uint64_t kEvictionGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kDay = 86400;

using Answer = std::function<std::optional<OJson>(const OJson& request)>;

// A controller that allows the models listed (JSON text of the "allowed" array).
Answer allow(std::string_view allowed) {
  // The list is parsed once and copied into each reply. Echoing the requestId ties the reply to
  // the request being waited on.
  return [list = OJson::parse(allowed)](const OJson& request) -> std::optional<OJson> {
    return OJson{{"requestId", request.at("requestId")}, {"allowed", list}};
  };
}

// Keeps the order of the candidates, so a comparison with an expected vector checks the sort order
// as well as the membership. A request without "candidates" makes at() throw.
std::vector<std::string> repos_of(const OJson& request) {
  std::vector<std::string> out;
  for (const OJson& candidate : request.at("candidates")) {
    out.push_back(candidate.at("hfRepo").get<std::string>());
  }
  return out;
}

// Sets access and modification time alike, in whole seconds. The ASSERT returns from this helper
// only, so a failure is recorded but the calling test runs on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(EvictionArithmetic, NeededBytesLimitsAndCutOff) {
  using Bytes = std::optional<std::uint64_t>;
  struct Needed {
    Bytes budget, floor;
    std::uint64_t used;
    Bytes usable;
    std::uint64_t incoming, needed;
  };
  // The budget side is used + incoming - budget (95 + 10 - 100 = 5) and the floor side is floor +
  // incoming - usable (20 + 10 - 25 = 5). Neither goes below zero, and the larger one wins: 5
  // against 8 gives 8. A floor with unknown usable space asks for nothing. The last rows demand a
  // saturating sum: kMax + 10 stays kMax, so a budget of 1 leaves kMax - 1, where a wrapped sum
  // would give 8.
  const std::vector<Needed> needed = {
      {100 * kEvictionGiB, {}, 95 * kEvictionGiB, {}, 10 * kEvictionGiB, 5 * kEvictionGiB},
      {100 * kEvictionGiB, {}, 95 * kEvictionGiB, {}, 5 * kEvictionGiB, 0},
      {100 * kEvictionGiB, {}, 10 * kEvictionGiB, {}, 5 * kEvictionGiB, 0},
      {{}, 20 * kEvictionGiB, 0, 25 * kEvictionGiB, 10 * kEvictionGiB, 5 * kEvictionGiB},
      {{}, 20 * kEvictionGiB, 0, 40 * kEvictionGiB, 10 * kEvictionGiB, 0},
      {{}, 20 * kEvictionGiB, 0, {}, 10 * kEvictionGiB, 0},
      {100 * kEvictionGiB, 20 * kEvictionGiB, 95 * kEvictionGiB, 22 * kEvictionGiB,
       10 * kEvictionGiB, 8 * kEvictionGiB},
      {100 * kEvictionGiB, 20 * kEvictionGiB, 99 * kEvictionGiB, 100 * kEvictionGiB,
       10 * kEvictionGiB, 9 * kEvictionGiB},
      {{}, {}, 95 * kEvictionGiB, 0, 10 * kEvictionGiB, 0},
      {1, {}, kMax, {}, 10, kMax - 1},
      {{}, kMax, 0, 5, 1, kMax - 5},
  };
  for (std::size_t i = 0; i < needed.size(); ++i) {
    const Needed& c = needed[i];
    EXPECT_EQ(eviction_needed_bytes(c.budget, c.floor, c.used, c.usable, c.incoming), c.needed)
        << "case " << i;
  }

  // An absent, zero, negative or NaN setting means no limit at all, not a limit of zero bytes.
  // Other values are multiplied by 2^30, so 0.5 becomes half a GiB, and a product too large for 64
  // bits is clamped to kMax.
  const std::vector<std::pair<std::optional<double>, Bytes>> limits = {
      {std::nullopt, std::nullopt},
      {0.0, std::nullopt},
      {-5.0, std::nullopt},
      {NAN, std::nullopt},
      {100.0, 100 * kEvictionGiB},
      {0.5, kEvictionGiB / 2},
      {1e30, kMax},
  };
  for (const auto& [gb, bytes] : limits) {
    EXPECT_EQ(gigabytes_limit_bytes(gb), bytes) << (gb ? std::to_string(*gb) : "none");
  }

  // The cutoff is now minus days times 86400, clamped at the smallest int64. With one day, kMin +
  // kDay lands exactly on kMin without clamping, while one second less would overflow. The largest
  // 32-bit day count needs its product computed in 64 bits, about 3.7e14 seconds.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(stale_cutoff(1'000'000, 1), 1'000'000 - kDay);
  EXPECT_EQ(stale_cutoff(1'000'000, 0), 1'000'000);
  EXPECT_EQ(stale_cutoff(-5, 4'294'967'295u), -5 - std::int64_t{4'294'967'295} * kDay);
  EXPECT_EQ(stale_cutoff(kMin + kDay, 1), kMin);
  EXPECT_EQ(stale_cutoff(kMin + kDay - 1, 1), kMin);
  EXPECT_EQ(stale_cutoff(kMin + 5, 4'294'967'295u), kMin);
}

// A node whose primary cache is a folder of the kit's temporary directory; the controller's
// advice is awaited for 300 ms.
class Eviction : public ::testing::Test {
 protected:
  Eviction() {
    fs::create_directories(hub());
    kit_.host().provide(std::make_shared<cache::EvictionSettings>(cache::EvictionSettings{300ms}));
    cache::CacheEnvironment env;
    // Keeps the default cache location inside the temporary directory too, so a test does not
    // reach a cache on the machine running it.
    env.default_host_path = (kit_.dir() / "default").string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
    // The baseline is a 100 GiB budget without a floor. Tests that need other limits call
    // configure again.
    configure(100.0);
  }

  // Replaces the whole manifest, so a setting left out of a later call falls back to its default
  // instead of surviving. The primary disk comes first and the optional read-only one after it.
  void configure(std::optional<double> budget_gb, core::EvictionPolicy policy = {},
                 std::optional<fs::path> referenced = std::nullopt) {
    core::Manifest manifest;
    manifest.cache_disks = {
        core::CacheDisk{.host_path = primary().string(), .budget_gb = budget_gb}};
    if (referenced) {
      manifest.cache_disks.push_back(
          core::CacheDisk{.host_path = referenced->string(), .read_only = true});
    }
    manifest.eviction = policy;
    ASSERT_TRUE(core::write_manifest(manifest, kit_.context()->manifest_path).has_value());
  }

  fs::path primary() const { return kit_.dir() / "primary"; }
  fs::path hub() const { return cache::hub_subdir(primary()); }
  fs::path repo_dir(std::string_view id) const { return hub() / cache::hub_repo_dir_name(id); }

  // A repository of exactly `bytes` (mostly one sparse file) last used at `last_used`. An owned one
  // carries (empty, so the sizes stay exact) ownership and verification markers.
  fs::path add_model(std::string_view id, std::uint64_t bytes, std::int64_t last_used,
                     bool owned = true) {
    // The size is made exact by measuring the repository with an empty weights file in place and
    // then growing that file by the difference. If the small files use 2 KiB, a 30 GiB model gets
    // a file of 30 GiB less 2 KiB. `bytes` must exceed that base, because the subtraction is
    // unsigned.
    const fs::path dir = testing::write_hub_repo(hub(), id, {{"config.json", "{}"}});
    const fs::path pad = dir / "snapshots" / testing::kHubRevision / "weights.bin";
    testing::write_text(pad, "");
    const std::uint64_t base = cache::dir_usage_bytes(dir);
    EXPECT_LT(base, bytes);
    fs::resize_file(pad, bytes - base);
    EXPECT_EQ(cache::dir_usage_bytes(dir), bytes);
    if (owned) {
      testing::write_text(cache::ownership_marker_path(dir), "");
      testing::write_text(cache::verification_marker_path(dir), "");
    }
    // Done last, since creating entries in the directory would move its modification time to the
    // present. This time is what the proposal reports as lastUsedAt.
    set_mtime(dir, last_used);
    return dir;
  }

  bool present(std::string_view id) const { return fs::exists(repo_dir(id)); }
  // Both markers must be gone, so one leftover makes this false. It is also true for a model that
  // was added as unowned, which makes it meaningful only for owned ones.
  bool markers_gone(std::string_view id) const {
    return !fs::exists(cache::ownership_marker_path(repo_dir(id))) &&
           !fs::exists(cache::verification_marker_path(repo_dir(id)));
  }

  // The inventory as it stands, so that a later models event reports what went away.
  void take_inventory() {
    // The event sets the baseline for later differences. sent() is called for its effect of taking
    // that event out of the queue, so that tests counting models events afterwards see only the
    // one from the eviction.
    kit_.rt().block_on(emit_models_event(kit_.context(), "external"));
    kit_.sent();
  }

  struct Run {
    std::vector<OJson> requests;  // the advice requests, as sent
    std::vector<core::WsMessage> others;
  };

  // evict_before_staging of the configured primary root, playing the controller with `answer`.
  Run evict(std::uint64_t incoming, cache::WorkloadCensus census, const Answer& answer) {
    // Loaded on each call, so the latest configure() is the one in force.
    const cache::CacheRootSet roots = cache::load_cache_roots(*kit_.context());
    util::TaskHandle<void> running =
        util::spawn(kit_.rt().executor(),
                    evict_before_staging(kit_.context(), roots.primary, roots.eviction, incoming,
                                         std::move(census)),
                    "evict");
    Run run;
    for (;;) {
      // Read before the queue is polled, and the order matters: a task may send its last message
      // and finish between the two steps. With the flag taken first, finished plus an empty queue
      // means that nothing more can arrive. The other way round, that last message could be lost.
      const bool finished = running.is_finished();
      std::optional<core::WsMessage> message = kit_.outbound().try_recv();
      if (!message) {
        if (finished) break;
        // Waits briefly so that the loop neither spins nor blocks for good on a task that ends
        // without sending. A timeout and a closed channel both go back to the finished check.
        auto received = kit_.rt().block_on(util::with_timeout(20ms, kit_.outbound().recv()));
        if (!received || !*received) continue;
        message = std::move(**received);
      }
      if (message->type != core::kEvictionAdvice.request_type) {
        run.others.push_back(std::move(*message));
        continue;
      }
      run.requests.push_back(message->payload);
      // Without an answer nothing is delivered, and the eviction has to sit out its advice
      // timeout.
      if (std::optional<OJson> answered = answer(message->payload)) {
        kit_.host().requests().deliver(core::kEvictionAdvice, json::from_ordered(*answered));
      }
    }
    EXPECT_TRUE(kit_.rt().block_on(running.join()).has_value());
    return run;
  }

  // The payloads of the models events among `messages`.
  static std::vector<OJson> models_events(const std::vector<core::WsMessage>& messages) {
    std::vector<OJson> out;
    for (const core::WsMessage& message : messages) {
      if (message.type == "worker:models_event") out.push_back(message.payload);
    }
    return out;
  }

  testing::ModuleKit kit_;
};

// A stage cancelled while its eviction proposal runs on the pool: the proposal reads the workload
// census that the aborted task owns, so the task may unwind only once the proposal has ended, and
// nothing is asked or evicted after the abort.
TEST_F(Eviction, AnAbortDuringTheProposalOutlastsItAndAsksNothing) {
  add_model("org/a", 30 * kEvictionGiB, 3000);
  add_model("org/b", 25 * kEvictionGiB, 1000);
  const cache::CacheRootSet roots = cache::load_cache_roots(*kit_.context());
  // fetch_add returns the count before the increment, so the value 1 picks out the second blocking
  // job and lets the others through.
  std::atomic<int> jobs{0};
  // The scan of the root is the first job, the proposal the second.
  testing::HeldBlockingJob proposal(kit_.rt(), [&jobs] { return jobs.fetch_add(1) == 1; });
  // The models use 55 GiB and 90 more are incoming, which is 45 over the 100 GiB budget. Without a
  // shortfall there would be no proposal to hold.
  util::TaskHandle<void> running = util::spawn(
      kit_.rt().executor(),
      evict_before_staging(kit_.context(), roots.primary, roots.eviction, 90 * kEvictionGiB,
                           {"vllm serve /models/hub/models--org--c/snapshots/x"}),
      "evict");
  // The order is the point of the test: the abort has to land while the proposal is known to be
  // running. The release must come before the join, because the task cannot unwind until the held
  // job ends.
  proposal.wait_started();
  running.abort();
  proposal.release();
  auto joined = kit_.rt().block_on(running.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(kit_.outbound().try_recv());
  EXPECT_TRUE(present("org/a"));
  EXPECT_TRUE(present("org/b"));
}

// The five models use 95 GiB, so 10 GiB more exceeds the budget by 5. By last use the order is
// org/u, org/c, org/b, org/d, org/a. The first two are the oldest but are barred, which shows that
// age alone does not make a candidate.
TEST_F(Eviction, ProposesIdleOwnedModelsOldestFirstAndStopsOnceRoomIsMade) {
  add_model("org/a", 30 * kEvictionGiB, 3000);
  add_model("org/b", 25 * kEvictionGiB, 1000);
  add_model("org/c", 20 * kEvictionGiB, 500);
  add_model("org/d", 15 * kEvictionGiB, 1500);
  add_model("org/u", 5 * kEvictionGiB, 100, false);
  take_inventory();
  log::CaptureLogs logs;

  // The census entry is a command line whose path has a prefix unlike the node's own cache path
  // and a snapshot that does not exist there. The models--org--c folder name in it is enough to
  // protect the model. The answer lists the newer org/d before org/a and spells it in another
  // case.
  const Run run = evict(10 * kEvictionGiB, {"vllm serve /models/hub/models--org--c/snapshots/x"},
                        allow(R"([{"hfRepo":"Org/D"},{"hfRepo":"org/a"}])"));

  ASSERT_EQ(run.requests.size(), 1u);
  OJson request = run.requests[0];
  EXPECT_TRUE(request["requestId"].get<std::string>().starts_with("n1-")) << request.dump();
  EXPECT_EQ(request["diskId"], primary().string());
  EXPECT_NEAR(request["neededGb"].get<double>(), 5.0, 1e-9);
  // The unowned model and the one a workload runs are never proposed.
  EXPECT_EQ(repos_of(request), (std::vector<std::string>{"org/b", "org/d", "org/a"}));
  EXPECT_EQ(request["candidates"][0]["lastUsedAt"], 1000);
  EXPECT_EQ(request["candidates"][0]["sizeGb"], 25.0);
  EXPECT_EQ(request["candidates"][0]["owned"], true);

  // "Org/D" names models--org--d; freeing it meets both the budget and the need, so org/a stays.
  EXPECT_FALSE(present("org/d"));
  EXPECT_TRUE(markers_gone("org/d"));
  for (std::string_view kept : {"org/a", "org/b", "org/c", "org/u"}) {
    EXPECT_TRUE(present(kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(cache::ownership_marker_path(repo_dir("org/a"))));
  std::vector<OJson> events = models_events(run.others);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "evicted");
  ASSERT_EQ(events[0]["removed"].size(), 1u);
  EXPECT_EQ(events[0]["removed"][0]["hfRepo"], "org/d");
  EXPECT_TRUE(logs.contains("evicted to reclaim cache space"));
  // org/d frees 15 GiB against a need of 5, so no shortfall may be reported.
  EXPECT_FALSE(logs.contains(
      "cache still over its limit after eviction — no more evictable models, proceeding anyway"));
}

// Again 95 GiB are used and 5 are needed. The answer walks through a wrong revision, an unknown
// repository and a locked model before org/d, whose 40 GiB finally cover the need.
TEST_F(Eviction, OtherRevisionsAndBusyModelsAreSkippedWithoutCountingAsFreed) {
  add_model("org/a", 30 * kEvictionGiB, 3000);
  add_model("org/b", 25 * kEvictionGiB, 1000);
  add_model("org/d", 40 * kEvictionGiB, 1500);
  const std::shared_ptr<model_import::ModelTargetLockRegistry> locks =
      kit_.host().service_or_default<model_import::ModelTargetLockRegistry>();
  // The lock comes from the registry held by the host, so the eviction meets the same lock. The
  // guard from try_lock plays a writer at work on org/a until it is reset.
  const std::shared_ptr<model_import::ModelTargetLock> lock =
      model_import::lock_model_target(*locks, model_import::ModelTarget{"org/a", false});
  std::optional<model_import::ModelTargetGuard> writing = lock->try_lock();
  ASSERT_TRUE(writing);
  log::CaptureLogs logs;

  // Forty characters give it the form of a commit hash, so it is turned down for naming a
  // different revision and not for its shape.
  const std::string other_revision(40, 'f');
  const Run run = evict(10 * kEvictionGiB, {},
                        allow(R"([{"hfRepo":"org/b","revision":")" + other_revision +
                              R"("},{"hfRepo":"org/ghost"},{"hfRepo":"org/a"},)"
                              R"({"hfRepo":"org/d"},{"hfRepo":"org/b"}])"));

  ASSERT_EQ(run.requests.size(), 1u);
  EXPECT_TRUE(present("org/b")) << "refs/main names another revision";
  EXPECT_TRUE(present("org/a")) << "its target lock is held";
  EXPECT_TRUE(fs::exists(cache::ownership_marker_path(repo_dir("org/a"))));
  const std::optional<log::Event> failed = logs.find("failed to evict");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Warn);
  // Had the busy model counted, the loop would have stopped before org/d; the next match of
  // org/b comes after enough was freed.
  EXPECT_FALSE(present("org/d"));
  EXPECT_TRUE(present("org/b"));
  EXPECT_EQ(models_events(run.others).size(), 1u);

  // Once the writer is done the same advice can take the model.
  writing.reset();
  // With org/d gone only 55 GiB are in use, so 50 GiB incoming are needed to be 5 over budget
  // again. The earlier 10 would fit and no advice would be asked for.
  const Run again = evict(50 * kEvictionGiB, {}, allow(R"([{"hfRepo":"org/a"}])"));
  EXPECT_EQ(again.requests.size(), 1u);
  EXPECT_FALSE(present("org/a"));
  EXPECT_TRUE(markers_gone("org/a"));
}

// Both answers run against the same two models, which works because neither may remove anything:
// 95 GiB used plus 10 incoming stays 5 over budget for the second case as well.
TEST_F(Eviction, SilenceOrAnEmptyAnswerEvictsNothingAndTheShortfallIsLogged) {
  add_model("org/a", 50 * kEvictionGiB, 1000);
  add_model("org/b", 45 * kEvictionGiB, 2000);
  const std::vector<std::pair<std::string, Answer>> answers = {
      {"silence", [](const OJson&) { return std::nullopt; }},
      {"empty", allow("[]")},
  };
  for (const auto& [what, answer] : answers) {
    // Created anew for each case, so the warning from the first cannot satisfy the check of the
    // second.
    log::CaptureLogs logs;
    const Run run = evict(10 * kEvictionGiB, {}, answer);
    EXPECT_EQ(run.requests.size(), 1u) << what;
    EXPECT_TRUE(present("org/a") && present("org/b")) << what;
    EXPECT_TRUE(models_events(run.others).empty()) << what;
    const std::optional<log::Event> shortfall = logs.find(
        "cache still over its limit after eviction — no more evictable models, proceeding anyway");
    ASSERT_TRUE(shortfall) << what;
    EXPECT_EQ(shortfall->level, log::Level::Warn);
    // An unanswered request must also leave the table of pending requests once its wait is over.
    EXPECT_EQ(kit_.host().requests().pending(), 0u) << what;
  }
}

// The one model is unowned and the policy does not allow unmanaged ones, so the candidate list is
// empty in every case. What varies is whether a request is sent at all.
TEST_F(Eviction, AsksOnlyWhenABudgetOrFloorIsMissed) {
  add_model("org/a", 95 * kEvictionGiB, 1000, false);
  struct Case {
    std::string what;
    std::optional<double> budget;
    std::optional<double> floor;
    std::uint64_t incoming;
    bool asks;
  };
  // The budget edge is exact to the byte: 95 + 5 GiB equals the 100 GiB budget and still fits, and
  // one byte more triggers the question. Zero and negative settings count as no limit, so they
  // stay quiet even with 10 GiB incoming.
  const std::vector<Case> cases = {
      {"neither limit", std::nullopt, std::nullopt, 10 * kEvictionGiB, false},
      {"zero budget", 0.0, std::nullopt, 10 * kEvictionGiB, false},
      {"negative budget and floor", -3.0, -1.0, 10 * kEvictionGiB, false},
      {"budget holds", 100.0, std::nullopt, 5 * kEvictionGiB, false},
      {"budget missed", 100.0, std::nullopt, 5 * kEvictionGiB + 1, true},
      // More free space than any disk has: the floor alone makes the request, even without a
      // candidate to offer.
      {"floor missed", std::nullopt, 1e9, 0, true},
  };
  for (const Case& c : cases) {
    configure(c.budget,
              core::EvictionPolicy{.allow_unmanaged = false, .free_space_floor_gb = c.floor});
    const Run run = evict(c.incoming, {}, allow("[]"));
    ASSERT_EQ(run.requests.size(), c.asks ? 1u : 0u) << c.what;
    if (c.asks) {
      // With nothing to offer, the field is still sent as an empty array and not left out.
      EXPECT_EQ(run.requests[0]["candidates"], OJson::array()) << c.what;
    }
  }
  EXPECT_TRUE(present("org/a"));
}

// Runs the eviction through the staging command instead of calling it directly. The primary cache
// holds 60 + 35 GiB and the new model brings 10, so 5 GiB are needed and removing org/old is
// enough, although the answer also allows org/mid.
TEST_F(Eviction, StagingMakesRoomForAModelFromAReferencedCache) {
  // Linked, not copied: the sparse 10 GiB never takes real space.
  const fs::path referenced = kit_.dir() / "referenced";
  const fs::path incoming =
      testing::write_hub_repo(cache::hub_subdir(referenced), "org/new", {{"weights.bin", ""}});
  const fs::path weights = fs::path("snapshots") / testing::kHubRevision / "weights.bin";
  // The weights file is empty when the usage is measured, so growing it by the remainder brings
  // the repository to 10 GiB in total.
  fs::resize_file(incoming / weights, 10 * kEvictionGiB - cache::dir_usage_bytes(incoming));
  configure(100.0, {}, referenced);
  add_model("org/old", 60 * kEvictionGiB, 1000);
  add_model("org/mid", 35 * kEvictionGiB, 2000);
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");

  std::vector<OJson> requests;
  OJson reply = kit_.command_answering(
      "cmd:stage_resources",
      *json::parse(R"({"model":{"hfRepo":"org/new","source":"hf","downloadable":true},)"
                   R"("targetStorage":"primary","operationId":"op-1"})"),
      core::kEvictionAdvice, [&requests](const OJson& request) -> std::optional<OJson> {
        requests.push_back(request);
        return allow(R"([{"hfRepo":"org/old"},{"hfRepo":"org/mid"}])")(request);
      });

  EXPECT_EQ(reply["success"], true) << reply.dump();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NEAR(requests[0]["neededGb"].get<double>(), 5.0, 1e-9);
  EXPECT_EQ(repos_of(requests[0]), (std::vector<std::string>{"org/old", "org/mid"}));
  EXPECT_FALSE(present("org/old"));
  EXPECT_TRUE(markers_gone("org/old"));
  EXPECT_TRUE(present("org/mid"));
  EXPECT_EQ(cache::dir_usage_bytes(repo_dir("org/new")), 10 * kEvictionGiB);
  // Searches for one event with this reason instead of counting, so other models events sent
  // during the command do not matter.
  bool evicted_event = false;
  for (const OJson& event : models_events(kit_.sent())) {
    evicted_event = evicted_event || event["reason"] == "evicted";
  }
  EXPECT_TRUE(evicted_event);
}

// Adds the stale sweep to the eviction fixture: command() sends cmd:evict_stale and records the
// advice requests on the way. requests_ grows over all commands of a test, so its size also shows
// that an earlier command asked nothing.
class EvictStale : public Eviction {
 protected:
  OJson command(std::string_view payload, const Answer& answer) {
    return kit_.command_answering("cmd:evict_stale", *json::parse(payload), core::kEvictionAdvice,
                                  [this, &answer](const OJson& request) {
                                    requests_.push_back(request);
                                    return answer(request);
                                  });
  }

  // Real time is used because the command measures age against the clock. now_ must be declared
  // before old_, as members are initialised in that order. Forty days is beyond both the 30-day
  // and the 7-day limits used below.
  const std::int64_t now_ = std::time(nullptr);
  const std::int64_t old_ = now_ - 40 * kDay;
  std::vector<OJson> requests_;
  testing::ScopedEnv runtime_{"VLMR_ENGINE_RUNTIME", "process"};
};

// The model is 40 days old and the answer would allow its removal, so only the missing day count
// protects it. Zero has to count as missing: taken literally, it would put the cutoff at the
// present and make every model stale.
TEST_F(EvictStale, WithoutADayCountNothingIsScannedOrAsked) {
  add_model("org/old", kEvictionGiB, old_);
  for (std::string_view payload : {R"({})", R"({"modelsOlderThanDays":0})",
                                   R"({"modelsOlderThanDays":0,"imagesOlderThanDays":0})",
                                   // The process runtime has no engine images to sweep.
                                   R"({"imagesOlderThanDays":3})"}) {
    OJson reply = command(payload, allow(R"([{"hfRepo":"org/old"}])"));
    EXPECT_EQ(reply["data"], OJson::parse(R"({"removed":0,"freedBytes":0})"))
        << payload << " " << reply.dump();
  }
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(present("org/old"));
}

// Being allowed is not enough: org/recent and org/stray are in the answer but were not proposed,
// and org/pinned was proposed but is allowed only at another revision. That leaves org/old, so 3
// GiB are freed.
TEST_F(EvictStale, RemovesOnlyStaleProposedModelsTheControllerAllows) {
  add_model("org/old", 3 * kEvictionGiB, old_);
  add_model("org/pinned", 2 * kEvictionGiB, old_ - 100);
  add_model("org/recent", kEvictionGiB, now_ - kDay);
  add_model("org/stray", kEvictionGiB, old_, false);
  take_inventory();
  log::CaptureLogs logs;

  const std::string other_revision(40, 'f');
  OJson reply = command(R"({"modelsOlderThanDays":30})",
                        allow(R"([{"hfRepo":"org/pinned","revision":")" + other_revision +
                              R"("},{"hfRepo":"org/recent"},{"hfRepo":"org/stray"},)"
                              R"({"hfRepo":"org/old"}])"));

  EXPECT_EQ(reply["data"], (OJson{{"removed", 1}, {"freedBytes", 3 * kEvictionGiB}}))
      << reply.dump();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["diskId"], primary().string());
  // No budget is missed here. The figure is the total size of the proposed models, 2 + 3 GiB, and
  // so includes org/pinned, which is kept in the end.
  EXPECT_NEAR(requests_[0]["neededGb"].get<double>(), 5.0, 1e-9);
  EXPECT_EQ(repos_of(requests_[0]), (std::vector<std::string>{"org/pinned", "org/old"}));
  EXPECT_FALSE(present("org/old"));
  EXPECT_TRUE(markers_gone("org/old"));
  for (std::string_view kept : {"org/pinned", "org/recent", "org/stray"}) {
    EXPECT_TRUE(present(kept)) << kept;
  }
  EXPECT_TRUE(logs.contains("evicted an unused model"));
  std::vector<OJson> events = models_events(kit_.sent());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "evicted");
  EXPECT_EQ(events[0]["removed"][0]["hfRepo"], "org/old");
}

TEST_F(EvictStale, UnmanagedModelsAreProposedOnlyWhenThePolicyAllowsThem) {
  add_model("org/stray", 2 * kEvictionGiB, old_, false);
  // Names the revision that is on disk, the counterpart to the mismatches above: a matching
  // revision lets the removal go ahead.
  const Answer stray =
      allow(R"([{"hfRepo":"org/stray","revision":")" + testing::kHubRevision + R"("}])");

  EXPECT_EQ(command(R"({"modelsOlderThanDays":7})", stray)["data"]["removed"], 0);
  EXPECT_TRUE(requests_.empty()) << "no stale entry, no question";

  // Only the manifest changes between the two commands, so the second must pick up the new policy
  // from it. The model, the day limit and the answer stay the same.
  configure(100.0, core::EvictionPolicy{.allow_unmanaged = true, .free_space_floor_gb = {}});
  OJson reply = command(R"({"modelsOlderThanDays":7})", stray);
  EXPECT_EQ(reply["data"], (OJson{{"removed", 1}, {"freedBytes", 2 * kEvictionGiB}}))
      << reply.dump();
  // One request after two commands: the second asked, the first did not.
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(repos_of(requests_[0]), (std::vector<std::string>{"org/stray"}));
  EXPECT_EQ(requests_[0]["candidates"][0]["owned"], false);
  EXPECT_FALSE(present("org/stray"));
}

}  // namespace
}  // namespace velmora::staging
