/*
 * Exercises stage_plan_files from plan check to published snapshot. Pure checks of the plan come
 * first; then a scripted fetch stands in for the network, so that scheduling, disk reservation,
 * grant contexts and source labels can be observed through a shared record; finally real transfers
 * run against nginx and scripted HTTP servers. In the runs, files collect in a staging directory
 * below the hub's .staging-tmp, move to the snapshot when all have arrived, and refs/main then
 * names the revision. A failed fetch leaves the staging directory in place, which is what a later
 * run resumes from.
 */
#include "modules/staging/plan_stage.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/staging/operation.hpp"
#include "modules/traffic/traffic.hpp"
#include "fakes/scripted_http.hpp"
#include "support/module_kit.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using testing::NginxPeer;
using testing::read_text;
using namespace std::chrono_literals;

// Forty hexadecimal characters, one of the two revision lengths the plan check accepts; the other
// is 64.
const std::string kRevision(40, 'a');
const std::string kPlanRepo = "org/model";

ModelSourceRef origin() { return model_source::Origin{}; }
// The scripted fetch looks at a source's kind and never connects, so this address needs no server
// behind it.
ModelSourceRef upstream() { return model_source::Upstream{"http://127.0.0.1:1/file"}; }
ModelSourceRef peer(std::string grant, std::optional<std::string> source) {
  return model_source::Peer{"http://127.0.0.1:1", std::move(grant), std::move(source)};
}

// The digest is well formed but does not belong to the bytes write_file produces. Tests that use
// it can check sizes and order, not content; tests that compare content build their files with
// served() instead.
ModelSourcePlanFile planned(std::string path, std::uint64_t size,
                            std::vector<ModelSourceRef> sources = {origin()}) {
  return ModelSourcePlanFile{std::move(path), size, file_integrity::Sha256{std::string(64, 'b')},
                             std::move(sources)};
}

void write_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, 'x');
}

// Each row starts from the same valid two-file plan and breaks it in one place, so the expected
// message can be traced to a single change. The 41-character revision row breaks two rules on
// purpose: its bad path must stay unreported because the revision is checked first.
TEST(SourcePlanCheck, StopsAtTheFirstViolation) {
  // Builds a new plan on each call, so a change made for one row cannot leak into another.
  auto with = [](auto change) {
    ModelSourcePlan plan{{planned("a.bin", 1), planned("dir/b.bin", 2)}};
    change(plan);
    return plan;
  };
  auto keep = [](ModelSourcePlan&) {};
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::optional<std::string> revision;
    ModelSourcePlan plan;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"valid", kRevision, with(keep), std::nullopt},
      {"64-character revision, upper case", std::string(64, 'F'), with(keep), std::nullopt},
      {"no revision", std::nullopt, with(keep),
       "a per-file source plan requires an exact model revision"},
      {"no files", kRevision, ModelSourcePlan{}, "source plan contains no files"},
      {"41-character revision before any file", std::string(41, 'a'),
       with([](ModelSourcePlan& p) { p.files[0].rel_path = "../x"; }),
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {"non-hex revision", std::string(39, 'a') + "g", with(keep),
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {"parent component", kRevision,
       with([](ModelSourcePlan& p) { p.files[1].rel_path = "dir/../b.bin"; }),
       "invalid source plan file path: expected a canonical relative path"},
      {"absolute path", kRevision, with([](ModelSourcePlan& p) { p.files[0].rel_path = "/a"; }),
       "invalid source plan file path: expected a canonical relative path"},
      {"empty component", kRevision,
       with([](ModelSourcePlan& p) { p.files[0].rel_path = "dir//a"; }),
       "invalid source plan file path: expected a canonical relative path"},
      {"repeated file", kRevision, with([](ModelSourcePlan& p) { p.files[1].rel_path = "a.bin"; }),
       "source plan repeats file a.bin"},
      {"no sources", kRevision, with([](ModelSourcePlan& p) { p.files[1].sources.clear(); }),
       "source plan file dir/b.bin has no sources"},
      {"upper-case sha256 digest", kRevision,
       with([&](ModelSourcePlan& p) { p.files[0].integrity = file_integrity::Sha256{upper}; }),
       std::nullopt},
      {"short sha256 digest", kRevision, with([](ModelSourcePlan& p) {
         // Forty hexadecimal characters would be a valid git blob digest, so this shows that the
         // length is checked against the declared digest type.
         p.files[0].integrity = file_integrity::Sha256{std::string(40, 'a')};
       }),
       "source plan file a.bin has an invalid sha256 digest"},
      {"git blob digest of sha256 length", kRevision, with([](ModelSourcePlan& p) {
         // The reverse mix-up: 64 characters suit SHA-256 but are too long for a git blob SHA-1.
         p.files[1].integrity = file_integrity::GitBlobSha1{std::string(64, 'a')};
       }),
       "source plan file dir/b.bin has an invalid git-blob-sha1 digest"},
      {"git blob digest", kRevision, with([](ModelSourcePlan& p) {
         // Upper-case digits pass here as they do for SHA-256 digests and revisions.
         p.files[1].integrity = file_integrity::GitBlobSha1{std::string(40, 'C')};
       }),
       std::nullopt},
      {"non-hex digest", kRevision, with([](ModelSourcePlan& p) {
         // The length is right, 63 plus 1, so the non-hex last character alone must cause the
         // rejection.
         p.files[0].integrity = file_integrity::Sha256{std::string(63, 'a') + "z"};
       }),
       "source plan file a.bin has an invalid sha256 digest"},
  };
  for (const Case& c : cases) {
    auto checked = check_source_plan(c.revision, c.plan);
    if (c.error) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
    }
  }
}

