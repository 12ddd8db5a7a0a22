/*
 * Drives the stage, cancel, limit, extend and list commands through a module kit whose staging
 * jobs are replaced by scripted coroutines. The fixture publishes those jobs and a cache root on
 * the host; a test then spawns a stage command, waits until its job has started, acts on the
 * running operation and finally sets `released` to let the job end. JobScript is the state shared
 * between the test thread and the jobs on the runtime's threads. A test that needs a running
 * operation has to wait for its job first, or the command may still be on its way there. The last
 * test leaves the script out and runs the default jobs.
 */
#include "modules/staging/stage_commands.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/copy.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/operation.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text a cancelled stage command ends with; tests compare it whole to tell a cancel from other
// failures.
constexpr std::string_view kCancelled = "Model transfer cancelled by the operator";
constexpr std::string_view kStageCommandsRepo = "org/model";

using JobOutcome = std::expected<void, StageFailure>;

// Existing folders are no error for create_directories, so this can be called again for the same
// path.
void write_with_folders(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing::write_text(path, text);
}

// What the scripted stage_model does: counts its calls, keeps the operations it was given, holds
// until released and then ends with `failure` or success.
struct JobScript {
  // Atomic so that the test thread can read it without `mu`; the increment itself happens under
  // `mu`.
  std::atomic<int> calls{0};
  util::Watch<int> started{0};
  // Stays true once set, so jobs that start later run straight through.
  util::Watch<bool> released{false};
  std::mutex mu;
  std::vector<std::shared_ptr<StageOperation>> operations;  // guarded by mu
  // Read by the jobs without `mu`, so a test sets both failures before it starts the command that
  // should see them.
  std::optional<StageFailure> failure;
  std::optional<std::string> image_failure;
  // Set once the transfer that a job keeps counted in after its cancel has let go.
  std::atomic<bool> lingering_transfer_done{false};
  bool keep_transfer_after_cancel = false;

  // Gives null for an index not recorded yet. A job records its operation before it counts itself
  // as started, so after await_jobs(n) the indexes below n are filled.
  std::shared_ptr<StageOperation> operation(std::size_t i) {
    std::lock_guard lock(mu);
    return i < operations.size() ? operations[i] : nullptr;
  }
};

// A transfer that outlives the job's cancellation by a moment, as a blocking copy would.
util::Task<void> linger_after_cancel(std::shared_ptr<JobScript> script,
                                     std::shared_ptr<StageOperation> operation,
                                     cache::TransferHandle handle) {
  auto cancelled = wait_stage_cancelled(operation);
  co_await std::move(cancelled);
  co_await util::sleep_for(300ms);
  // `handle` is not read, but as a parameter it lives in the coroutine frame until the end. The
  // flag is therefore set before the transfer lets go, and whoever waits for the transfer finds it
  // true.
  script->lingering_transfer_done = true;
}

// Records the operation, optionally leaves a transfer behind, reports its start and then holds
// until released. It does not look at the cancel flag while holding, so when a command ends as
// cancelled with `released` still false, the command itself brought that about and not this job.
util::Task<JobOutcome> scripted_stage_model(std::shared_ptr<JobScript> script,
                                            StageModelRequest request) {
  {
    std::lock_guard lock(script->mu);
    script->operations.push_back(request.operation);
  }
  if (script->keep_transfer_after_cancel) {
    // Taken before the start is reported, so a test that waits for the start cannot cancel before
    // the transfer is counted in. The spawned task gets its own copy of the handle, which outlives
    // this block.
    auto handle = cache::check_transfer_cancelled(request.operation->transfers);
    if (!handle) co_return std::unexpected(StageFailure{handle.error(), {}});
    util::spawn(linger_after_cancel(script, request.operation, *handle), "lingering transfer");
  }
  {
    // Jobs start on several threads: the count and the watch move together, or a job that
    // counted first could set a smaller number last.
    std::lock_guard lock(script->mu);
    script->started.set(++script->calls);
  }
  // The wait is tied to the version read together with the value, so a release between the check
  // and the wait still wakes the loop. The value is checked again after each change.
  for (;;) {
    auto [released, version] = script->released.snapshot();
    if (released) break;
    auto changed = script->released.changed(version);
    co_await std::move(changed);
  }
  if (script->failure) co_return std::unexpected(*script->failure);
  co_return JobOutcome{};
}

