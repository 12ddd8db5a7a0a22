/*
 * Drives prepare_self_update end to end and checks three outcomes: the answer, what is left on
 * disk, and whether the process is told to exit. SuNode supplies a temporary installation with
 * settings whose clock, exit, executable path and gateway switch are replaced by test hooks. The
 * fixture publishes signed builds on nginx and counts the requests made for them. Two roads are
 * followed: with the data gateway off the preparation swaps the executable and asks for an exit,
 * with it on a replacement process is started and a driver watches it. Permit and ledger belong to
 * the node, so successive requests on one SuNode see each other, while a fresh SuNode starts
 * clean.
 */
#include "modules/selfupdate/prepare.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "handover/store.hpp"
#include "node_lock.hpp"
#include "support/bench_signing.hpp"
#include "support/handover_record.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/child.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using MinisignKey = bench::BenchSigningKey;
using testing::NginxPeer;
using testing::ScopedEnv;
using testing::TempDir;

// The running build A, its successor B and a build older than A.
const std::string kSuBuildA = "20260301120000-1111111111111111111111111111111111111111";
// Ids start with fourteen digits, so their text order is also their age order: 20260201… comes
// before 20260301…, which comes before 20260302…. The downgrade case depends on this relation
// between the old build and A.
const std::string kSuBuildB = "20260302120000-2222222222222222222222222222222222222222";
const std::string kSuBuildOld = "20260201120000-3333333333333333333333333333333333333333";
const std::string kSuBytesA = "#!/bin/sh\n# worker build A\n";
// The contents differ from A's, so reading a file back tells which build it holds. The scripts are
// not executed here: hooks start a sleeping child in their place.
const std::string kSuBytesB = "#!/bin/sh\n# worker build B, a little longer\n";
// A fixed clock value lets the marker be compared whole, its timestamp included.
constexpr std::uint64_t kSuNow = 1767225600000;

// The node as a self-update sees it: the installed executable A, the state directory, the marker
// and the node lock held by this process, all in a temporary directory.
class SuNode {
 public:
  // A constructor cannot use ASSERT macros, so a lock that cannot be taken just leaves node_lock
  // empty and each test asserts on it before going on. The marker's directory is not made here;
  // the marker write case relies on that when it puts a plain file at "var".
  SuNode() {
    fs::create_directories(exe.parent_path());
    fs::create_directories(state);
    testing::write_text(exe, kSuBytesA);
    fs::permissions(exe, fs::perms(0755));
    // The running image is a separate file with A's bytes, so replacing the installed executable
    // does not change what the process is seen to run.
    testing::write_text(image, kSuBytesA);
    auto locked = core::open_node_lock(lock);
    if (locked) node_lock.emplace(std::move(*locked));
  }

  // Builds a new settings object on each call, but permit, ledger and exit status are shared
  // pointers: two preparations on one node contend for the same permit and read the same ledger
  // whichever copy they were given. Tests change the returned object before passing it on.
  SelfUpdateSettings settings() const {
    SelfUpdateSettings s;
    s.public_key = MinisignKey::get().public_key();
    s.build_id = kSuBuildA;
    s.state_dir = state;
    s.marker_path = marker;
    s.node_lock_path = lock;
    s.data_gateway_enabled = [] { return false; };
    // The path is copied into the closure instead of capturing this, so the hook stays valid
    // wherever the settings travel.
    s.exe_path = [exe = exe]() -> std::expected<fs::path, std::string> { return exe; };
    s.now_ms = [] { return kSuNow; };
    // Records the status instead of ending the test process. The initial -1 therefore means that
    // no exit was asked for.
    s.exit_process = [exited = exited](int status) { exited->store(status); };
    s.permit = permit;
    s.ledger = ledger;
    s.running_image = image;
    return s;
  }

  // Runs the preparation to its answer on the node's runtime while the test thread blocks.
  // Settings passed in `with` replace the default ones completely; nothing is merged, so callers
  // start from settings() and alter that.
  std::expected<json::OJson, core::ModuleError> prepare(
      SelfUpdateRequest request, std::optional<std::string> release_base = std::nullopt,
      std::optional<SelfUpdateSettings> with = std::nullopt) {
    return rt.block_on(prepare_self_update(std::move(request), std::move(release_base),
                                           with ? std::move(*with) : settings()));
  }

  // Nothing was installed: A in place, no copies beside it, no marker.
  void expect_untouched() const {
    EXPECT_EQ(testing::read_text(exe), kSuBytesA);
    EXPECT_FALSE(fs::exists(backup_binary_path(exe)));
    EXPECT_FALSE(fs::exists(new_binary_path(exe)));
    EXPECT_FALSE(fs::exists(marker));
  }

  // Declared first because the paths below are initialised from it, and therefore destroyed last,
  // after the lock and the runtime that use files inside it.
  TempDir dir;
  fs::path exe = dir / "install" / "gpu-velmora-worker";
  // What this process runs: the build at the install path until an update replaces that file.
  fs::path image = dir / "running-image";
  fs::path state = dir / "state";
  fs::path marker = dir / "var" / "rozozav-update.json";
  fs::path lock = dir / "lock" / "gpu-velmora-worker.lock";
  // Optional so that a case can give the lock up with reset() while the lock file's path stays in
  // the settings.
  std::optional<core::NodeLock> node_lock;
  // Atomic because the exit hook may run on a runtime thread while the test polls the value.
  std::shared_ptr<std::atomic<int>> exited = std::make_shared<std::atomic<int>>(-1);
  // A single permit: one holder brings available() to 0, and a value of 1 after an answer shows
  // that the preparation gave it back.
  std::shared_ptr<util::AsyncSemaphore> permit = std::make_shared<util::AsyncSemaphore>(1);
  std::shared_ptr<SelfUpdateLedger> ledger = std::make_shared<SelfUpdateLedger>();
  // Declared last and so destroyed first, while the directory, the node lock and the shared
  // objects its work uses still exist.
  util::Runtime rt{2, 4};
};