// What the scripted fetches record for the test to read afterwards. It is held by shared_ptr, so a
// fetch coroutine that is destroyed while suspended can still write to it.
struct Seen {
  std::vector<std::string> started;
  std::vector<std::string> unwound;  // dropped before finishing
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  std::vector<std::shared_ptr<const PeerTransferContexts>> peers;
  std::shared_ptr<const OriginTransferContext> transfer;
};

// Timing and outcome of the scripted fetches. The delays are not zero because a fetch that
// finished without suspending would never overlap with another, and the parallelism could not be
// measured.
struct Script {
  std::chrono::milliseconds delay{20};
  std::optional<std::string> fail;  // the file that fails
  std::chrono::milliseconds fail_delay{20};
};

// The staging of one model into a hub of the kit's directory, with fetches a test scripts.
class PlanStagingRun : public ::testing::Test {
 protected:
  PlanStagingRun() {
    // The free-space probe reads usable_ when it is called, not when it is registered, so a test
    // can change the value at any point before it stages.
    kit_.host().provide(std::make_shared<model_import::DiskReservationRegistry>(
        [this](const fs::path&) -> std::optional<std::uint64_t> { return usable_; }));
    fs::create_directories(hub_);
  }

  // Writes the whole part, then reports the kind of the file's first source.
  static util::Task<std::expected<FetchedModelFile, StageError>> fake_fetch(
      ModelFileFetch fetch, std::shared_ptr<Seen> seen, Script script) {
    // Recorded before the first suspension, so this list shows the order in which fetches were
    // started, not the order in which they finished.
    seen->started.push_back(fetch.file.rel_path);
    seen->peers.push_back(fetch.peers);
    seen->transfer = fetch.transfer;
    // The increment happens inside the comparison, so the maximum includes this fetch itself.
    seen->most_in_flight = std::max(seen->most_in_flight, ++seen->in_flight);
    // Its destructor runs both when the coroutine finishes and when its frame is destroyed during
    // the sleep. The in-flight count therefore drops in either case, while the done flag tells the
    // two apart.
    struct Unwind {
      std::shared_ptr<Seen> seen;
      std::string path;
      bool done = false;
      ~Unwind() {
        --seen->in_flight;
        if (!done) seen->unwound.push_back(path);
      }
    } unwind{seen, fetch.file.rel_path};
    // An empty optional equals no string, so a default Script lets every file succeed.
    const bool failing = script.fail == fetch.file.rel_path;
    co_await util::sleep_for(failing ? script.fail_delay : script.delay);
    // Set before the failure branch: a fetch that reports an error has still run to its end and
    // must not be listed as unwound.
    unwind.done = true;
    if (failing) {
      co_return std::unexpected(
          StageError::message(StageErrorKind::kDownload, "source returned HTTP 500"));
    }
    // Truncates and rewrites the part at its full planned size, so bytes already present in a part
    // are not continued here as a real transfer would do.
    write_file(fetch.part_path, fetch.file.size_bytes);
    ModelSourceKind kind = ModelSourceKind::kUpstream;
    if (std::holds_alternative<model_source::Origin>(fetch.file.sources.front())) {
      kind = ModelSourceKind::kOrigin;
    } else if (std::holds_alternative<model_source::Peer>(fetch.file.sources.front())) {
      kind = ModelSourceKind::kPeer;
    }
    co_return FetchedModelFile{kind, fetch.file.size_bytes};
  }