// Neither waits for `released` nor adds to `calls`, so the call counts in the tests speak of model
// jobs only.
util::Task<std::expected<std::string, std::string>> scripted_stage_image(
    std::shared_ptr<JobScript> script, StageEngine engine) {
  if (script->image_failure) co_return std::unexpected(*script->image_failure);
  co_return engine.docker_image;
}

// The lambdas are not coroutines themselves: they hand the shared pointer by value to one, so a
// running job keeps the script alive through its own frame and does not depend on the closure.
StagingJobs scripted_jobs(const std::shared_ptr<JobScript>& script) {
  return StagingJobs{
      .stage_model =
          [script](StageModelRequest request) {
            return scripted_stage_model(script, std::move(request));
          },
      .stage_engine_image =
          [script](std::shared_ptr<core::ModuleContext>, StageEngine engine,
                   std::optional<std::string>) { return scripted_stage_image(script, engine); },
  };
}

// Sets neither an engine nor limits; tests that need those add them to the result. The default
// repo makes two payloads compete for one target, so a test that wants operations side by side
// passes different repos.
StageResourcesPayload stage_payload(std::string operation_id,
                                    std::string repo = std::string(kStageCommandsRepo)) {
  StageResourcesPayload payload;
  payload.model.hf_repo = std::move(repo);
  payload.model.source = "hub";
  payload.model.downloadable = true;
  payload.operation_id = std::move(operation_id);
  return payload;
}

// Allows a purge without a repo on purpose, since the command's refusal of that combination is
// tested too.
StageControlCommand cancel_of(std::string operation_id, bool purge = false,
                              std::optional<std::string> repo_id = std::nullopt) {
  StageControlCommand command;
  command.operation_id = std::move(operation_id);
  command.purge = purge;
  command.repo_id = std::move(repo_id);
  return command;
}

json::OJson cancel_reply(bool found, std::string_view cleanup) {
  return json::OJson{
      {"acknowledged", true}, {"stopped", true}, {"found", found}, {"cleanup", cleanup}};
}

// Success gets a text of its own, so comparing with an expected error fails readably instead of
// reading an error that is not there.
std::string error_text(const core::ModuleResult& result) {
  return result ? std::string("(success)") : result.error().to_string();
}

// Offers two ways to run a command: start() leaves it running in the background, while stage(),
// cancel() and update() block the test thread until the command ends. The background ones are kept
// in `tasks_`, so that none is still running when the members are destroyed.
class StageCommands : public ::testing::Test {
 protected:
  StageCommands() {
    // Must exist before a stage command runs, because a missing cache root ends the command before
    // it reaches a job.
    fs::create_directories(cache_root());
    use_cache_root(cache_root());
    kit_.host().provide(std::make_shared<StagingJobs>(scripted_jobs(script_)));
  }

  ~StageCommands() override {
    // Whatever a test left running ends before the runtime goes.
    script_->released.set(true);
    // The result is ignored and the wait is bounded, so a command that hangs costs ten seconds
    // here instead of blocking the whole run. Joining a task the test has already joined is fine.
    for (auto& task : tasks_) kit_.rt().block_on(util::with_timeout(10s, task.join()));
  }

  fs::path cache_root() const { return kit_.dir() / "cache"; }
  fs::path hub() const { return cache::hub_subdir(cache_root()); }

  // Can be called again within a test to put another root in place of the current one.
  void use_cache_root(const fs::path& root) {
    cache::CacheEnvironment env;
    env.cache_host_path = root.string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
  }

