/*
 * Runs the whole-repository NFS fetch against a served origin tree and checks the model directory,
 * the staging directory, the progress reports and the logs it leaves. A test builds the origin
 * with the origin_* helpers, may plant a staging directory with stage(), and calls fetch(), which
 * blocks until the result is in. The progress callback records each report under a mutex, and
 * reports() and bytes() sum them up afterwards. Loops over cases call forget() first, so that no
 * case sees another's local files or progress. A canary folder beside the staging directory shows
 * whether a fetch wrote outside it.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "modules/cache/copy.hpp"
#include "modules/cache/origin/nfs/repo.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/rpc_relay.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"

namespace velmora::cache::nfs_test {
namespace {

using testing::RpcRelay;

constexpr std::uint64_t kRepoFetchMiB = 1048576;
// 40 hexadecimal digits, a length the tests count on: refs/main holds exactly this text, so it
// adds 40 bytes to the resume point or to the received bytes.
const std::string kRepoFetchRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kInterrupted =
    "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir";
constexpr std::string_view kFailedAfterThree =
    "nfs origin: whole-repo fetch failed after 3 attempts: ";

// Every entry below `root` by relative path: a directory, a link with its target, or a file with
// its size and digest.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    // Asked before is_directory(), which follows links: a link to a directory would come out as
    // "dir", and a dangling one would be read as a file. The iterator does not descend into linked
    // directories, so their contents aren't listed twice.
    if (entry.is_symlink()) {
      out[relative] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[relative] = "dir";
    } else {
      const std::string bytes = testing::read_text(entry.path());
      out[relative] = fmt::format("file {} {}", bytes.size(), util::sha256_hex(bytes));
    }
  }
  return out;
}

class RepoFetch : public OriginTest {
 public:
  void SetUp() override {
    OriginTest::SetUp();
    hub_ = local_.path() / "hub";
    model_dir_ = hub_ / "models--org--name";
    // Beside model_dir_, under the name the fetch itself uses; a link in here to "../canary"
    // therefore leads to the folder below.
    staging_ = hub_ / "models--org--name.staging-tmp";
    fs::create_directories(hub_ / "canary");
    testing::write_text(hub_ / "canary" / "victim", "untouched");
  }

  fs::path origin_repo() const { return dir_ / "hub" / "models--org--name"; }
  void origin_file(const std::string& relative, const std::string& bytes) const {
    file(fs::path("hub") / "models--org--name" / relative, bytes);
  }
  void origin_link(const std::string& relative, const std::string& target) const {
    link(fs::path("hub") / "models--org--name" / relative, target);
  }
  // refs/main, the blob "aaa" and the snapshot's link to it.
  void origin_hub_repo(const std::string& blob) const {
    origin_file("refs/main", kRepoFetchRevision);
    origin_file("blobs/aaa", blob);
    origin_link("snapshots/" + kRepoFetchRevision + "/model.bin", "../../blobs/aaa");
  }
  // A staging directory left by an earlier fetch: its identity (none when absent) and part files.
  void stage(std::optional<std::string> identity,
             const std::map<std::string, std::string>& parts) const {
    fs::create_directories(staging_);
    // Written with a newline that the fetch does not write itself; the tests that continue part
    // files show that both forms are taken as the same revision.
    if (identity) testing::write_text(staging_ / ".vlmr-staging-revision", *identity + "\n");
    for (const auto& [relative, bytes] : parts) {
      fs::create_directories((staging_ / relative).parent_path());
      testing::write_text(staging_ / relative, bytes);
    }
  }

  // Builds a request with the settings of the fixture's server and runs it to its end. `nfs_port`
  // sends the NFS traffic through a relay; `adjust` comes last and so can override anything set
  // before it.
  std::expected<void, std::string> fetch(std::optional<std::uint16_t> nfs_port = {},
                                         const std::function<void(NfsRepoFetch&)>& adjust = {}) {
    NfsRepoFetch request;
    request.settings = peer().settings(name_);
    if (nfs_port) request.settings.nfs_port = nfs_port;
    request.repo_id = "org/name";
    request.model_dir = model_dir_;
    request.cancel = cancel_;
    request.progress = [this](CopyProgress kind, std::uint64_t bytes) {
      std::lock_guard lock(mu_);
      progress_.emplace_back(kind, bytes);
      // Runs with mu_ held, which is not recursive: an on_progress_ that called reports(), bytes()
      // or forget_progress() would deadlock.
      if (on_progress_) on_progress_(kind, bytes);
    };
    request.retry_pause = std::chrono::milliseconds(10);
    if (adjust) adjust(request);
    return runtime_.block_on(fetch_nfs_repo(std::move(request)));
  }

  // Counts the reports themselves, whatever their size; a resume point of 0 bytes is still one
  // report, which bytes() could not tell from none.
  std::size_t reports(CopyProgress kind) const {
    std::lock_guard lock(mu_);
    return std::ranges::count(progress_, kind, &std::pair<CopyProgress, std::uint64_t>::first);
  }
  std::uint64_t bytes(CopyProgress kind) const {
    std::lock_guard lock(mu_);
    std::uint64_t total = 0;
    for (const auto& [k, n] : progress_) total += k == kind ? n : 0;
    return total;
  }
  void forget_progress() {
    std::lock_guard lock(mu_);
    progress_.clear();
  }
  // Leaves cancel_ and the canary as they are. Neither directory needs to exist: remove_all()
  // takes a missing path as done, and removes a link without following it.
  void forget() {
    forget_progress();
    fs::remove_all(model_dir_);
    fs::remove_all(staging_);
  }

  // The canary folder beside the staging directory holds its one file, unchanged.
  void expect_canary_untouched() const {
    EXPECT_EQ(tree_of(hub_ / "canary"), tree_of_canary());
    EXPECT_EQ(testing::read_text(hub_ / "canary" / "victim"), "untouched");
  }
  static std::map<std::string, std::string> tree_of_canary() {
    return {{"victim", fmt::format("file 9 {}", util::sha256_hex("untouched"))}};
  }

  testing::TempDir local_;
  fs::path hub_;
  fs::path model_dir_;
  fs::path staging_;
  // Shared with the request of a fetch. A test that cancelled one puts a new object here before
  // the next fetch, which would otherwise start out cancelled.
  std::shared_ptr<TransferCancelState> cancel_ = std::make_shared<TransferCancelState>();
  std::function<void(CopyProgress, std::uint64_t)> on_progress_;
  mutable std::mutex mu_;
  std::vector<std::pair<CopyProgress, std::uint64_t>> progress_;
};

TEST_F(RepoFetch, TheOriginTreeReplacesTheModelDirWithItsLinksAndBytes) {
  const std::string config = R"({"model_type": "x"})";
  origin_hub_repo(pattern(3 * kRepoFetchMiB + 7));
  origin_file("blobs/bbb", config);
  origin_file("blobs/empty", "");
  origin_file("snapshots/" + kRepoFetchRevision + "/sub/notes.txt", "notes");
  origin_link("snapshots/" + kRepoFetchRevision + "/config.json", "../../blobs/bbb");
  origin_link("snapshots/" + kRepoFetchRevision + "/sub/empty", "../../../blobs/empty");
  origin_link("snapshots/" + kRepoFetchRevision + "/dangling", "../../blobs/gone");
  // Chains that stay inside: a link to a link, and a path through a link to a directory.
  origin_link("snapshots/" + kRepoFetchRevision + "/alias", "model.bin");
  origin_link("snapshots/" + kRepoFetchRevision + "/blobs", "../../blobs");
  // Through the linked `blobs` the path reaches the repository's blobs folder, `..` leads to the
  // repository root, and blobs/aaa goes down again, so the target stays inside.
  origin_link("snapshots/" + kRepoFetchRevision + "/via", "blobs/../blobs/aaa");
  fs::create_directories(model_dir_ / "snapshots");
  testing::write_text(model_dir_ / "stale", "from a broken copy");

  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(tree_of(model_dir_), tree_of(origin_repo()));
  EXPECT_EQ(testing::read_text(model_dir_ / "snapshots" / kRepoFetchRevision / "model.bin"),
            pattern(3 * kRepoFetchMiB + 7));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(reports(CopyProgress::kResumePoint), 1u);
  EXPECT_EQ(bytes(CopyProgress::kResumePoint), 0u);
  // Links bring no file data. With the 19 bytes of config, the 5 of "notes", the 40 of refs/main
  // and an empty blob, the sum is 3145735 + 19 + 5 + 40 = 3145799.
  EXPECT_EQ(bytes(CopyProgress::kReceived),
            3 * kRepoFetchMiB + 7 + config.size() + 5 + kRepoFetchRevision.size());
  EXPECT_EQ(reports(CopyProgress::kReset), 0u);
  EXPECT_EQ(reports(CopyProgress::kTakenBack), 0u);
  expect_canary_untouched();
}

TEST_F(RepoFetch, AFailedReadIsResumedFromThePartFileInTheNextAttempt) {
  const std::string blob = pattern(3 * kRepoFetchMiB);
  origin_hub_repo(blob);
  const NfsFileHandle blob_handle = [&] {
    // Sets origin_, which the lookup uses; this goes straight to the server, before the relay
    // exists.
    open();
    const NfsFileHandle blobs = directory("hub/models--org--name/blobs");
    auto found = runtime_.block_on(nfs_lookup_path(*origin_, blobs, "aaa"));
    return std::get<NfsFound>(found.value()).handle;
  }();

  // The mutex, the map and the flag are declared before the relay and so destroyed after it, since
  // its callback holds them by reference.
  std::mutex mu;
  std::map<std::uint64_t, int> reads_at;
  bool failed = false;
  RpcRelay relay(peer().nfs_port());
  relay.rewrite(NFS3_READ, [&](std::string_view call, std::string reply) {
    testing::XdrReader args(call, testing::rpc_call_args_offset(call));
    if (args.opaque() != blob_handle) return std::optional<std::string>(std::move(reply));
    const std::uint64_t offset = args.u64();
    std::lock_guard lock(mu);
    ++reads_at[offset];
    // The order matters: exchange() runs only for a READ at 1 MiB, so the first such READ finds
    // false, sets the flag and fails, and later ones pass.
    if (offset != kRepoFetchMiB || std::exchange(failed, true)) {
      return std::optional<std::string>(std::move(reply));
    }
    return std::optional<std::string>(testing::rpc_failed_reply(reply, NFS3ERR_IO));
  });

  log::CaptureLogs logs;
  auto fetched = fetch(relay.port());
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(testing::read_text(model_dir_ / "blobs" / "aaa"), blob);

  std::vector<log::Event> warnings;
  for (const log::Event& event : logs.events()) {
    if (event.message == kInterrupted) warnings.push_back(event);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  // The number of the attempt about to begin, not of the one that failed.
  EXPECT_EQ(*warnings[0].field("attempt"), 2);
  EXPECT_EQ(*warnings[0].field("error"), "nfs origin read: NFS3ERR_IO");

  // The next attempt starts at the READ that failed: nothing before it is asked for again, and
  // what was read ahead of it at most once more. No byte was counted twice.
  std::lock_guard lock(mu);
  EXPECT_EQ(reads_at[0], 1);
  EXPECT_EQ(reads_at[kRepoFetchMiB], 2);
  for (const auto& [offset, count] : reads_at) {
    if (offset < kRepoFetchMiB) EXPECT_EQ(count, 1) << offset;
    if (offset > kRepoFetchMiB) EXPECT_LE(count, 2) << offset;
  }
  EXPECT_EQ(bytes(CopyProgress::kReceived), blob.size() + kRepoFetchRevision.size());
  EXPECT_EQ(reports(CopyProgress::kResumePoint), 1u);
}

TEST_F(RepoFetch, AStagingDirOfAnotherRevisionIsRebuilt) {
  const std::string blob = pattern(kRepoFetchMiB + 3);
  origin_hub_repo(blob);
  for (const std::optional<std::string>& identity :
       {std::optional<std::string>(), std::optional<std::string>(std::string(40, 'f'))}) {
    SCOPED_TRACE(identity.value_or("no identity"));
    forget();
    // The 1000 bytes are a correct beginning of the blob and could be continued, so receiving the
    // full size shows that the staging directory is thrown away for its identity alone.
    stage(identity, {{"blobs/aaa", blob.substr(0, 1000)}, {"blobs/leftover", "x"}});

    auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(tree_of(model_dir_), tree_of(origin_repo()));
    EXPECT_EQ(reports(CopyProgress::kReset), 1u);
    EXPECT_EQ(bytes(CopyProgress::kResumePoint), 0u);
    EXPECT_EQ(bytes(CopyProgress::kReceived), blob.size() + kRepoFetchRevision.size());
  }
}

TEST_F(RepoFetch, PartFilesOfTheSameRevisionAreContinuedKeptOrTakenBack) {
  const std::string blob = pattern(2 * kRepoFetchMiB);
  origin_hub_repo(blob);
  struct Case {
    std::string name;
    std::string part;
    // For the blob alone; the checks add the 40 bytes of refs/main, which is staged complete and
    // so counts as resumed and not as received.
    std::uint64_t resume_point;
    std::uint64_t taken_back;
    std::uint64_t received;
    // What the repository holds afterwards: a part of the full size is trusted as it is.
    std::string result;
  };
  const std::string same_size_other_bytes(blob.size(), 'z');
  // The blob has 2097152 bytes, so a part of 1 MiB + 5 leaves 1048571 to receive. A part one byte
  // too long is reported at the blob's size, not its own, then taken back by that amount, and the
  // blob is received anew.
  const std::vector<Case> cases = {
      {"continued", blob.substr(0, kRepoFetchMiB + 5), kRepoFetchMiB + 5, 0, kRepoFetchMiB - 5,
       blob},
      {"complete", same_size_other_bytes, blob.size(), 0, 0, same_size_other_bytes},
      {"one byte longer", blob + "!", blob.size(), blob.size(), blob.size(), blob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    stage(kRepoFetchRevision, {{"blobs/aaa", c.part}, {"refs/main", kRepoFetchRevision}});

    auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(testing::read_text(model_dir_ / "blobs" / "aaa"), c.result);
    EXPECT_EQ(reports(CopyProgress::kResumePoint), 1u);
    EXPECT_EQ(bytes(CopyProgress::kResumePoint), c.resume_point + kRepoFetchRevision.size());
    EXPECT_EQ(bytes(CopyProgress::kTakenBack), c.taken_back);
    EXPECT_EQ(bytes(CopyProgress::kReceived), c.received);
    EXPECT_EQ(reports(CopyProgress::kReset), 0u);
  }
}

TEST_F(RepoFetch, EightMebibytesLeftAreStripedOneByteLessIsReadInOneStream) {
  const std::string blob = pattern(8 * kRepoFetchMiB + 100);
  origin_hub_repo(blob);
  struct Case {
    std::uint64_t part;
    bool striped;
  };
  // The blob has 8388608 + 100 bytes. A part of 101 leaves 8388607, one below 8 MiB, and a part of
  // 100 leaves exactly 8388608, which is enough for stripes.
  for (const Case& c : {Case{101, false}, Case{100, true}}) {
    SCOPED_TRACE(blob.size() - c.part);
    forget();
    stage(kRepoFetchRevision, {{"blobs/aaa", blob.substr(0, c.part)}});
    // Only the striped reader measures windows; with a window of 1 ns it measures after every
    // chunk it writes.
    auto windows = std::make_shared<std::atomic<int>>(0);
    auto fetched = fetch({}, [windows](NfsRepoFetch& request) {
      request.stripe.window = std::chrono::nanoseconds(1);
      request.stripe.measure = [windows](std::uint64_t, std::chrono::nanoseconds) {
        ++*windows;
        return 0.0;
      };
    });
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*windows > 0, c.striped) << *windows;
    EXPECT_EQ(testing::read_text(model_dir_ / "blobs" / "aaa"), blob);
    EXPECT_EQ(bytes(CopyProgress::kReceived), blob.size() - c.part + kRepoFetchRevision.size());
  }
}

// Every attempt fails the same way; nothing is written, least of all outside the staging dir.
TEST_F(RepoFetch, AnOriginThatFailsEveryAttemptFailsTheFetch) {
  struct Case {
    std::string name;
    std::function<void(RepoFetch&)> origin;
    std::string error;
  };
  std::string too_deep = "blobs";
  // `blobs` is level 1 and the loop adds d2 to d17, so the deepest directory is at level 17.
  for (int level = 2; level <= 17; ++level) too_deep += fmt::format("/d{}", level);
  const std::string snapshot = "snapshots/" + kRepoFetchRevision;
  const std::vector<Case> cases = {
      {"no hub", [](RepoFetch&) {}, "nfs origin: hub dir not found"},
      {"no repository",
       [](RepoFetch& t) { t.file("hub/models--org--other/refs/main", kRepoFetchRevision); },
       "nfs origin: repo models--org--name not found"},
      {"no revision", [](RepoFetch& t) { t.origin_file("refs/main", "not a revision"); },
       "nfs origin: repo models--org--name has no valid revision"},
      {"seventeen levels",
       [&](RepoFetch& t) {
         t.origin_hub_repo("1");
         fs::create_directories(t.origin_repo() / too_deep);
       },
       "nfs origin: repo tree too deep"},
      {"absolute link",
       [&](RepoFetch& t) {
         t.origin_hub_repo("1");
         t.origin_link(snapshot + "/etc", "/etc");
       },
       "nfs origin: absolute symlink target refused"},
      {"climbing link",
       [&](RepoFetch& t) {
         t.origin_hub_repo("1");
         t.origin_link(snapshot + "/up", "../../../canary");
       },
       "nfs origin: symlink escapes the repository"},
      // Each link stays inside on its own; followed through the first, the second climbs out.
      {"chained links",
       [&](RepoFetch& t) {
         t.origin_hub_repo("1");
         t.origin_link(snapshot + "/parent", "..");
         // Read as text, parent/../../canary ends in snapshots/canary, which is inside. Followed,
         // parent is snapshots, the first step up is the repository root and the second the hub
         // folder, so the target has to be resolved link by link.
         t.origin_link("top", snapshot + "/parent/../../canary");
       },
       "nfs origin: symlink escapes the repository"},
      {"looping links",
       [&](RepoFetch& t) {
         t.origin_hub_repo("1");
         t.origin_link("a", "b");
         t.origin_link("b", "a");
       },
       "nfs origin: symlink chain too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    fs::remove_all(dir_ / "hub");
    c.origin(*this);

    log::CaptureLogs logs;
    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), std::string(kFailedAfterThree) + c.error);
    std::vector<int> attempts;
    for (const log::Event& event : logs.events()) {
      if (event.message != kInterrupted) continue;
      attempts.push_back(event.field("attempt")->get<int>());
      EXPECT_EQ(*event.field("error"), c.error);
    }
    // One warning before the second attempt and one before the third; the third failure is
    // returned and not logged as an interruption. The parentheses keep the macro from splitting
    // its arguments at the comma.
    EXPECT_EQ(attempts, (std::vector<int>{2, 3}));
    EXPECT_FALSE(fs::exists(model_dir_));
    EXPECT_FALSE(fs::exists(staging_));
    expect_canary_untouched();
  }
}

TEST_F(RepoFetch, ANameHoldingASlashIsRefusedBeforeAnythingIsWritten) {
  origin_hub_repo("1");
  // Rewritten in the listing to a name of the same length that climbs to the canary.
  origin_file("innocent-name.x", "overwritten");
  RpcRelay relay(peer().nfs_port());
  relay.rewrite(NFS3_READDIRPLUS, [](std::string_view, std::string reply) {
    if (auto at = reply.find("innocent-name.x"); at != std::string::npos) {
      // Both names are 15 bytes, so the length in the reply stays right and nothing after the name
      // moves. Joined to the staging directory, the new name would land in the local canary
      // folder.
      reply.replace(at, 15, "../canary/pwned");
    }
    return std::optional<std::string>(std::move(reply));
  });

  auto fetched = fetch(relay.port());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(),
            std::string(kFailedAfterThree) +
                R"(nfs origin readdir: server sent an entry name with "/": ../canary/pwned)");
  EXPECT_FALSE(fs::exists(staging_));
  expect_canary_untouched();
}

// Links planted in the staging dir, where a directory and a part file belong, are replaced
// rather than written through.
TEST_F(RepoFetch, LinksInTheStagingDirAreNeverWrittenThrough) {
  const std::string blob = pattern(kRepoFetchMiB);
  origin_hub_repo(blob);
  // Marked with the right revision, so the directory is kept and the fetch meets the links; with
  // another identity it would be rebuilt without them.
  stage(kRepoFetchRevision, {});
  fs::create_symlink("../canary", staging_ / "blobs");
  fs::create_directories(staging_ / "refs");
  fs::create_symlink("../../canary/victim", staging_ / "refs" / "main");

  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(tree_of(model_dir_), tree_of(origin_repo()));
  expect_canary_untouched();
}

TEST_F(RepoFetch, ACancelledOperationEndsTheFetchAndKeepsTheStagingDir) {
  const std::string blob = pattern(3 * kRepoFetchMiB);
  origin_hub_repo(blob);

  cancel_->cancel();
  EXPECT_EQ(fetch(), std::unexpected(std::string("Model transfer cancelled by the operator")));
  EXPECT_FALSE(fs::exists(staging_));

  cancel_ = std::make_shared<TransferCancelState>();
  std::uint64_t first_chunk = 0;
  on_progress_ = [&](CopyProgress kind, std::uint64_t bytes) {
    // Passes over refs/main, whose 40 bytes are not more than 40, and cancels at the first report
    // of blob data. The zero test makes that happen once, so first_chunk keeps this report's size.
    if (kind == CopyProgress::kReceived && bytes > kRepoFetchRevision.size() && first_chunk == 0) {
      first_chunk = bytes;
      cancel_->cancel();
    }
  };
  log::CaptureLogs logs;
  EXPECT_EQ(fetch(), std::unexpected(std::string("Model transfer cancelled by the operator")));
  EXPECT_FALSE(logs.contains(kInterrupted));
  EXPECT_FALSE(fs::exists(model_dir_));
  EXPECT_EQ(testing::read_text(staging_ / ".vlmr-staging-revision"), kRepoFetchRevision);
  // The part holds exactly the bytes reported, with nothing written after the cancel; the next
  // fetch continues from there.
  EXPECT_EQ(fs::file_size(staging_ / "blobs" / "aaa"), first_chunk);
  EXPECT_EQ(cancel_->in_flight(), 0u);

  // The next operation continues the part file.
  cancel_ = std::make_shared<TransferCancelState>();
  on_progress_ = {};
  forget_progress();
  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(testing::read_text(model_dir_ / "blobs" / "aaa"), blob);
  // At least, not exactly: refs/main may already be staged in full, and its 40 bytes then count as
  // resumed too.
  EXPECT_GE(bytes(CopyProgress::kResumePoint), first_chunk);
}

}  // namespace
}  // namespace velmora::cache::nfs_test