  // Leaves the fetch and operation fields alone. stage() fills in the scripted fetch, while the
  // nginx tests keep the default and so get real transfers.
  PlanStaging staging_of(ModelSourcePlan plan) {
    PlanStaging staging;
    staging.hub_dir = hub_;
    staging.model_dir = model_;
    staging.repo_id = kPlanRepo;
    staging.revision = revision_;
    staging.plan = std::move(plan);
    staging.operation_id = "op-1";
    staging.context = kit_.context();
    return staging;
  }

  std::expected<ModelSourceKind, StageError> stage(ModelSourcePlan plan, Script script = {}) {
    PlanStaging staging = staging_of(std::move(plan));
    // The local copy lets the lambda capture the record by value, without holding on to the
    // fixture.
    auto seen = seen_;
    staging.fetch = [seen, script](ModelFileFetch fetch) {
      return fake_fetch(std::move(fetch), seen, script);
    };
    return kit_.rt().block_on(stage_plan_files(std::move(staging)));
  }

  fs::path snapshot() const { return model_ / "snapshots" / kRevision; }
  // Built from kRevision, not from revision_, so it points at the right directory only in tests
  // that leave revision_ unchanged.
  fs::path staging_dir() const { return plan_staging_dir(hub_, kPlanRepo, kRevision); }