  // Keeps a copy of the handle, so the destructor waits for the command even when the test drops
  // the returned one.
  util::TaskHandle<core::ModuleResult> start(StageResourcesPayload payload) {
    auto task = util::spawn(kit_.rt().executor(),
                            stage_resources(std::move(payload), kit_.context()), "stage");
    tasks_.push_back(task);
    return task;
  }

  // Hangs if the command reaches a job that has not been released. Use it for commands that are
  // refused early or after setting `released`; otherwise use start().
  core::ModuleResult stage(StageResourcesPayload payload) {
    return kit_.rt().block_on(stage_resources(std::move(payload), kit_.context()));
  }
  core::ModuleResult cancel(StageControlCommand command) {
    return kit_.rt().block_on(cancel_stage_resources(std::move(command), kit_.context()));
  }
  core::ModuleResult update(StageOperationLimits limits) {
    return kit_.rt().block_on(update_stage_limits(std::move(limits), kit_.context()));
  }
  json::OJson list() { return list_stage_operations(*kit_.context()).value()["operations"]; }

  // The task's result, or a failed test when it does not end within `limit`.
  core::ModuleResult result_of(const util::TaskHandle<core::ModuleResult>& task,
                               std::chrono::milliseconds limit = 10s) {
    // Three layers: the outer one is empty on timeout, the middle one holds an error when the task
    // was aborted, and the inner one is the command's own result.
    auto joined = kit_.rt().block_on(util::with_timeout(limit, task.join()));
    if (!joined || !joined->has_value()) {
      ADD_FAILURE() << "stage task did not end";
      return std::unexpected(core::ModuleError::failed("did not end"));
    }
    return **joined;
  }

  // Looks at the timeout layer only, so an aborted task counts as ended as well. Running out of
  // time gives up the wait but leaves the task running, which lets a test join it again later.
  bool ended_within(const util::TaskHandle<core::ModuleResult>& task,
                    std::chrono::milliseconds limit) {
    return kit_.rt().block_on(util::with_timeout(limit, task.join())).has_value();
  }

  // Waits until `calls` jobs have started.
  void await_jobs(int calls) {
    // Captures nothing and takes its values as parameters: the closure is gone after this
    // statement, while the coroutine runs later and needs copies in its own frame.
    auto waiting = [](std::shared_ptr<JobScript> script, int calls) -> util::Task<void> {
      for (;;) {
        auto [started, version] = script->started.snapshot();
        // At least, not exactly: with several jobs starting at once the watch may already have
        // moved past the number waited for.
        if (started >= calls) co_return;
        auto changed = script->started.changed(version);
        co_await std::move(changed);
      }
    }(script_, calls);
    ASSERT_TRUE(kit_.rt().block_on(util::with_timeout(10s, std::move(waiting))))
        << "job " << calls << " did not start";
  }

  // Waits until the list holds `count` operations.
  void await_registered(std::size_t count) {
    // Operations still waiting for their target are listed too, so this also sees commands whose
    // job has not started. A failed ASSERT leaves only this helper, and the test goes on.
    ASSERT_TRUE(testing::eventually([&] { return list().size() == count; }, 10s)) << list().dump();
  }

  // Counts the messages that set the operation's activity to null, which tell the receiver that
  // nothing is going on any more.
  std::size_t activity_clears(std::string_view operation_id) {
    std::size_t count = 0;
    for (const core::WsMessage& message : kit_.sent()) {
      if (message.type == "worker:activity" &&
          message.payload.value("operationId", "") == operation_id &&
          message.payload["activity"].is_null()) {
        ++count;
      }
    }
    return count;
  }

  // Declared first and so destroyed last: the task handles and the script go while the runtime
  // still exists.
  testing::ModuleKit kit_;
  std::shared_ptr<JobScript> script_ = std::make_shared<JobScript>();
  std::vector<util::TaskHandle<core::ModuleResult>> tasks_;
};