// Writes `bytes` and its signature binding "<artifact>@<build>" to `path` and "<path>.minisig".
void su_put_signed(const fs::path& path, const std::string& bytes, const std::string& build,
                   const std::string& artifact = "gpu-velmora-worker") {
  // The bytes must be on disk before signing, because the signer is given the file's path. For a
  // path ending in "w" the signature lands in "w.minisig" beside it. An existing file is written
  // over.
  fs::create_directories(path.parent_path());
  testing::write_text(path, bytes);
  MinisignKey::get().sign(path, path.string() + ".minisig", artifact + "@" + build);
}

// Shares one nginx between tests and gives each test its own node. Tests that walk a table of
// cases make a further SuNode per case, so that an installed build or ledger entry from one case
// cannot answer the next.
class SelfUpdatePrepare : public ::testing::Test {
 protected:
  // Checks the server, the signing key and the node lock before a test body runs, so a missing
  // prerequisite shows up as such and not as a puzzling refusal by the preparation.
  void SetUp() override {
    nginx_ = &NginxPeer::instance();
    VLMR_REQUIRE_NGINX(*nginx_);
    if (MinisignKey::get().error()) GTEST_FAIL() << *MinisignKey::get().error();
    ASSERT_TRUE(node_.node_lock.has_value()) << "cannot take the test's node lock";
  }

  // A release folder on nginx holding "gpu-velmora-worker" and its signature; its base url.
  std::string publish(const std::string& bytes, const std::string& build,
                      const std::string& artifact = "gpu-velmora-worker") {
    // The counter is raised first, so a test's first release is "su-release-1" and its second
    // "su-release-2". Publishing again leaves earlier folders as they were.
    const std::string name = fmt::format("su-release-{}", ++releases_);
    // `artifact` changes only what the signature claims; the file keeps the name
    // gpu-velmora-worker. This is how a correctly signed file for the wrong program is made.
    su_put_signed(nginx_->dir() / "www" / name / "gpu-velmora-worker", bytes, build, artifact);
    return nginx_->url("/files/" + name);
  }
  // Requests nginx logged for the release folder of `base`.
  std::size_t requests_under(const std::string& base) const {
    // Cuts scheme, host and port off the base url, leaving for instance "/files/su-release-1", the
    // part that is searched for in the log.
    const std::string path = base.substr(base.find("/files/"));
    const std::string log = nginx_->access_log();
    std::size_t count = 0;
    // Counts occurrences of the path, so the executable and its ".minisig" both add to the result.
    // The log belongs to the shared nginx instance, so callers compare two readings instead of
    // relying on a single number.
    for (std::size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) {
      ++count;
    }
    return count;
  }

  NginxPeer* nginx_ = nullptr;
  SuNode node_;
  int releases_ = 0;
};

// Leaves signature and signature_url unset, which makes the preparation look for the signature
// beside the executable.
SelfUpdateRequest su_url_request(const std::string& base, const std::string& version) {
  SelfUpdateRequest request;
  request.url = base + "/gpu-velmora-worker";
  request.version = version;
  return request;
}

// A replacement that only sleeps: all the old generation's side needs of one.
std::expected<util::StartedChild, util::IoError> start_sleeping_replacement() {
  // The child ends by itself after 60 seconds, so one that no test kills does not stay around; the
  // tests that need its death kill it much sooner.
  util::ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"60"};
  return util::start_child(spec);
}

// Follows the restart road, which is the default because settings() reports the gateway as off:
// download, verify, swap, mark, then ask for the exit.
TEST_F(SelfUpdatePrepare, InstallsTheSignedBuildMarksItFreshAndRestartsInPlace) {
  const std::string base = publish(kSuBytesB, kSuBuildB);
  auto answer = node_.prepare(su_url_request(base, kSuBuildB));
  ASSERT_TRUE(answer) << answer.error().to_string();
  // The compact text is compared as a whole, which fixes the order of the keys and rules out extra
  // ones.
  EXPECT_EQ(json::dump_compact(*answer),
            R"({"ok":true,"handover":false,"restart":true,"version":")" + kSuBuildB + R"("})");

  EXPECT_EQ(testing::read_text(node_.exe), kSuBytesB);
  // The published file is not made executable, so the mode 0755 has to come from the installation
  // itself.
  EXPECT_EQ(fs::status(node_.exe).permissions() & fs::perms::all, fs::perms(0755));
  // The backup holds the build that was running, which is what a rollback puts back, while the
  // temporary new copy must be gone once it has become the installed file.
  EXPECT_EQ(testing::read_text(backup_binary_path(node_.exe)), kSuBytesA);
  EXPECT_FALSE(fs::exists(new_binary_path(node_.exe)));
  const std::optional<UpdateMarker> marker = read_update_marker(node_.marker);
  ASSERT_TRUE(marker);
  // Comparing the whole marker also pins the fields that must still be at their initial values for
  // a build that has not been started yet.
  EXPECT_EQ(*marker, (UpdateMarker{"fresh", kSuBuildB, kSuNow, {}, false, std::nullopt}));

  // The process ends with status 0 so that the service manager starts B.
  EXPECT_TRUE(testing::eventually([&] { return node_.exited->load() == 0; }, 10s));
  // The permit went back with the preparation.
  EXPECT_EQ(node_.permit->available(), 1u);
}