  testing::ModuleKit kit_;
  fs::path hub_ = kit_.dir() / "hub";
  fs::path model_ = hub_ / cache::hub_repo_dir_name(kPlanRepo);
  std::optional<std::string> revision_ = kRevision;
  // 2^50 bytes, far more than any plan here needs, so the space check passes unless a test lowers
  // it.
  std::optional<std::uint64_t> usable_ = std::uint64_t{1} << 50;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(PlanStagingRun, ABadPlanFailsBeforeTheDiskIsTouched) {
  revision_ = std::string(41, 'a');
  auto staged = stage(ModelSourcePlan{{planned("a.bin", 1)}});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(describe_stage_error(staged.error()),
            "source plan revision must be a 40- or 64-character hexadecimal value");
  // A rejected plan maps to no transfer failure kind, whereas the directory and disk space
  // failures in the next two tests map to 10.
  EXPECT_EQ(transfer_failure_kind(staged.error()), std::nullopt);
  // The staging root is created during a run, so its absence proves that the plan check came
  // earlier.
  EXPECT_FALSE(fs::exists(hub_ / ".staging-tmp"));
}

TEST_F(PlanStagingRun, RefusesAStagingAreaThatLinksOutOfTheHub) {
  const fs::path elsewhere = kit_.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link's target is a real directory, yet the expected error says it is not one: the check
  // must look at the link itself and not follow it. Otherwise parts would be written outside the
  // hub.
  fs::create_directory_symlink(elsewhere, hub_ / ".staging-tmp");
  auto staged = stage(ModelSourcePlan{{planned("a.bin", 1)}});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(describe_stage_error(staged.error()),
            "create per-file staging directory: " + (hub_ / ".staging-tmp").string() +
                " is not a directory");
  EXPECT_EQ(transfer_failure_kind(staged.error()), 10);
  EXPECT_TRUE(seen_->started.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PlanStagingRun, ReservesOnlyTheBytesStillMissing) {
  fs::create_directories(snapshot());
  write_file(snapshot() / "present.bin", 100);  // in place: not fetched, not reserved
  write_file(snapshot() / "resized.bin", 99);   // wrong size: fetched whole
  write_file(kit_.dir() / "elsewhere.bin", 50);
  // The target has exactly the planned 50 bytes, but a symlink does not count as a file in place,
  // so all 50 are reserved.
  fs::create_symlink(kit_.dir() / "elsewhere.bin", snapshot() / "linked.bin");
  write_file(staging_dir() / "sub" / "partial.bin", 300);  // continued: 700 to go
  write_file(staging_dir() / "oversized.bin", 20);         // more than planned: counts 0
  // With no space at all the reservation must fail, and its message reveals the computed need: 0
  // for present.bin, 1000 for resized.bin, 50 for linked.bin, 700 for sub/partial.bin and 0 for
  // oversized.bin, 1750 in total.
  usable_ = 0;

  auto staged = stage(ModelSourcePlan{{planned("present.bin", 100), planned("resized.bin", 1000),
                                       planned("linked.bin", 50), planned("sub/partial.bin", 1000),
                                       planned("oversized.bin", 10)}});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(describe_stage_error(staged.error()),
            "not enough usable disk space on " + hub_.string() +
                ": the transfer needs 1750 bytes and GPU Velmora must leave 100 MiB free");
  EXPECT_EQ(transfer_failure_kind(staged.error()), 10);
  EXPECT_TRUE(seen_->started.empty());
}

TEST_F(PlanStagingRun, FetchesTheMissingFilesThreeAtATimeAndPublishesTheSnapshot) {
  ASSERT_TRUE(fs::create_directories(snapshot()));
  write_file(fs::path(model_.string() + ".vlmr.lock"), 2);  // the worker's own repository
  // Has the planned size, so it is not fetched and does not appear among the started files, yet it
  // still counts in the totals of the transfer.
  write_file(snapshot() / "config.json", 5);
  ModelSourcePlan plan{{planned("config.json", 5), planned("w1.bin", 10), planned("w2.bin", 20),
                        planned("dir/w3.bin", 30), planned("w4.bin", 40), planned("w5.bin", 50)}};

  auto staged = stage(plan);
  ASSERT_TRUE(staged.has_value()) << describe_stage_error(staged.error());
  EXPECT_EQ(*staged, ModelSourceKind::kOrigin);
  // Five files share three slots, so w4.bin and w5.bin start as earlier fetches end. The order of
  // the plan is kept even so.
  EXPECT_EQ(seen_->started,
            (std::vector<std::string>{"w1.bin", "w2.bin", "dir/w3.bin", "w4.bin", "w5.bin"}));
  EXPECT_EQ(seen_->most_in_flight, kPlanParallelFetches);
  for (const ModelSourcePlanFile& file : plan.files) {
    EXPECT_EQ(fs::file_size(snapshot() / file.rel_path), file.size_bytes) << file.rel_path;
  }
  EXPECT_EQ(read_text(model_ / "refs" / "main"), kRevision);
  // Publishing removes the directory of this plan and its parent, while .staging-tmp itself stays
  // behind, empty.
  EXPECT_FALSE(fs::exists(staging_dir().parent_path()));
  EXPECT_TRUE(fs::is_empty(hub_ / ".staging-tmp"));

  ASSERT_NE(seen_->transfer, nullptr);
  EXPECT_EQ(seen_->transfer->name, kPlanRepo);
  EXPECT_EQ(seen_->transfer->operation_id, "op-1");
  // The total covers the whole plan and not just what is missing: 5 + 10 + 20 + 30 + 40 + 50 = 155
  // bytes in 6 files.
  EXPECT_EQ(seen_->transfer->total_bytes, 155u);
  EXPECT_EQ(seen_->transfer->total_files, 6u);
  // The progress map belongs to a status object guarded by its own mutex, so hold the lock for as
  // long as references into the map are used.
  std::lock_guard lock(seen_->transfer->status->mu);
  const OriginFileProgress& present = seen_->transfer->status->status.files.at("config.json");
  EXPECT_EQ(present.received, 5u);
  // Bytes that were already on disk are booked under "resumed", so that they are not credited to a
  // source.
  EXPECT_EQ(present.bytes_by_source.at("resumed"), 5u);
}

TEST_F(PlanStagingRun, CountsResumedPartBytesAsReceived) {
  // A part of 4 of the 10 planned bytes, placed where an interrupted run would have left it. The
  // check below asks for the presence of a "resumed" entry, not for its amount.
  write_file(staging_dir() / "a.bin", 4);
  auto staged = stage(ModelSourcePlan{{planned("a.bin", 10)}});
  ASSERT_TRUE(staged.has_value()) << describe_stage_error(staged.error());
  ASSERT_NE(seen_->transfer, nullptr);
  std::lock_guard lock(seen_->transfer->status->mu);
  EXPECT_EQ(seen_->transfer->status->status.files.at("a.bin").bytes_by_source.count("resumed"), 1u);
}

TEST_F(PlanStagingRun, TheFirstFailureDropsTheFetchesInFlight) {
  Script script;
  // The other fetches would sleep for 30 s while b.bin fails after its default 20 ms. Finishing
  // within 10 s is possible only if they are dropped and not awaited.
  script.delay = 30s;
  script.fail = "b.bin";
  auto started = std::chrono::steady_clock::now();
  auto staged = stage(ModelSourcePlan{{planned("a.bin", 1), planned("b.bin", 2),
                                       planned("c.bin", 3), planned("d.bin", 4)}},
                      script);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(describe_stage_error(staged.error()), "source returned HTTP 500");
  // The first three files fill the slots, and the failure arrives before one is free again, so
  // d.bin is never started.
  EXPECT_EQ(seen_->started, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
  // Sorted because the order in which pending fetches are dropped is not part of the contract.
  std::sort(seen_->unwound.begin(), seen_->unwound.end());
  EXPECT_EQ(seen_->unwound, (std::vector<std::string>{"a.bin", "c.bin"}));
  // Zero here means the dropped coroutines were already destroyed when the staging returned, so
  // none can still write into the staging directory.
  EXPECT_EQ(seen_->in_flight, 0u);
  EXPECT_TRUE(fs::is_directory(staging_dir()));
  EXPECT_FALSE(fs::exists(model_ / "refs" / "main"));
}

TEST_F(PlanStagingRun, BuildsOneGrantContextPerGrantText) {
  auto staged =
      stage(ModelSourcePlan{{planned("a.bin", 1, {peer("g1", "node-a"), peer("g2", std::nullopt)}),
                             planned("b.bin", 1, {peer("g1", "node-b"), peer("g3", "node-c")})}});
  ASSERT_TRUE(staged.has_value()) << describe_stage_error(staged.error());
  ASSERT_EQ(seen_->peers.size(), 2u);
  // Compares pointers, not contents: both fetches must share the same map.
  EXPECT_EQ(seen_->peers[0], seen_->peers[1]) << "one set of contexts for the whole plan";
  const PeerTransferContexts& contexts = *seen_->peers[0];
  // Four peer sources give two contexts: g1 appears twice and is merged, g2 has no node id and is
  // left out, g3 stands alone.
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts.at("g1")->source_node_id, "node-a") << "the first peer with a grant wins";
  EXPECT_EQ(contexts.at("g1")->kind, "models");
  EXPECT_EQ(contexts.at("g1")->repo_id, kPlanRepo);
  EXPECT_EQ(contexts.at("g1")->revision, kRevision);
  EXPECT_EQ(contexts.at("g3")->source_node_id, "node-c");
  EXPECT_FALSE(contexts.contains("g2")) << "a peer without a node id gets no renewal";
}

// The label follows the larger byte count. The tie rows fix the preference at equal counts: 10
// against 10 goes to origin over peer, and 5 against 5 to upstream over origin.
TEST_F(PlanStagingRun, LabelsTheStagingByTheKindThatDeliveredMost) {
  struct Case {
    const char* name;
    std::vector<std::pair<ModelSourceRef, std::uint64_t>> files;
    ModelSourceKind label;
  };
  const std::vector<Case> cases = {
      {"peer and origin tie", {{peer("g", "n"), 10}, {origin(), 10}}, ModelSourceKind::kOrigin},
      {"peer ahead", {{peer("g", "n"), 11}, {origin(), 10}}, ModelSourceKind::kPeer},
      {"origin and upstream tie", {{origin(), 5}, {upstream(), 5}}, ModelSourceKind::kUpstream},
      {"origin ahead of upstream", {{origin(), 6}, {upstream(), 5}}, ModelSourceKind::kOrigin},
      {"peer alone", {{peer("g", "n"), 1}}, ModelSourceKind::kPeer},
  };
  for (const Case& c : cases) {
    ModelSourcePlan plan;
    for (const auto& [source, size] : c.files) {
      plan.files.push_back(planned(fmt::format("f{}", plan.files.size()), size, {source}));
    }
    // The cases reuse the names f0 and f1. Without this, the 10-byte f1 of the first case would be
    // found in place in the second and not be fetched.
    fs::remove_all(model_);
    auto staged = stage(plan);
    ASSERT_TRUE(staged.has_value()) << c.name << ": " << describe_stage_error(staged.error());
    EXPECT_EQ(*staged, c.label) << c.name;
  }
}

// Real fetches from nginx.
class PlanStagingFromPeer : public PlanStagingRun {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_NGINX(nginx_);
    // The nginx document root is shared, so the process id and test name keep parallel runs and
    // other tests from overwriting these files.
    www_ = "plan-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // A file of `size` bytes served at /files/<www_>/<path>, planned from `source`.
  ModelSourcePlanFile served(const std::string& path, std::uint64_t size, bool from_peer) {
    const fs::path file = nginx_.dir() / "www" / www_ / path;
    fs::create_directories(file.parent_path());
    std::string content;
    // The repeating alphabet makes misplaced data visible. 1 MiB leaves a remainder of 22 when
    // divided by 26, so two swapped 1 MiB chunks would change the digest.
    for (std::uint64_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(file, std::ios::binary) << content;
    ModelSourceRef source =
        from_peer
            ? peer("grant", std::nullopt)
            : ModelSourceRef(model_source::Upstream{nginx_.url("/files/" + www_ + "/" + path)});
    // An upstream source carries the full URL of its file, but a peer source carries just the base
    // directory, so the helper's unused address is replaced here.
    if (auto* p = std::get_if<model_source::Peer>(&source)) {
      p->base_url = nginx_.url("/files/" + www_ + "/");
    }
    return ModelSourcePlanFile{
        path, size, file_integrity::Sha256{util::sha256_hex(content)}, {source}};
  }

  // Without a cap the transfer is not throttled. All operations of a test draw on the same traffic
  // state.
  std::shared_ptr<StageOperation> operation(std::optional<std::uint64_t> cap) {
    return std::make_shared<StageOperation>(bandwidth::new_bandwidth_limiter(traffic_, cap), 4);
  }

  NginxPeer& nginx_ = NginxPeer::instance();
  std::string www_;
  std::shared_ptr<traffic::TrafficState> traffic_ = std::make_shared<traffic::TrafficState>();
};

TEST_F(PlanStagingFromPeer, PublishesAThreeFilePlanAndEmptiesTheStagingArea) {
  PlanStaging staging = staging_of(
      ModelSourcePlan{{served("config.json", 300, true), served("sub/model.bin", 3 << 20, true),
                       served("tokenizer.json", 5000, false)}});
  staging.operation = operation(std::nullopt);
  // Passed without a move because the loop below still reads the plan from it.
  auto staged = kit_.rt().block_on(stage_plan_files(staging));
  ASSERT_TRUE(staged.has_value()) << describe_stage_error(staged.error());
  // The peer delivers 3 MiB and 300 bytes against 5000 bytes from upstream, so the label is the
  // peer's.
  EXPECT_EQ(*staged, ModelSourceKind::kPeer);
  EXPECT_EQ(read_text(model_ / "refs" / "main"), kRevision);
  for (const ModelSourcePlanFile& file : staging.plan.files) {
    EXPECT_EQ(util::sha256_file(snapshot() / file.rel_path).value_or("?"),
              std::get<file_integrity::Sha256>(file.integrity).digest)
        << file.rel_path;
  }
  EXPECT_TRUE(fs::is_empty(hub_ / ".staging-tmp"));
}

// An empty file has no first byte that a range request could name, so it needs handling of its
// own. One empty file per source kind covers both paths, with a non-empty file beside them.
TEST_F(PlanStagingFromPeer, EmptyFilesArePublishedFromEitherKindOfSource) {
  PlanStaging staging =
      staging_of(ModelSourcePlan{{served("__init__.py", 0, true), served("sub/.gitkeep", 0, false),
                                  served("config.json", 30, true)}});
  auto staged = kit_.rt().block_on(stage_plan_files(staging));
  ASSERT_TRUE(staged.has_value()) << describe_stage_error(staged.error());
  for (const char* path : {"__init__.py", "sub/.gitkeep"}) {
    EXPECT_TRUE(fs::is_regular_file(snapshot() / path)) << path;
    EXPECT_EQ(util::sha256_file(snapshot() / path).value_or("?"), util::sha256_hex("")) << path;
  }
  EXPECT_EQ(read_text(model_ / "refs" / "main"), kRevision);
}

TEST_F(PlanStagingFromPeer, AFailingFileFailsTheStagingAndKeepsItsDirectory) {
  ModelSourcePlanFile missing = served("gone.bin", 10, false);
  // Removed after the plan entry was built, so the plan itself is valid and the failure comes from
  // the server's 404.
  fs::remove(nginx_.dir() / "www" / www_ / "gone.bin");
  PlanStaging staging = staging_of(ModelSourcePlan{{served("a.bin", 10, true), missing}});
  auto staged = kit_.rt().block_on(stage_plan_files(staging));
  ASSERT_FALSE(staged.has_value());
  // The message names the file and lists each source tried with its reason; here there is a single
  // upstream.
  EXPECT_EQ(describe_stage_error(staged.error()),
            "all assigned sources failed for gone.bin (upstream: source returned HTTP 404)");
  EXPECT_TRUE(fs::is_directory(staging_dir()));
  EXPECT_FALSE(fs::exists(model_ / "refs" / "main"));
}

TEST_F(PlanStagingFromPeer, AnUpstreamRedirectIsFollowedWithoutTheTokenToTheNextHost) {
  // Model hubs answer with a redirect to a download host; the token is for the hub alone.
  testing::ScriptedHttp hub;
  testing::ScriptedHttp downloads;
  const std::string content(5000, 'w');
  downloads.serve("/m.bin", content);
  // Queues the same redirect four times, so that the transfer may ask the hub more than once and
  // be redirected each time.
  hub.script("/m.bin", std::vector<testing::ScriptedAnswer>(
                           4, testing::ScriptedAnswer{
                                  .status = 302,
                                  .headers = {{"Location", fmt::format("http://localhost:{}/m.bin",
                                                                       downloads.port())}}}));
  const ModelSourcePlanFile file{"m.bin",
                                 content.size(),
                                 file_integrity::Sha256{util::sha256_hex(content)},
                                 {model_source::Upstream{hub.url("/m.bin")}}};
  PlanStaging staging = staging_of(ModelSourcePlan{{file}});
  staging.hf_token = "hf-secret";
  auto staged = kit_.rt().block_on(stage_plan_files(staging));
  ASSERT_TRUE(staged.has_value()) << describe_stage_error(staged.error());
  EXPECT_EQ(read_text(snapshot() / "m.bin"), content);
  // Without this check the loop below would pass on an empty list and prove nothing. The same
  // holds for the download host further down.
  ASSERT_FALSE(hub.requests("/m.bin").empty());
  for (const auto& request : hub.requests("/m.bin")) {
    EXPECT_EQ(request.authorization, "Bearer hf-secret");
  }
  ASSERT_FALSE(downloads.requests("/m.bin").empty());
  for (const auto& request : downloads.requests("/m.bin")) {
    EXPECT_EQ(request.authorization, std::nullopt);
  }
}

TEST_F(PlanStagingFromPeer, APlanLargerThanTheServedFileFailsAtOnceWithBothSizes) {
  // One stream for the small file; parts for the large one, whose last range lies past the end.
  const ChunkPlanConfig parts{1 << 20, 1 << 20, 2 << 20, 0};
  const std::pair<std::string, std::uint64_t> files[] = {{"small.bin", 1000},
                                                         {"large.bin", 3 << 20}};
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    ModelSourcePlanFile file = served(name, size, false);
    // Plans one byte more than nginx serves, 1001 against 1000 for the small file. The mismatch
    // must be reported with both sizes and not as a digest error.
    file.size_bytes = size + 1;
    PlanStaging staging = staging_of(ModelSourcePlan{{file}});
    staging.chunks = parts;
    // The log is shared and grows with each request, so its present length marks where this run's
    // lines begin.
    const std::size_t log_before = read_text(nginx_.dir() / "ranges.log").size();
    auto staged = kit_.rt().block_on(stage_plan_files(staging));
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(describe_stage_error(staged.error()),
              fmt::format("all assigned sources failed for {} (upstream: source serves {} bytes, "
                          "{} planned)",
                          name, size, size + 1));
    // A handful of requests, not one retry after another.
    const std::string log = read_text(nginx_.dir() / "ranges.log").substr(log_before);
    std::size_t requests = 0;
    for (std::size_t at = log.find("/" + name); at != std::string::npos;
         at = log.find("/" + name, at + 1)) {
      ++requests;
    }
    // Guards the upper bound: zero matches would mean that the search found nothing, not that the
    // transfer was economical.
    EXPECT_GT(requests, 0u);
    EXPECT_LT(requests, 10u) << log;
  }
}

// The bytes asked for by ranged requests of `uri` in the log lines from `from` on.
std::uint64_t requested_bytes(const std::string& log, std::size_t from, const std::string& uri) {
  std::uint64_t total = 0;
  std::istringstream lines(log.substr(from));
  for (std::string line; std::getline(lines, line);) {
    // Counts a line only if the server answered 206, so refused or unranged requests add nothing
    // to the sum.
    const std::size_t at = line.find(uri + " 206 bytes=");
    if (at == std::string::npos) continue;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    char dash = 0;
    // The 11 skips " 206 bytes=", leaving text such as "0-1048575" for the stream to split into
    // first, dash and last.
    std::istringstream range(line.substr(at + uri.size() + 11));
    range >> first >> dash >> last;
    // Both ends of an HTTP byte range are inclusive: 0-1048575 is 1048576 bytes.
    total += last - first + 1;
  }
  return total;
}

TEST_F(PlanStagingFromPeer, ACancelledStagingResumesWhereItStopped) {
  constexpr std::uint64_t kSize = 6 << 20;
  const ModelSourcePlan plan{{served("model.bin", kSize, false)}};
  const std::string uri = "/files/" + www_ + "/model.bin";
  const ChunkPlanConfig parts{1 << 20, 1 << 20, 2 << 20, 0};
  PlanStaging first = staging_of(plan);
  first.chunks = parts;
  // The cap of 1 MiB keeps the 6 MiB transfer from completing before the cancel after 1.5 s, while
  // leaving time for some bytes to arrive.
  first.operation = operation(std::uint64_t{1} << 20);
  auto run = util::spawn(kit_.rt().executor(), stage_plan_files(first));
  std::this_thread::sleep_for(1500ms);
  cancel_stage_operation(*first.operation);
  auto joined = kit_.rt().block_on(run.join());
  // Two results are nested here: the outer one says that the spawned task ran to its end, the
  // inner one is the staging's own outcome.
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(describe_stage_error(joined->error()), "Model transfer cancelled by the operator");
  const std::uint64_t kept =
      kit_.rt().block_on(resumed_download_bytes(staging_dir() / "model.bin", kSize));
  // Both bounds are preconditions for the rest: with nothing kept there is no resume to test, and
  // with everything kept there is nothing left to request.
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, kSize);

  // The whole file no longer fits: only the missing bytes are reserved, and only they are asked.
  usable_ = model_import::kDiskReserveFloor + kSize - 1;
  const std::size_t log_before = read_text(nginx_.dir() / "ranges.log").size();
  PlanStaging second = staging_of(plan);
  second.chunks = parts;
  // The first operation is cancelled for good, so the second run needs its own. It has no cap, as
  // it should simply finish.
  second.operation = operation(std::nullopt);
  auto staged = kit_.rt().block_on(stage_plan_files(second));
  ASSERT_TRUE(staged.has_value()) << describe_stage_error(staged.error());
  EXPECT_EQ(*staged, ModelSourceKind::kUpstream);
  EXPECT_EQ(util::sha256_file(snapshot() / "model.bin").value_or("?"),
            std::get<file_integrity::Sha256>(plan.files[0].integrity).digest);
  const std::string log = read_text(nginx_.dir() / "ranges.log");
  const std::uint64_t asked = requested_bytes(log, log_before, uri);
  EXPECT_GT(asked, 0u) << log.substr(log_before);
  // Equality matters in both directions: more would mean that kept bytes were requested again,
  // less that a gap was left in the file.
  EXPECT_EQ(asked, kSize - kept) << log.substr(log_before);
}

}  // namespace
}  // namespace velmora::staging