TEST_F(StageCommands, SecondStageOfARunningIdFailsAtOnce) {
  auto first = start(stage_payload("op1"));
  await_jobs(1);

  // Another target, so only the id can make it fail, and without waiting.
  auto second = stage(stage_payload("op1", "org/other"));
  EXPECT_EQ(error_text(second), "stage operation op1 is already running");
  // The refused command must neither add a second entry nor remove that of the running one.
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(script_->calls.load(), 1);

  script_->released.set(true);
  auto done = result_of(first);
  ASSERT_TRUE(done.has_value()) << error_text(done);
  EXPECT_EQ(*done, (json::OJson{{"staged", true}}));
  EXPECT_EQ(list(), json::OJson::array());
  // One clear for two commands with this id: the refused one must not wipe the activity of the
  // operation that is still running.
  EXPECT_EQ(activity_clears("op1"), 1u);
}

TEST_F(StageCommands, OneTargetServesOneOperationAtATimeAndAWaiterCanBeCancelled) {
  auto first = start(stage_payload("op1"));
  await_jobs(1);
  auto cancelled = start(stage_payload("op2"));
  auto later = start(stage_payload("op3"));
  await_registered(3);
  // The target is held by op1, so neither op2 nor op3 may reach a job; the count stays at 1.
  EXPECT_FALSE(ended_within(cancelled, 100ms));
  EXPECT_EQ(script_->calls.load(), 1);

  auto reply = cancel(cancel_of("op2"));
  ASSERT_TRUE(reply.has_value()) << error_text(reply);
  // An operation that only waits for its target is found and cancelled just like a running one.
  EXPECT_EQ(*reply, cancel_reply(true, "not_requested"));
  EXPECT_EQ(error_text(result_of(cancelled)), kCancelled);
  EXPECT_EQ(activity_clears("op2"), 1u);
  EXPECT_EQ(script_->calls.load(), 1) << "the cancelled waiter's job ran";

  // Cancelling op2 must not pass the target on to op3 while op1 still holds it.
  EXPECT_FALSE(ended_within(later, 100ms));
  script_->released.set(true);
  EXPECT_TRUE(result_of(first).has_value());
  auto after = result_of(later);
  EXPECT_TRUE(after.has_value()) << error_text(after);
  // One job for op1 and one for op3; op2 ended without one.
  EXPECT_EQ(script_->calls.load(), 2);
}

TEST_F(StageCommands, CancelReturnsOnceTheTransfersHaveCountedOut) {
  script_->keep_transfer_after_cancel = true;
  auto running = start(stage_payload("op1"));
  await_jobs(1);

  auto reply = cancel(cancel_of("op1"));
  ASSERT_TRUE(reply.has_value()) << error_text(reply);
  // The flag is set 300 ms after the cancel, so a reply that did not wait for the transfer would
  // find it false. `released` is still false, so the job has not ended by itself.
  EXPECT_TRUE(script_->lingering_transfer_done.load())
      << "cancel returned while a transfer was still counted in";
  EXPECT_EQ(error_text(result_of(running)), kCancelled);
  EXPECT_EQ(script_->operation(0)->state.load(), StageOperationState::kReleased);
}