// Every place the new build may come from gives the same installation.
TEST_F(SelfUpdatePrepare, TakesTheBuildFromEachSource) {
  // The source function runs on the case's own node just before the preparation, because staged
  // and uploaded files must lie inside that node's temporary directory.
  struct Case {
    std::string name;
    // Sets up the source on `node` and `base` (a release folder of B), returns the request and
    // the release base handed to the preparation.
    std::function<std::pair<SelfUpdateRequest, std::optional<std::string>>(SuNode& node,
                                                                           const std::string& base)>
        source;
  };
  const std::vector<Case> cases = {
      {"url, signature beside it",
       [](SuNode&, const std::string& base) {
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       }},
      {"binaryUrl and signatureUrl",
       [](SuNode&, const std::string& base) {
         // No version is given here, yet the loop still expects B in the answer, so the version
         // has to be taken from the signature.
         SelfUpdateRequest request;
         request.binary_url = base + "/gpu-velmora-worker";
         request.signature_url = base + "/gpu-velmora-worker.minisig";
         return std::pair{request, std::optional<std::string>()};
       }},
      {"url with the signature text",
       [this](SuNode&, const std::string& base) {
         SelfUpdateRequest request = su_url_request(base, kSuBuildB);
         // The 7 is the length of "/files/": a base ending in "/files/su-release-3" gives
         // "su-release-3", the folder's name below nginx's "www" directory.
         const std::string folder = base.substr(base.find("/files/") + 7);
         request.signature =
             testing::read_text(nginx_->dir() / "www" / folder / "gpu-velmora-worker.minisig");
         // Points at a file that does not exist, so the case succeeds only if the signature text
         // in the request wins over the signature url.
         request.signature_url = base + "/nothing-here";
         return std::pair{request, std::optional<std::string>()};
       }},
      {"staged in the state directory",
       [](SuNode& node, const std::string&) {
         // The request names no file: the build is found by its fixed name in the state directory,
         // with the signature at the same name plus ".minisig".
         su_put_signed(node.state / "gpu-velmora-worker.incoming", kSuBytesB, kSuBuildB);
         SelfUpdateRequest request;
         request.version = kSuBuildB;
         // A staged build is used without asking the release files.
         return std::pair{request, std::optional<std::string>("http://127.0.0.1:1/none")};
       }},
      {"files the request names",
       [](SuNode& node, const std::string&) {
         // These files lie outside the state directory, so they can be found only through the two
         // paths in the request.
         su_put_signed(node.dir / "upload" / "w", kSuBytesB, kSuBuildB);
         SelfUpdateRequest request;
         request.binary = (node.dir / "upload" / "w").string();
         request.signature_path = (node.dir / "upload" / "w.minisig").string();
         return std::pair{request, std::optional<std::string>()};
       }},
      {"the controller's release files",
       [](SuNode&, const std::string& base) {
         SelfUpdateRequest request;
         // With just a version in the request and nothing staged, the executable and its signature
         // are fetched from the release base directly, without a folder per version.
         request.version = kSuBuildB;
         return std::pair{request, std::optional<std::string>(base)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case: on a shared one the first case would already have installed B, and
    // the ledger could answer the later requests without their source being read.
    SuNode node;
    ASSERT_TRUE(node.node_lock);
    auto [request, release_base] = c.source(node, publish(kSuBytesB, kSuBuildB));
    auto answer = node.prepare(std::move(request), std::move(release_base));
    ASSERT_TRUE(answer) << answer.error().to_string();
    // The same four checks for each source: the answer names B, B is installed, A is the backup,
    // and the restart is asked for with status 0.
    EXPECT_EQ((*answer)["version"], kSuBuildB);
    EXPECT_EQ(testing::read_text(node.exe), kSuBytesB);
    EXPECT_EQ(testing::read_text(backup_binary_path(node.exe)), kSuBytesA);
    EXPECT_TRUE(testing::eventually([&] { return node.exited->load() == 0; }, 10s));
  }
}

// Each case spoils one precondition and expects its exact message, an untouched installation and a
// returned permit. The cases run in order and share `base`, so moving or removing one can change
// which release a later one uses.
TEST_F(SelfUpdatePrepare, RefusesWithoutTouchingTheInstallation) {
  struct Case {
    std::string name;
    // Prepares the refusal on `node`; returns the request and the release base.
    std::function<std::pair<SelfUpdateRequest, std::optional<std::string>>(
        SuNode& node, SelfUpdateSettings& settings)>
        setup;
    std::string error;
    // Set for refusals that must come before any download; the loop then compares the request
    // count from before and after the preparation.
    bool release_untouched = false;  // nothing of the release was requested
  };
  // Captured by reference, so a case may publish another release and have the loop count requests
  // for that one.
  std::string base;
  // Lives outside the setup function because the permit must still be held when the preparation
  // runs, after setup has returned.
  std::optional<util::AsyncSemaphore::Permit> busy;
  // The environment a case sets, restored after it.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  const std::vector<Case> cases = {
      {"another preparation running",
       [&](SuNode& node, SelfUpdateSettings&) {
         busy = node.permit->try_acquire();
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "a worker self-update is already being prepared", true},
      {"no signing key",
       [&](SuNode&, SelfUpdateSettings& settings) {
         settings.public_key.reset();
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "capability unavailable: self-update is not configured (no signing key embedded)", true},
      {"a live hand-over record",
       [&](SuNode& node, SelfUpdateSettings&) {
         // EXPECT is used here because an ASSERT can only return from a function whose result is
         // void, and this lambda returns a pair.
         EXPECT_TRUE(write_handover_record(handover_record_path(node.state),
                                           testing::own_handover_record()));
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "a worker self-update handover is already active", true},
      {"node lock not held",
       [&](SuNode& node, SelfUpdateSettings&) {
         // Drops the lock but leaves its path in the settings, so the preparation has to notice
         // that this process no longer owns it.
         node.node_lock.reset();
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "self-update is refused until this worker owns the kernel singleton lock", true},
      {"data gateway on under systemd without a notification socket",
       [&](SuNode&, SelfUpdateSettings& settings) {
         // The gateway must be on for this refusal. INVOCATION_ID makes the process look like a
         // systemd unit, and the empty optional removes NOTIFY_SOCKET from the environment.
         settings.data_gateway_enabled = [] { return true; };
         env.push_back(
             std::make_unique<ScopedEnv>("INVOCATION_ID", "0123456789abcdef0123456789abcdef"));
         env.push_back(std::make_unique<ScopedEnv>("NOTIFY_SOCKET", std::nullopt));
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all", true},
      {"older build",
       [&](SuNode&, SelfUpdateSettings&) {
         // The request asks for exactly the build that was signed, so neither the signature nor
         // the version comparison can refuse it and only the build's age is left.
         base = publish(kSuBytesB, kSuBuildOld);
         return std::pair{su_url_request(base, kSuBuildOld), std::optional<std::string>()};
       },
       fmt::format("downgrade refused: signed gpu-velmora-worker build {} is older than {}",
                   kSuBuildOld, kSuBuildA)},
      {"signed for the benchmark harness",
       [&](SuNode&, SelfUpdateSettings&) {
         // A valid signature by the right key, but for another artifact: a good key alone does not
         // let a file be installed as the worker.
         base = publish(kSuBytesB, kSuBuildB, "gpu-velmora-bench");
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "signature is for gpu-velmora-bench, not gpu-velmora-worker"},
      {"requested the dirty twin of the signed build",
       [&](SuNode&, SelfUpdateSettings&) {
         base = publish(kSuBytesB, kSuBuildB);
         // The signed and requested ids differ only by the suffix "-dirty", so a comparison of
         // prefixes or of the digits alone would wrongly accept the build.
         return std::pair{su_url_request(base, kSuBuildB + "-dirty"), std::optional<std::string>()};
       },
       fmt::format("signed worker build {} is not the requested {}-dirty", kSuBuildB, kSuBuildB)},
      {"bytes that are not the signed ones",
       [&](SuNode&, SelfUpdateSettings&) {
         // Rewrites the release published by the case before this one, which is signed for the
         // right artifact and build. Its signature is left as it was, so the changed bytes are the
         // one thing wrong.
         const std::string folder = base.substr(base.find("/files/") + 7);
         testing::write_text(nginx_->dir() / "www" / folder / "gpu-velmora-worker",
                             kSuBytesB + "tampered");
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "signature verification failed"},
      {"no source at all",
       [&](SuNode&, SelfUpdateSettings&) {
         SelfUpdateRequest request;
         request.version = kSuBuildB;
         return std::pair{request, std::optional<std::string>()};
       },
       "no update source: no url/staged binary and no controller release endpoint"},
      {"only the staged binary, no signature",
       [&](SuNode& node, SelfUpdateSettings&) {
         // Without a ".minisig" beside it the staged file does not count as a source. As no
         // release base is given either, the answer is the same as with nothing staged.
         testing::write_text(node.state / "gpu-velmora-worker.incoming", kSuBytesB);
         SelfUpdateRequest request;
         request.version = kSuBuildB;
         return std::pair{request, std::optional<std::string>()};
       },
       "no update source: no url/staged binary and no controller release endpoint"},
      {"executable cannot be located",
       [&](SuNode&, SelfUpdateSettings& settings) {
         // Publishes anew because the current release was altered by an earlier case; here nothing
         // but the executable's path may cause the refusal.
         base = publish(kSuBytesB, kSuBuildB);
         settings.exe_path = []() -> std::expected<fs::path, std::string> {
           return std::unexpected("readlink /proc/self/exe: gone");
         };
         return std::pair{su_url_request(base, kSuBuildB), std::optional<std::string>()};
       },
       "cannot locate exe: readlink /proc/self/exe: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // True on the first pass only. The first cases use this release until one of them publishes
    // its own.
    if (base.empty()) base = publish(kSuBytesB, kSuBuildB);
    SuNode node;
    ASSERT_TRUE(node.node_lock);
    SelfUpdateSettings settings = node.settings();
    auto [request, release_base] = c.setup(node, settings);
    // Read after the setup, which may have switched `base` to another release, and right before
    // the preparation, so the difference covers that one call.
    const std::size_t requests_before = requests_under(base);
    auto answer = node.prepare(std::move(request), std::move(release_base), std::move(settings));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), c.error);
    node.expect_untouched();
    if (c.release_untouched) EXPECT_EQ(requests_under(base), requests_before);
    // The held permit has to go back before the check below: in the first case available() is 0
    // until this line and 1 after it. Clearing `env` likewise keeps one case's environment out of
    // the next.
    busy.reset();
    env.clear();
    EXPECT_EQ(node.permit->available(), 1u);
  }
}

// Covers sources that are present but unusable, or missing from the server. The signature's size
// limit is tried on each way it can arrive: as a file, as text in the request and as a download.
TEST_F(SelfUpdatePrepare, RefusesBadSourcesAsTheRequestsFault) {
  const std::string base = publish(kSuBytesB, kSuBuildB);
  const std::string folder = base.substr(base.find("/files/") + 7);
  // One byte more than the cap of 8192, the smallest size that must be refused.
  testing::write_text(nginx_->dir() / "www" / folder / "big.minisig", std::string(8193, 'x'));
  // The bytes 'c', 'a', 'f' at offsets 0 to 2 are valid, and the lone 0xe9 at offset 3 opens a
  // multi-byte sequence that never continues. Hence the "at byte 3" in the expected message.
  testing::write_text(nginx_->dir() / "www" / folder / "latin1.minisig", "caf\xe9");
  struct Case {
    std::string name;
    std::function<SelfUpdateRequest(SuNode& node)> request;
    // May hold the placeholder {dir}, because the node and its temporary directory do not exist
    // yet when the table is built. The messages that use it are plain strings, since fmt::format
    // would read the braces as an argument.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"binary is a directory",
       [](SuNode& node) {
         // Writing "up/w" creates the directory "up" as well, and that directory is what the
         // request then names as the binary.
         su_put_signed(node.dir / "up" / "w", kSuBytesB, kSuBuildB);
         SelfUpdateRequest request;
         request.binary = (node.dir / "up").string();
         request.signature_path = (node.dir / "up" / "w.minisig").string();
         return request;
       },
       "bad payload: cannot read new binary {dir}/up: Is a directory (os error 21)"},
      {"signaturePath is a directory",
       [](SuNode& node) {
         su_put_signed(node.dir / "up" / "w", kSuBytesB, kSuBuildB);
         SelfUpdateRequest request;
         // The binary is good here, so the failure can only come from reading the signature path.
         request.binary = (node.dir / "up" / "w").string();
         request.signature_path = (node.dir / "up").string();
         return request;
       },
       "bad payload: cannot read signature {dir}/up: Is a directory (os error 21)"},
      {"signaturePath over the cap",
       [](SuNode& node) {
         su_put_signed(node.dir / "up" / "w", kSuBytesB, kSuBuildB);
         testing::write_text(node.dir / "up" / "big.minisig", std::string(8193, 'x'));
         SelfUpdateRequest request;
         request.binary = (node.dir / "up" / "w").string();
         request.signature_path = (node.dir / "up" / "big.minisig").string();
         return request;
       },
       "bad payload: cannot read signature {dir}/up/big.minisig: larger than the 8192-byte cap"},
      {"signature text over the cap",
       [&](SuNode&) {
         SelfUpdateRequest request = su_url_request(base, kSuBuildB);
         request.signature = std::string(8193, 'x');
         return request;
       },
       "bad payload: signature is 8193 bytes, more than the 8192-byte cap"},
      {"downloaded signature over the cap",
       [&](SuNode&) {
         SelfUpdateRequest request = su_url_request(base, kSuBuildB);
         // The message speaks of an announced size: the limit is applied to the length the server
         // declares, not only to bytes already received.
         request.signature_url = base + "/big.minisig";
         return request;
       },
       fmt::format("download {}/big.minisig: body announces 8193 bytes, cap is 8192", base)},
      {"downloaded signature not UTF-8",
       [&](SuNode&) {
         SelfUpdateRequest request = su_url_request(base, kSuBuildB);
         request.signature_url = base + "/latin1.minisig";
         return request;
       },
       "signature not UTF-8: invalid utf-8 sequence at byte 3"},
      {"executable missing on the server",
       [&](SuNode&) { return su_url_request(base + "/missing", kSuBuildB); },
       fmt::format("download {}/missing/gpu-velmora-worker: HTTP 404", base)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuNode node;
    ASSERT_TRUE(node.node_lock);
    auto answer = node.prepare(c.request(node));
    ASSERT_FALSE(answer);
    std::string expected = c.error;
    if (const std::size_t at = expected.find("{dir}"); at != std::string::npos) {
      // Replaces the five characters of "{dir}" once; no message in the table holds the
      // placeholder twice.
      expected.replace(at, 5, node.dir.path().string());
    }
    EXPECT_EQ(answer.error().to_string(), expected);
    node.expect_untouched();
  }
  // A signature of exactly the cap is read (and then fails only as a signature).
  SuNode node;
  ASSERT_TRUE(node.node_lock);
  SelfUpdateRequest request = su_url_request(base, kSuBuildB);
  // Together with the 8193-byte cases this pins both sides of the limit: 8192 bytes pass the size
  // check and reach the signature parser, which rejects the content.
  request.signature = std::string(8192, 'x');
  auto answer = node.prepare(std::move(request));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().to_string().starts_with("invalid signature format: "))
      << answer.error().to_string();
}

// Makes two late steps fail, when B may already stand at the install path. Besides the error, the
// test asks that A is back and that neither the backup nor the new copy remains.
TEST_F(SelfUpdatePrepare, AFailureAfterTheSwapPutsTheOldExecutableBack) {
  const std::string base = publish(kSuBytesB, kSuBuildB);
  {
    SCOPED_TRACE("directory flush");
    SuNode node;
    ASSERT_TRUE(node.node_lock);
    SelfUpdateSettings settings = node.settings();
    // The hook is asked at each step of the swap: a returned text makes that step fail with it,
    // and an empty optional lets the step go ahead.
    settings.swap_faults.fail = [](SwapStep step) -> std::optional<std::string> {
      if (step == SwapStep::kFlushDirectory) return "Input/output error (os error 5)";
      return std::nullopt;
    };
    auto answer = node.prepare(su_url_request(base, kSuBuildB), std::nullopt, std::move(settings));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(),
              "cannot flush the swapped binary's directory: Input/output error (os error 5)");
    node.expect_untouched();
  }
  {
    SCOPED_TRACE("marker write");
    SuNode node;
    ASSERT_TRUE(node.node_lock);
    // The marker's directory cannot be made: a file holds its place.
    testing::write_text(node.dir / "var", "not a directory");
    auto answer = node.prepare(su_url_request(base, kSuBuildB));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().to_string().starts_with("cannot persist update probation marker: "))
        << answer.error().to_string();
    // The files are checked one by one, and the returned permit shows that a later request could
    // run after such a failure.
    EXPECT_EQ(testing::read_text(node.exe), kSuBytesA);
    EXPECT_FALSE(fs::exists(backup_binary_path(node.exe)));
    EXPECT_FALSE(fs::exists(new_binary_path(node.exe)));
    EXPECT_EQ(node.permit->available(), 1u);
  }
}

// With the data gateway on, the new build is started beside this process instead of a restart.
TEST_F(SelfUpdatePrepare, WithTheGatewayOnStartsTheReplacementAndDrivesTheHandover) {
  // Removes INVOCATION_ID so that the NOTIFY_SOCKET check does not refuse the hand-over when the
  // tests themselves run inside a systemd unit.
  ScopedEnv no_systemd("INVOCATION_ID", std::nullopt);
  SelfUpdateSettings settings = node_.settings();
  settings.data_gateway_enabled = [] { return true; };
  // An arbitrary port to recognise: it must reappear below as the record's old_gateway_port.
  settings.old_gateway_port = [] { return std::uint16_t{18300}; };
  // A short poll makes the driver react quickly, which keeps the waits at the end of the test
  // brief.
  settings.handover_driver.timings.authorization_poll = 10ms;
  settings.handover_driver.timings.replacement_stop_grace = 2s;
  // Filled by the start hook, possibly on a runtime thread, and read by the test, hence the mutex.
  // The shared pointer keeps it alive for as long as the hook exists.
  struct Started {
    std::mutex mu;
    fs::path exe;
    std::vector<std::string> env;
    pid_t pid = -1;
  };
  auto started = std::make_shared<Started>();
  settings.start_replacement = [started](const fs::path& exe, const std::vector<std::string>& env)
      -> std::expected<util::ChildProcess, std::string> {
    auto child = start_sleeping_replacement();
    if (!child) return std::unexpected(child.error().to_string());
    std::lock_guard lock(started->mu);
    started->exe = exe;
    started->env = env;
    started->pid = child->child.pid();
    // Hands ownership of the child to the preparation. The test keeps only the pid, which is
    // enough to kill it later.
    return std::move(child->child);
  };
  // Files the request names on the node are consumed by a started hand-over.
  const fs::path staged = node_.dir / "staged" / "gpu-velmora-worker";
  su_put_signed(staged, kSuBytesB, kSuBuildB);
  SelfUpdateRequest request;
  request.version = kSuBuildB;
  request.binary = staged.string();
  request.signature_path = staged.string() + ".minisig";

  auto answer = node_.prepare(std::move(request), std::nullopt, std::move(settings));
  ASSERT_TRUE(answer) << answer.error().to_string();
  // Generation, token and port are not known in advance, so they are read from the record on disk,
  // and the answer and the child's environment must agree with it.
  auto record = read_handover_record(handover_record_path(node_.state));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(json::dump_compact(*answer),
            fmt::format(R"({{"ok":true,"handover":true,"version":"{}","generation":"{}",)"
                        R"("gatewayPort":{}}})",
                        kSuBuildB, record->generation, record->gateway_port));
  // Prepared is the state before the replacement has claimed anything. The sleeping child takes no
  // part in the protocol, so the record stays there.
  EXPECT_EQ(record->state, HandoverState::Prepared);
  EXPECT_EQ(record->old_gateway_port, 18300);
  // The record is tied to the exact bytes of B through their digest, not just to the build's id.
  EXPECT_EQ(record->expected_artifact_sha256, util::sha256_hex(kSuBytesB));
  // Takes no argument: this is state of the whole process, not of one node. It has to be false
  // again before the test ends, or tests after it would meet an active hand-over.
  EXPECT_TRUE(handover_active());
  {
    std::lock_guard lock(started->mu);
    EXPECT_EQ(started->exe, node_.exe);
    // Compared as a list, so both order and completeness count. The token reaches the replacement
    // this way and is absent from the answer checked above.
    EXPECT_EQ(started->env, (std::vector<std::string>{
                                "VLMR_HANDOVER_GENERATION=" + record->generation,
                                "VLMR_HANDOVER_TOKEN=" + record->token,
                                fmt::format("VLMR_HANDOVER_GATEWAY_PORT={}", record->gateway_port),
                                fmt::format("VLMR_HANDOVER_OLD_PID={}", ::getpid())}));
  }
  EXPECT_EQ(testing::read_text(node_.exe), kSuBytesB);
  // The named binary and its signature are both removed once the hand-over has started.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(staged.string() + ".minisig"));
  EXPECT_EQ(node_.exited->load(), -1) << "a hand-over must not restart the process";
  // The permit is free although the hand-over is still running, so something else has to keep a
  // second preparation out while the driver works.
  EXPECT_EQ(node_.permit->available(), 1u);

  // The driver watches the replacement: its death abandons the hand-over and puts A back.
  ASSERT_EQ(::kill(started->pid, SIGKILL), 0);
  // Waits for the record and the process-wide flag to go before looking at the files, since the
  // driver does its rollback in the background after the child's death.
  EXPECT_TRUE(testing::eventually(
      [&] { return !fs::exists(handover_record_path(node_.state)) && !handover_active(); }, 30s));
  EXPECT_EQ(testing::read_text(node_.exe), kSuBytesA);
  const std::optional<UpdateMarker> marker = read_update_marker(node_.marker);
  ASSERT_TRUE(marker);
  // The rollback leaves a marker that says what happened instead of deleting it.
  EXPECT_EQ(marker->state, "rolled_back");
}

// The start hook fails, so the preparation has to take back what it did for the hand-over:
// installed file, backup, marker, record and the process-wide flag.
TEST_F(SelfUpdatePrepare, AReplacementThatCannotStartLeavesNothingBehind) {
  ScopedEnv no_systemd("INVOCATION_ID", std::nullopt);
  SelfUpdateSettings settings = node_.settings();
  settings.data_gateway_enabled = [] { return true; };
  settings.start_replacement =
      [](const fs::path&,
         const std::vector<std::string>&) -> std::expected<util::ChildProcess, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  };
  auto answer = node_.prepare(su_url_request(publish(kSuBytesB, kSuBuildB), kSuBuildB),
                              std::nullopt, std::move(settings));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "cannot start replacement worker: Permission denied (os error 13)");
  node_.expect_untouched();
  EXPECT_FALSE(fs::exists(handover_record_path(node_.state)));
  EXPECT_FALSE(handover_active());
  // Still -1: a replacement that cannot start is reported as an error and does not turn into a
  // restart.
  EXPECT_EQ(node_.exited->load(), -1);
}

// Newer than B, so when a request for C is refused the cause is the update in progress and not the
// downgrade check.
const std::string kSuBuildC = "20260303120000-4444444444444444444444444444444444444444";

// A point where the test holds the node-owned work of a preparation: wait_reached() once the work
// is there; it goes on after release() (at the latest when the hold goes away).
class SuHold {
 public:
  // Releasing here keeps a thread still waiting in arrive() from being stuck when a test leaves
  // early.
  ~SuHold() { release(); }
  // Blocks the calling thread itself until release(). Once released_ is set it stays set, so later
  // arrivals pass straight through; repeated requests with the same hooks depend on that.
  void arrive() {
    std::unique_lock lock(mu_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Gives up after 30 seconds and returns false, so work that does not get to the held step fails
  // the test instead of hanging it.
  bool wait_reached() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// The replacements a hand-over started: a sleeping child each.
struct SuReplacements {
  std::mutex mu;
  std::vector<pid_t> pids;

  // Takes the lock because the start hook may append from a runtime thread while the test is
  // polling.
  std::size_t count() {
    std::lock_guard lock(mu);
    return pids.size();
  }
  pid_t last() {
    std::lock_guard lock(mu);
    // The -1 means that nothing was started. Passed to kill() it would address every process the
    // caller may signal, so use the result only after a replacement is known to exist.
    return pids.empty() ? -1 : pids.back();
  }
};

// Settings of the hand-over road: the gateway on, systemd out of the way, a replacement that
// sleeps, and a driver that looks often.
SelfUpdateSettings su_handover_settings(SuNode& node,
                                        const std::shared_ptr<SuReplacements>& replacements) {
  // Sets hooks and timings but leaves the environment alone: the caller must also unset
  // INVOCATION_ID, as both users do with a ScopedEnv.
  SelfUpdateSettings settings = node.settings();
  settings.data_gateway_enabled = [] { return true; };
  settings.old_gateway_port = [] { return std::uint16_t{18300}; };
  settings.handover_driver.timings.authorization_poll = 10ms;
  settings.handover_driver.timings.replacement_stop_grace = 2s;
  settings.start_replacement = [replacements](const fs::path&, const std::vector<std::string>&)
      -> std::expected<util::ChildProcess, std::string> {
    auto child = start_sleeping_replacement();
    if (!child) return std::unexpected(child.error().to_string());
    // The pid is recorded before the child is handed over, so a replacement is counted by the time
    // the preparation goes on with it.
    std::lock_guard lock(replacements->mu);
    replacements->pids.push_back(child->child.pid());
    return std::move(child->child);
  };
  return settings;
}

// The command is cut (its task aborted, as at a session end) while the node-owned work is held at
// one of its steps: the work still ends in a scheduled restart or a driven hand-over, and the
// same request sent again is answered from it without a second download or swap, so the rollback
// copy stays the build that ran.
TEST_F(SelfUpdatePrepare, ACutCommandLeavesTheUpdateToFinishAndTheSameRequestIsAnsweredFromIt) {
  ScopedEnv no_systemd("INVOCATION_ID", std::nullopt);
  // The first two points lie on the restart road and are reached through the swap hook; the last
  // two lie on the hand-over road and are reached through the gateway port and start hooks.
  enum class Where { kStageNew, kRename, kBeforeRecord, kAfterRecord };
  struct Case {
    std::string name;
    Where where;
  };
  const Case cases[] = {
      {"after the download, before the swap", Where::kStageNew},
      {"during the swap", Where::kRename},
      {"before the hand-over record is written", Where::kBeforeRecord},
      {"once the hand-over record is written", Where::kAfterRecord},
  };
  const std::string base = publish(kSuBytesB, kSuBuildB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuNode node;
    ASSERT_TRUE(node.node_lock);
    const bool handover = c.where == Where::kBeforeRecord || c.where == Where::kAfterRecord;
    auto replacements = std::make_shared<SuReplacements>();
    SelfUpdateSettings settings =
        handover ? su_handover_settings(node, replacements) : node.settings();
    auto hold = std::make_shared<SuHold>();
    // Counts how often a swap begins. It stays at 1 if the repeated request is answered from the
    // first one's result.
    auto swaps = std::make_shared<std::atomic<int>>(0);
    settings.swap_faults.fail = [hold, swaps, where = c.where](SwapStep step) {
      // Counted before any waiting, so a swap held at this very step is already included.
      if (step == SwapStep::kStageNew) ++*swaps;
      if ((where == Where::kStageNew && step == SwapStep::kStageNew) ||
          (where == Where::kRename && step == SwapStep::kRename)) {
        hold->arrive();
      }
      return std::optional<std::string>();
    };
    if (c.where == Where::kBeforeRecord) {
      // Replaces the plain port hook with one that waits first. The port is needed to write the
      // record, so the work stops just short of that.
      settings.old_gateway_port = [hold] {
        hold->arrive();
        return std::uint16_t{18300};
      };
    }
    if (c.where == Where::kAfterRecord) {
      // The old hook is copied into the closure before the assignment replaces it, so the new one
      // can wait and then start the sleeping child as before.
      settings.start_replacement = [hold, start = settings.start_replacement](
                                       const fs::path& exe, const std::vector<std::string>& env) {
        hold->arrive();
        return start(exe, env);
      };
    }

    // The settings are passed by copy because the repeated request needs the same ones, with the
    // same ledger and permit.
    auto command = util::spawn(
        node.rt.executor(),
        prepare_self_update(su_url_request(base, kSuBuildB), std::nullopt, settings), "cut");
    // The order matters: wait until the work stands at its step, abort the command, see it end,
    // and only then release. Releasing earlier could let the command finish normally, and nothing
    // would have been cut.
    ASSERT_TRUE(hold->wait_reached());
    command.abort();
    EXPECT_FALSE(node.rt.block_on(command.join()).has_value()) << "the command was not cut";
    // Taken while the work is held after its download, so it already includes the executable and
    // signature; the repeated request must not add to it.
    const std::size_t requests = requests_under(base);
    hold->release();

    if (handover) {
      // Nobody receives the first answer any more, so completion is judged by its effects: one
      // replacement started and the permit returned.
      ASSERT_TRUE(testing::eventually(
          [&] { return replacements->count() == 1 && node.permit->available() == 1; }, 10s));
    } else {
      ASSERT_TRUE(testing::eventually([&] { return node.exited->load() == 0; }, 10s));
    }
    // The hooks still contain the hold, but it has been released, so this request would not wait
    // even if it reached them.
    auto again = node.prepare(su_url_request(base, kSuBuildB), std::nullopt, settings);
    ASSERT_TRUE(again) << again.error().to_string();
    if (handover) {
      auto record = read_handover_record(handover_record_path(node.state));
      ASSERT_TRUE(record) << record.error().to_string();
      EXPECT_EQ(record->state, HandoverState::Prepared);
      // An equal generation shows that this is the same hand-over and not a second one that
      // happens to look alike.
      EXPECT_EQ((*again)["generation"], record->generation);
      EXPECT_EQ((*again)["handover"], true);
    } else {
      EXPECT_EQ(json::dump_compact(*again),
                R"({"ok":true,"handover":false,"restart":true,"version":")" + kSuBuildB + R"("})");
    }
    EXPECT_EQ(requests_under(base), requests);
    EXPECT_EQ(swaps->load(), 1);
    EXPECT_EQ(replacements->count(), handover ? 1u : 0u);
    EXPECT_EQ(testing::read_text(node.exe), kSuBytesB);
    // A second swap would show here: the first leaves B installed with A as backup, and another
    // would copy the installed B over the backup, leaving no A to roll back to.
    EXPECT_EQ(testing::read_text(backup_binary_path(node.exe)), kSuBytesA);
    EXPECT_EQ(read_update_marker(node.marker)->state, "fresh");
    EXPECT_EQ(node.permit->available(), 1u);

    if (handover) {
      // The hand-over has its driver: the replacement's death puts A back and removes the record.
      ASSERT_EQ(::kill(replacements->last(), SIGKILL), 0);
      // Waiting for the flag also matters to the next case, which runs in the same process and
      // would be refused while a hand-over is active.
      EXPECT_TRUE(testing::eventually(
          [&] { return !fs::exists(handover_record_path(node.state)) && !handover_active(); },
          30s));
      EXPECT_EQ(testing::read_text(node.exe), kSuBytesA);
    }
  }
}

// While one update is being installed, another build is refused and the same build waits for the
// first request's answer.
TEST_F(SelfUpdatePrepare, ASecondRequestWhileOneIsInstalledIsRefusedOrAnsweredFromIt) {
  const std::string base_b = publish(kSuBytesB, kSuBuildB);
  // C has its own bytes and its own release folder, so had it been installed, the final check of
  // the executable would show it.
  const std::string base_c = publish(kSuBytesB + "C", kSuBuildC);
  SelfUpdateSettings settings = node_.settings();
  auto hold = std::make_shared<SuHold>();
  // Holds the first update in the middle of its swap, with the permit taken and no answer yet.
  settings.swap_faults.fail = [hold](SwapStep step) {
    if (step == SwapStep::kRename) hold->arrive();
    return std::optional<std::string>();
  };
  auto first = util::spawn(
      node_.rt.executor(),
      prepare_self_update(su_url_request(base_b, kSuBuildB), std::nullopt, settings), "first");
  ASSERT_TRUE(hold->wait_reached());
  // Spawned instead of run with prepare(), which would block the test thread here: this request
  // cannot finish until the hold is released further down.
  auto same = util::spawn(
      node_.rt.executor(),
      prepare_self_update(su_url_request(base_b, kSuBuildB), std::nullopt, settings), "same build");
  // Can be run to its end at once, because a request for a different build does not wait for the
  // held one but is turned away.
  auto other = node_.prepare(su_url_request(base_c, kSuBuildC), std::nullopt, settings);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "a worker self-update is already being prepared");
  EXPECT_FALSE(same.is_finished());
  hold->release();

  const std::string answer =
      R"({"ok":true,"handover":false,"restart":true,"version":")" + kSuBuildB + R"("})";
  // The outer value says that the task was not aborted, the inner one that the preparation
  // succeeded. Both tasks must give the same text, since the second is answered from the first.
  for (const auto* task : {&first, &same}) {
    auto joined = node_.rt.block_on(task->join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(*joined) << joined->error().to_string();
    EXPECT_EQ(json::dump_compact(**joined), answer);
  }
  EXPECT_EQ(testing::read_text(node_.exe), kSuBytesB);
  // A as the backup confirms that the two successful answers stand for one swap.
  EXPECT_EQ(testing::read_text(backup_binary_path(node_.exe)), kSuBytesA);
}

// The driver outlives its record's claim window: an expired "prepared" record no longer counts as
// live, yet a second preparation would swap under the running driver, whose rollback would then
// put the old build over the second install.
TEST_F(SelfUpdatePrepare, NoSecondPreparationWhileTheDriverRuns) {
  ScopedEnv no_systemd("INVOCATION_ID", std::nullopt);
  auto replacements = std::make_shared<SuReplacements>();
  SelfUpdateSettings settings = su_handover_settings(node_, replacements);
  const std::string base_b = publish(kSuBytesB, kSuBuildB);
  const std::string base_c = publish(kSuBytesB + "C", kSuBuildC);
  auto first = node_.prepare(su_url_request(base_b, kSuBuildB), std::nullopt, settings);
  ASSERT_TRUE(first) << first.error().to_string();

  auto record = read_handover_record(handover_record_path(node_.state));
  ASSERT_TRUE(record) << record.error().to_string();
  // Puts the expiry far in the past while the driver is still running, which is the gap between
  // the record's lifetime and the driver's.
  record->expires_at_ms = 1;
  ASSERT_TRUE(write_handover_record(handover_record_path(node_.state), *record));
  // Confirms the starting point of the test: judged by its record alone, the hand-over is over.
  // The refusal below must therefore come from knowledge of the running driver.
  ASSERT_FALSE(handover_is_active(node_.state));

  auto other = node_.prepare(su_url_request(base_c, kSuBuildC), std::nullopt, settings);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "a worker self-update handover is already active");
  // The same build is still answered while another one is refused, and the answer equals the first
  // in full, generation and port included.
  auto same = node_.prepare(su_url_request(base_b, kSuBuildB), std::nullopt, settings);
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(replacements->count(), 1u);
  EXPECT_EQ(testing::read_text(node_.exe), kSuBytesB);

  ASSERT_EQ(::kill(replacements->last(), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually(
      [&] { return !fs::exists(handover_record_path(node_.state)) && !handover_active(); }, 30s));
  // The driver's rollback still finds A's backup, because no second install took its place.
  EXPECT_EQ(testing::read_text(node_.exe), kSuBytesA);
}

// A FIFO in the staged binary's place would block its reader for ever, and with it the permit.
TEST_F(SelfUpdatePrepare, AFifoAsTheStagedBinaryIsRefusedAtOnce) {
  const fs::path staged = node_.state / "gpu-velmora-worker.incoming";
  // Opening a FIFO for reading blocks until a writer opens it, and none does here, so the
  // preparation must see what kind of file it is before reading.
  ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
  // The signature file has to exist: without it the staged binary is not taken as a source, and
  // the test would end in another error before the FIFO was looked at. Its content is not a usable
  // signature.
  testing::write_text(node_.state / "gpu-velmora-worker.incoming.minisig", "untrusted comment\n");
  // Safety net only: should the read block, a writer that comes and goes ends it.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Waits up to 20 seconds for the answer. If `done` is set in time the thread leaves without
  // touching the FIFO; otherwise it opens and closes the write end, which gives a blocked reader
  // its end of file.
  std::thread unblock([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 20s, [&] { return done; })) return;
    // With O_NONBLOCK, opening the write end fails at once when nobody reads, so this thread
    // cannot get stuck on the FIFO itself.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  SelfUpdateRequest request;
  request.version = kSuBuildB;
  auto answer = node_.prepare(std::move(request));
  {
    // Set under the mutex the waiter uses, so the change cannot fall between its check of `done`
    // and its sleep and be missed.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // Joined before the first ASSERT that follows: an early return with the thread still joinable
  // would end the whole program through std::terminate.
  unblock.join();
  ASSERT_FALSE(answer);
  // The kind marks the refusal as the request's fault, and the message below must name the staged
  // path.
  EXPECT_EQ(answer.error().kind(), core::ModuleError::Kind::BadPayload);
  EXPECT_TRUE(answer.error().to_string().starts_with("bad payload: cannot read new binary " +
                                                     staged.string() + ": "))
      << answer.error().to_string();
  EXPECT_EQ(node_.permit->available(), 1u);
  EXPECT_EQ(testing::read_text(node_.exe), kSuBytesA);
}

}  // namespace
}  // namespace velmora::update
