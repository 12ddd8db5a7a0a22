/*
 * Drives the activity reports and the weights check of staging through a runtime and an outbound
 * channel. The fixture gives the sending end to the module context and reads the receiving end, so
 * a test calls the code and then takes the reports with `next_event`. `verify` blocks on the check
 * of a repository directory that the test has laid out beforehand. A transfer state passed along
 * lets a test cancel the check and wait for its count to drop.
 */
#include "modules/staging/activity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "module/outbound.hpp"
#include "modules/cache/copy.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using cache::WeightsErrorKind;
using velmora::testing::TempDir;
using velmora::testing::write_text;

constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

// The list is moved in first, so the size and the root digest are computed from the manifest's own
// files. For contents "{}" and "weights" the total is 2 + 7 = 9 bytes.
cache::WeightsManifest manifest_of(std::vector<cache::ManifestFile> files) {
  cache::WeightsManifest manifest{
      .version = 1, .files = std::move(files), .total_size = 0, .root_sha256 = {}};
  for (const cache::ManifestFile& file : manifest.files) manifest.total_size += file.size;
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  return manifest;
}

// Digest and size come from the expected content, not from a file on disk, so a test can write
// something else and see the check fail.
cache::ManifestFile entry(std::string path, const std::string& content) {
  return cache::ManifestFile{std::move(path), util::sha256_hex(content), content.size()};
}

// A session context whose outbound channel the test reads, and a hub repository directory.
class StageActivity : public ::testing::Test {
 protected:
  StageActivity() {
    context_->node_id = "n1";
    context_->outbound = channel_.first;
  }

  // The next event's payload with its time stamp checked and taken out; null when none is queued.
  json::OJson next_event() {
    // Does not wait, so a report must already be queued when the call under test returns.
    auto message = channel_.second.try_recv();
    if (!message) return nullptr;
    EXPECT_EQ(message->type, "worker:activity");
    json::OJson payload = message->payload;
    // A cleared activity is null and has no time stamp. Where there is one it changes from run to
    // run, so it must go before the payload is compared with fixed text.
    if (payload.contains("activity") && payload["activity"].is_object()) {
      EXPECT_GE(payload["activity"]["updatedAt"].get<std::uint64_t>(), before_);
      payload["activity"].erase("updatedAt");
    }
    return payload;
  }

  // The manifest is taken by value, so a test can pass the same one to several checks.
  std::expected<void, cache::WeightsVerifyError> verify(
      std::optional<cache::WeightsManifest> manifest, std::optional<std::string> operation_id = {},
      std::shared_ptr<cache::TransferCancelState> transfer = nullptr, bool force = true,
      std::string repo_id = "org/name") {
    return runtime_.block_on(verify_staged_weights(context_, std::move(repo_id),
                                                   std::move(manifest), repo_, operation_id,
                                                   std::move(transfer), force));
  }

  // The blocking job lets go of its transfer count just after it has handed back its result.
  bool counted_out(const cache::TransferCancelState& state) {
    // The limit of five seconds turns a count that is never released into a failure instead of a
    // hang.
    return runtime_.block_on(util::with_timeout(std::chrono::seconds(5), state.wait_idle()));
  }

  // The path may have directories of its own, as in `w/a.bin`, so the parent is created first.
  void put(const fs::path& dir, const std::string& path, const std::string& content) {
    fs::create_directories((dir / path).parent_path());
    write_text(dir / path, content);
  }

  // Ends the revision with a newline, which the reader has to drop before the text can name a
  // snapshot directory.
  void set_main(std::string_view revision) {
    fs::create_directories(repo_ / "refs");
    std::string text(revision);
    text += '\n';
    write_text(repo_ / "refs" / "main", text);
  }

  // Taken when the fixture is built, before any report, and so the lower bound for their time
  // stamps.
  const std::uint64_t before_ = core::unix_millis_now();
  util::Runtime runtime_{1};
  std::pair<core::OutboundSender, core::OutboundReceiver> channel_ = core::make_outbound_channel();
  std::shared_ptr<core::ModuleContext> context_ = std::make_shared<core::ModuleContext>();
  TempDir dir_;
  // Only a path: the fixture creates nothing there, and the test of models without a manifest
  // relies on that.
  fs::path repo_ = dir_ / "hub" / "models--org--name";
  fs::path snapshot_ = repo_ / "snapshots" / std::string(kRevision);
};