TEST_F(StageCommands, CancelWithPurgeReportsWhatItCleaned) {
  const std::string leftover_name = cache::hub_repo_dir_name(kStageCommandsRepo);
  // Leftovers can lie in two places: a folder for the repo under `.staging-tmp`, and a sibling of
  // the repo folder with that suffix. A purge has to remove both.
  const fs::path leftover = hub() / ".staging-tmp" / leftover_name / "part";
  const fs::path partial_copy = hub() / (leftover_name + ".staging-tmp") / "weights";

  struct Case {
    std::string name;
    bool purge;
    std::optional<std::string> repo_id;
    bool with_leftovers;
    std::string cleanup;
  };
  // The second case purges a repo without leftovers while those of another repo lie there, and
  // these must survive. The purging case comes last.
  const Case cases[] = {
      {"no purge", false, std::string(kStageCommandsRepo), true, "not_requested"},
      {"nothing there", true, "org/absent", true, "absent"},
      {"leftovers", true, std::string(kStageCommandsRepo), true, "purged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_leftovers) {
      write_with_folders(leftover, "x");
      write_with_folders(partial_copy, "y");
    }
    // No operation has this id, so `found` is false, yet the purge is still carried out: it goes
    // by the repo and not by the operation.
    auto reply = cancel(cancel_of("unknown", c.purge, c.repo_id));
    ASSERT_TRUE(reply.has_value()) << error_text(reply);
    EXPECT_EQ(*reply, cancel_reply(false, c.cleanup));
    const bool purged = c.cleanup == "purged";
    EXPECT_EQ(fs::exists(leftover), !purged);
    EXPECT_EQ(fs::exists(partial_copy), !purged);
  }
}

TEST_F(StageCommands, PurgeRefreshesTheInventory) {
  // Without something to remove, the reply would be "absent" and not "purged".
  write_with_folders(hub() / ".staging-tmp" / cache::hub_repo_dir_name(kStageCommandsRepo) / "part", "x");
  // A model that arrived since the last build shows only once the inventory is built again.
  testing::write_hub_repo(hub(), "org/arrived", {{"config.json", "{}"}});
  EXPECT_TRUE(cache::read_model_inventory(kit_.host()).entries.empty());

  auto reply = cancel(cancel_of("unknown", true, std::string(kStageCommandsRepo)));
  ASSERT_TRUE(reply.has_value()) << error_text(reply);
  EXPECT_EQ((*reply)["cleanup"], "purged");
  const auto entries = cache::read_model_inventory(kit_.host()).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["hfRepo"], "org/arrived");
}

TEST_F(StageCommands, PurgeOfABusyTargetIsBlocked) {
  const fs::path leftover =
      hub() / ".staging-tmp" / cache::hub_repo_dir_name(kStageCommandsRepo) / "part";
  write_with_folders(leftover, "x");

  {
    // A writer outside the stage operations (an import) holds the target.
    auto locks = kit_.host().service_or_default<model_import::ModelTargetLockRegistry>();
    auto lock = model_import::lock_model_target(*locks, {std::string(kStageCommandsRepo), false});
    // The guard lives until the end of this block, so the cancel below meets a locked target.
    // Afterwards the lock is free again, which op1 needs in order to start.
    auto held = lock->try_lock();
    ASSERT_TRUE(held.has_value());
    auto reply = cancel(cancel_of("unknown", true, std::string(kStageCommandsRepo)));
    ASSERT_TRUE(reply.has_value()) << error_text(reply);
    EXPECT_EQ((*reply)["cleanup"], "blocked");
  }

  // A stage operation of the same target that still waits for it.
  auto running = start(stage_payload("op1"));
  await_jobs(1);
  auto waiting = start(stage_payload("op2"));
  await_registered(2);
  // Stopping op1 does not make the target free, since op2 is next in line for it. The cancel
  // succeeds, but the purge is refused so that it cannot delete files op2 may be about to use.
  auto reply = cancel(cancel_of("op1", true, std::string(kStageCommandsRepo)));
  ASSERT_TRUE(reply.has_value()) << error_text(reply);
  EXPECT_EQ(*reply, cancel_reply(true, "blocked"));
  EXPECT_TRUE(fs::exists(leftover));

  EXPECT_EQ(error_text(result_of(running)), kCancelled);
  // op2 is untouched by the cancel of its neighbour and finishes once released.
  EXPECT_EQ(list().size(), 1u);
  script_->released.set(true);
  EXPECT_TRUE(result_of(waiting).has_value());
}

// A missing repo id spoils only the purge: the reply is an error, yet the operation is stopped.
// Callers cannot conclude from this error that the operation still runs.
TEST_F(StageCommands, PurgeWithoutRepoIdStillCancels) {
  auto running = start(stage_payload("op1"));
  await_jobs(1);

  auto reply = cancel(cancel_of("op1", true));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().to_string(), "bad payload: repoId is required when purge is true");
  EXPECT_EQ(error_text(result_of(running)), kCancelled);
  EXPECT_EQ(list(), json::OJson::array());
}

TEST_F(StageCommands, ControlCharactersAreRefusedBeforeAnythingIsTouched) {
  auto locks = kit_.host().service_or_default<model_import::ModelTargetLockRegistry>();
  const std::string dots =
      "bad payload: model.hfRepo must not contain a \".\" or \"..\" component "
      "or a backslash";
  // The length of 10 is given because the text holds a zero byte; without it the string would end
  // there and become the valid name "org/name".
  const std::pair<std::string, std::string> refused[] = {
      {std::string("org/name\0x", 10),
       "bad payload: model.hfRepo must not contain control characters"},
      {"../x", dots},
      {"org/..", dots},
      {"./name", dots},
      {"org/./name", dots},
      {"org\\x", dots},
  };
  for (const auto& [repo, error] : refused) {
    auto staged = stage(stage_payload("op1", repo));
    ASSERT_FALSE(staged.has_value()) << repo;
    EXPECT_EQ(staged.error().to_string(), error) << repo;
  }
  // No lock entry, job, list entry or folder may come from a refused name, so the check has to
  // precede all of these steps.
  EXPECT_EQ(locks->entry_count(), 0u);
  EXPECT_EQ(script_->calls.load(), 0);
  EXPECT_EQ(list(), json::OJson::array());
  EXPECT_FALSE(fs::exists(hub() / "models--..--x"));

  auto running = start(stage_payload("op1"));
  await_jobs(1);
  // Unlike a missing repo id, a malformed one is refused before the cancel takes effect, so op1
  // keeps running.
  auto reply = cancel(cancel_of("op1", true, "org/\x01name"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().to_string(), "bad payload: repoId must not contain control characters");
  EXPECT_FALSE(ended_within(running, 100ms)) << "a refused cancel stopped the operation";
  script_->released.set(true);
  EXPECT_TRUE(result_of(running).has_value());
}

TEST_F(StageCommands, RequestLimitsAndTheirUpdates) {
  EXPECT_EQ(list(), json::OJson::array());

  struct Start {
    std::string id;
    std::optional<std::uint64_t> cap;
    std::optional<std::size_t> connections;
    json::OJson listed_cap;
    std::size_t listed_connections;
  };
  // Zero at the start counts as not set: "b-zero" is listed with no cap and 8 connections, just
  // like "a-none". The prefixes a, b and c match the order expected from the list, whichever job
  // starts first.
  const Start starts[] = {
      {"a-none", std::nullopt, std::nullopt, nullptr, 8},
      {"b-zero", 0, 0, nullptr, 8},
      {"c-set", 5000, 3, 5000, 3},
  };
  for (const Start& s : starts) {
    // A repo for each id, so the three operations do not wait for one another.
    auto payload = stage_payload(s.id, "org/" + s.id);
    payload.max_bytes_per_second = s.cap;
    payload.max_connections = s.connections;
    start(std::move(payload));
  }
  await_jobs(3);
  json::OJson listed = list();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listed[i], (json::OJson{{"operationId", starts[i].id},
                                      {"maxBytesPerSecond", starts[i].listed_cap},
                                      {"maxConnections", starts[i].listed_connections},
                                      {"state", "running"}}));
  }

  // Zero is refused in an update, although a start accepts it as not set.
  auto zero = update({"c-set", 0, 2});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(),
            "bad payload: maxBytesPerSecond must be a positive integer or null, and "
            "maxConnections must be positive");

  // An absent cap lifts the present one: "c-set" goes from 5000 to null and does not keep its old
  // value.
  auto uncapped = update({"c-set", std::nullopt, 2});
  ASSERT_TRUE(uncapped.has_value()) << error_text(uncapped);
  EXPECT_EQ(*uncapped, (json::OJson{{"operationId", "c-set"},
                                    {"maxBytesPerSecond", nullptr},
                                    {"maxConnections", 2},
                                    {"updated", true}}));
  auto capped = update({"a-none", 700, 4});
  ASSERT_TRUE(capped.has_value());
  listed = list();
  EXPECT_EQ(listed[0]["maxBytesPerSecond"], 700);
  EXPECT_EQ(listed[0]["maxConnections"], 4);
  EXPECT_EQ(listed[2]["maxBytesPerSecond"], nullptr);
  EXPECT_EQ(listed[2]["maxConnections"], 2);

  // An id that is not running is an ordinary reply with `updated` false, not an error.
  auto unknown = update({"nobody", 10, 1});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ((*unknown)["updated"], false);
}