TEST_F(StageActivity, PhasesBecomeModelImageOrNullActivities) {
  struct Case {
    const char* phase;
    std::optional<std::string_view> label;
    std::optional<std::string_view> operation_id;
    const char* expected;
  };
  // The phase picks the name used: `staging_model` takes the model's, `pulling_image` the image's,
  // and `launching` gives a null activity whatever the label. An absent label or operation id
  // leaves its key out instead of writing null. The expected strings also fix the order of the
  // keys.
  const Case cases[] = {
      {"staging_model", "linking from referenced cache", "op1",
       R"({"nodeId":"n1","operationId":"op1","activity":{"kind":"model","name":"org/name",)"
       R"("detail":"linking from referenced cache"}})"},
      {"staging_model", std::nullopt, std::nullopt,
       R"({"nodeId":"n1","activity":{"kind":"model","name":"org/name"}})"},
      {"pulling_image", "pulling from registry", std::nullopt,
       R"({"nodeId":"n1","activity":{"kind":"image","name":"reg/engine:1",)"
       R"("detail":"pulling from registry"}})"},
      {"launching", "ignored", "op2", R"({"nodeId":"n1","operationId":"op2","activity":null})"},
      {"launching", std::nullopt, std::nullopt, R"({"nodeId":"n1","activity":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    emit_stage_activity(*context_, c.phase, c.label, "org/name", "reg/engine:1", c.operation_id);
    EXPECT_EQ(json::dump_compact(next_event()), c.expected);
  }
  emit_activity_cleared(*context_);
  EXPECT_EQ(json::dump_compact(next_event()), R"({"nodeId":"n1","activity":null})");
}

TEST_F(StageActivity, ModelsWithoutAManifestArePassedOnlyWhenPublic) {
  auto refused = verify(std::nullopt, "op1", nullptr, false, "vlmr/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WeightsErrorKind::kInvalidManifest);
  EXPECT_EQ(refused.error().text,
            "Private model \"vlmr/x\" is missing its controller manifest; refusing to use "
            "unverified private weights");

  // Nothing to read: the repository directory does not even exist.
  ASSERT_FALSE(fs::exists(repo_));
  EXPECT_TRUE(verify(std::nullopt, "op1", nullptr, false, "org/name"));
  // The owner must be exactly `vlmr`: a name that merely begins with those letters counts as
  // public.
  EXPECT_TRUE(verify(std::nullopt, std::nullopt, nullptr, false, "vlmrx/public"));
  EXPECT_TRUE(next_event().is_null());
}

TEST_F(StageActivity, FilesAreReadFromTheMainSnapshotElseFromTheRepositoryItself) {
  const auto manifest = manifest_of({entry("config.json", "{}"), entry("w/a.bin", "weights")});
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    std::optional<std::string> failure;
  };
  // An existing snapshot directory decides alone: a good one hides the stale copy beside it, and
  // an empty one fails although the files lie in the repository. Only without refs/main, or when
  // the snapshot it names is absent, are the repository's own files read. "WEIGHTS" has the same
  // length as "weights", so that case can fail only on the digest.
  const Case cases[] = {
      {"no refs/main, files directly under the repository",
       [&] {
         put(repo_, "config.json", "{}");
         put(repo_, "w/a.bin", "weights");
       },
       std::nullopt},
      {"no refs/main, a changed file directly under the repository",
       [&] {
         put(repo_, "config.json", "{}");
         put(repo_, "w/a.bin", "WEIGHTS");
       },
       "file \"w/a.bin\" content does not match its sha256"},
      {"refs/main names the snapshot that holds the files",
       [&] {
         set_main(kRevision);
         put(snapshot_, "config.json", "{}");
         put(snapshot_, "w/a.bin", "weights");
         put(repo_, "w/a.bin", "stale copy beside the snapshots");
       },
       std::nullopt},
      {"refs/main names a snapshot, the files lie only beside it",
       [&] {
         set_main(kRevision);
         fs::create_directories(snapshot_);
         put(repo_, "config.json", "{}");
         put(repo_, "w/a.bin", "weights");
       },
       "missing file \"config.json\""},
      {"refs/main names a snapshot that is not there",
       [&] {
         set_main(kRevision);
         put(repo_, "config.json", "{}");
         put(repo_, "w/a.bin", "weights");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the refs, snapshots and files of the previous case, which could otherwise decide
    // this one.
    fs::remove_all(dir_.path() / "hub");
    c.lay_out();
    auto outcome = verify(manifest);
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text, *c.failure);
      // The marker stands for a passed check, so a failed one must not leave it behind.
      EXPECT_FALSE(fs::exists(cache::verification_marker_path(repo_)));
    } else {
      EXPECT_TRUE(outcome) << outcome.error().text;
      EXPECT_TRUE(fs::exists(cache::verification_marker_path(repo_)));
    }
  }
}

TEST_F(StageActivity, VerifyingWeightsGoesToTheOperationOrOutAsAStageActivity) {
  put(repo_, "config.json", "{}");
  const auto manifest = manifest_of({entry("config.json", "{}")});

  ASSERT_TRUE(verify(manifest, "op7"));
  EXPECT_EQ(json::dump_compact(next_event()),
            R"({"nodeId":"n1","operationId":"op7","activity":{"kind":"model","name":"org/name",)"
            R"("detail":"verifying weights"}})");
  // An empty queue shows that one check sends exactly one report.
  EXPECT_TRUE(next_event().is_null());

  // The same files have just passed, yet this call, made with `force` true, reports again, now
  // without an operation id.
  ASSERT_TRUE(verify(manifest));
  EXPECT_EQ(json::dump_compact(next_event()),
            R"({"nodeId":"n1","activity":{"kind":"model","name":"org/name",)"
            R"("detail":"verifying weights"}})");
  EXPECT_TRUE(next_event().is_null());
}

TEST_F(StageActivity, TheOperationsTransferStateAdmitsAndCancelsTheCheck) {
  put(repo_, "config.json", "{}");
  const auto manifest = manifest_of({entry("config.json", "{}"), entry("absent.bin", "x")});

  // Admitted (the missing file shows the check ran) and counted out once it ended.
  auto state = std::make_shared<cache::TransferCancelState>();
  auto ran = verify(manifest, "op1", state);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text, "missing file \"absent.bin\"");
  EXPECT_TRUE(counted_out(*state));

  // A cancelled operation refuses the check before any file is looked at.
  state->cancel();
  // With the same manifest a check that ran would report the missing file again, so the
  // cancellation error shows that it was refused earlier.
  auto refused = verify(manifest, "op1", state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WeightsErrorKind::kCancelled);
  EXPECT_EQ(refused.error().text, "Model transfer cancelled by the operator");
  // A refused check must not leave itself counted, or a later wait for idle would not end.
  EXPECT_EQ(state->in_flight(), 0u);
}