TEST_F(StageCommands, ExtendAddsEachNewSourceOnce) {
  start(stage_payload("op1"));
  await_jobs(1);
  const std::vector<ModelSourceRef> sources = {
      model_source::Peer{"http://10.0.0.2:7070", "grant-a", std::nullopt},
      model_source::Peer{"http://10.0.0.2:7070", "grant-b", "node-2"},
      model_source::Origin{},
      model_source::Upstream{"https://hub.example/org/model"},
  };
  auto first = extend_stage_sources({"op1", sources}, *kit_.context());
  ASSERT_TRUE(first.has_value());
  // Four sources are given but three are added: the two peers share a base URL and count as one,
  // although their grant and source differ.
  EXPECT_EQ(*first, (json::OJson{{"operationId", "op1"}, {"added", 3}}));

  auto again = extend_stage_sources(
      {"op1", {model_source::Origin{}, model_source::Peer{"http://10.0.0.3:7070", "g", {}}}},
      *kit_.context());
  // The origin is already known and only the peer at the new address counts, which makes 3 + 1 = 4
  // in the check below. That check reads the operation handed to the job, so the job can see
  // sources added while it runs.
  EXPECT_EQ((*again)["added"], 1);
  EXPECT_EQ(script_->operation(0)->extra_sources().size(), 4u);

  auto unknown = extend_stage_sources({"nobody", sources}, *kit_.context());
  EXPECT_EQ((*unknown)["added"], 0);
}

TEST_F(StageCommands, DroppedCommandFreesItsTarget) {
  auto dropped = start(stage_payload("op1"));
  await_jobs(1);
  // Drops the command in the middle of its job, so joining yields a cancellation and no command
  // result.
  dropped.abort();
  auto joined = kit_.rt().block_on(dropped.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());

  // The cleanup runs after the command is gone; a new operation of the target gets it.
  auto next = start(stage_payload("op2"));
  // The second job can start only once the aborted command has given up the target, so reaching 2
  // proves the hand-over.
  await_jobs(2);
  auto first = script_->operation(0);
  EXPECT_TRUE(first->cancelled.load());
  // The state follows the hand-over of the target by a moment.
  EXPECT_TRUE(
      testing::eventually([&] { return first->state.load() == StageOperationState::kReleased; }));
  json::OJson listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["operationId"], "op2");
  script_->released.set(true);
  EXPECT_TRUE(result_of(next).has_value());
}

TEST_F(StageCommands, StagingFailuresPassThroughUnchanged) {
  struct Case {
    std::string name;
    std::optional<StageFailure> failure;
    std::optional<std::string> image_failure;
    std::string text;
    std::optional<std::int64_t> code;
  };
  // A failure with a code keeps it, here 9, and one without a code gets none; the text must arrive
  // without any prefix.
  const Case cases[] = {
      {"with kind", StageFailure{"Model \"org/model\" fetch failed", 9}, std::nullopt,
       "Model \"org/model\" fetch failed", 9},
      {"without kind", StageFailure{"weights mismatch", std::nullopt}, std::nullopt,
       "weights mismatch", std::nullopt},
      {"image", std::nullopt, "image pull failed", "image pull failed", std::nullopt},
  };
  // Released up front, since stage() below blocks until the command ends.
  script_->released.set(true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->failure = c.failure;
    script_->image_failure = c.image_failure;
    auto payload = stage_payload("op" + std::to_string(++n));
    // The image job comes into play through the engine, which the last case needs in order to fail
    // there.
    payload.engine = StageEngine{"engine:1", std::nullopt};
    auto result = stage(std::move(payload));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), core::ModuleError::Kind::Failed);
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(result.error().code(), c.code);
  }
  EXPECT_EQ(list(), json::OJson::array());
}

TEST_F(StageCommands, PrimaryCacheThatCannotTakeAModelStopsTheJob) {
  const fs::path file = kit_.dir() / "plain-file";
  write_with_folders(file, "x");
  // A path below a plain file cannot exist as a folder, and the file itself exists but is no
  // folder: one file serves for two different errors.
  const fs::path under_file = file / "cache";

  // The probe claims 2^62 bytes free whatever the disk of the machine, so reserving 2^61 succeeds.
  // `reserved` stays in scope to the end of the test, and with it the reservation the last case
  // relies on.
  auto roomy = std::make_shared<model_import::DiskReservationRegistry>(
      [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 62); });
  auto reserved = model_import::reserve_disk_space(*roomy, cache_root(), std::uint64_t{1} << 61);
  ASSERT_TRUE(reserved.has_value());

  struct Case {
    fs::path root;
    std::shared_ptr<model_import::DiskReservationRegistry> reservations;
    std::string text;
  };
  const Case cases[] = {
      {under_file, nullptr,
       "Models cache \"" + under_file.string() +
           "\" does not exist. Configure a cache folder on the controller."},
      {file, nullptr, "Models cache \"" + file.string() + "\" is not readable by the worker."},
      {cache_root(), roomy,
       "Models cache \"" + cache_root().string() +
           "\" has no usable space. GPU Velmora keeps 100 MiB free for the OS."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    use_cache_root(c.root);
    // The other cases get a fresh registry, so the large reservation cannot influence them.
    kit_.host().provide(c.reservations ? c.reservations
                                       : std::make_shared<model_import::DiskReservationRegistry>());
    auto ready = check_primary_cache_ready(*kit_.context());
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), c.text);
  }

  // Runs with the root and the registry of the last case, which are still in place, so that case
  // has to stay last. The command returns the text of the check unchanged and no job is started.
  auto staged = stage(stage_payload("op1"));
  EXPECT_EQ(error_text(staged), cases[2].text);
  EXPECT_EQ(script_->calls.load(), 0);
}

// No StagingJobs are provided here, so staging_jobs falls back to its defaults. They are
// recognised by errors that the scripted jobs do not produce, and both calls fail on missing local
// prerequisites.
TEST(StagingJobsDefaults, ModelAndImageStagingAreTheRealJobs) {
  testing::ModuleKit kit;
  cache::CacheEnvironment env;
  env.cache_host_path = (kit.dir() / "cache").string();
  kit.host().provide(std::make_shared<cache::CacheEnvironment>(env));
  const StagingJobs jobs = staging_jobs(kit.host());
  StageModelRequest request;
  request.context = kit.context();
  request.model.hf_repo = std::string(kStageCommandsRepo);
  request.target_storage = TargetStorage::kShared;
  auto model = kit.rt().block_on(jobs.stage_model(std::move(request)));
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message,
            "Shared downloads require a writable mounted-path origin on this node");
  kit.context()->docker_socket = kit.dir() / "absent.sock";
  auto image = kit.rt().block_on(jobs.stage_engine_image(kit.context(), StageEngine{}, {}));
  ASSERT_FALSE(image.has_value());
  // Only the beginning is compared, as the rest describes why the socket could not be used.
  EXPECT_TRUE(image.error().starts_with("docker socket unavailable: ")) << image.error();
}

}  // namespace
}  // namespace velmora::staging