TEST_F(StageActivity, CancellingTheOperationStopsARunningHash) {
  // A sparse gigabyte takes long enough to hash that the cancellation lands in the middle; the
  // digest is wrong, so a hash that ran to its end would fail with a mismatch instead.
  constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  fs::create_directories(repo_);
  {
    const int fd = ::open((repo_ / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data; the hole reads back as zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  // The size matches the file, so a size comparison cannot end the check before hashing starts.
  const auto manifest = manifest_of({cache::ManifestFile{"big.bin", std::string(64, 'a'), kSize}});
  auto state = std::make_shared<cache::TransferCancelState>();
  std::atomic<bool> counted_in{false};
  // Waits until the check is counted in before cancelling; a cancellation before that would be
  // refused at admission and never reach the hash.
  std::thread operator_thread([&] {
    while (state->in_flight() == 0 && !counted_in.load()) std::this_thread::yield();
    counted_in = true;
    state->cancel();
  });
  auto outcome = verify(manifest, "op1", state);
  // Frees the thread if the check ended before it saw a count, since the join below would
  // otherwise wait forever.
  counted_in = true;
  // Joined before the first ASSERT, because returning from the test with a joinable thread would
  // terminate the program.
  operator_thread.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, WeightsErrorKind::kCancelled);
  // The cancelled job may still be letting go of its count, so this waits instead of reading it at
  // once.
  EXPECT_TRUE(counted_out(*state));
}

}  // namespace
}  // namespace velmora::staging
