/*
 * Runs run_controller_link, the worker's reconnect loop, through scripted session outcomes and
 * checks which address it dials next, how long it waits, what it logs and which health mode it
 * leaves behind. LoopTest writes an identity into a temporary directory, params() swaps the
 * session, sleep, clock and self-update hooks for fakes that write to one shared Recorder, and
 * run() spawns the loop, stops it when the script is used up and returns what was recorded. Fake
 * sleeps return at once, so waits are compared as recorded milliseconds. Health mode, the
 * hand-over flags and the last self-heal build are process-wide and outlive a single run, so the
 * order of cases and the resets matter.
 */
#include "connection/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/notify_socket.hpp"
#include "fakes/pki.hpp"
#include "fakes/test_controller.hpp"
#include "fakes/udp_announcer.hpp"
#include "handover.hpp"
#include "handover/store.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "lib.hpp"
#include "modules/selfupdate/marker.hpp"
#include "support/test_support.hpp"
#include "tls.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::WorkerError;
using testing::ScopedEnv;
using testing::TempDir;
using SessionResult = std::expected<SessionOutcome, WorkerError>;
using Step = std::function<SessionResult(const SessionParams&)>;

// These texts repeat the loop's log lines, so rewording one in the loop means changing it here as
// well.
constexpr std::string_view kRevokedNodeError =
    "this node was removed or its certificate revoked — re-enroll with a fresh token (on the "
    "controller: Nodes & GPU → Add nodes; on this host: wipe the identity dir then 'sudo vlmr "
    "install --mode worker --controller <url> --enroll-token <token>'). Backing off 30s.";
constexpr std::string_view kDeadAnchor =
    "the controller does not present the pinned CA — this identity's trust anchor is dead";
constexpr std::string_view kRebuild =
    "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 "
    "minutes";

// The step keeps its own copy of the result and returns a new copy on each call, so one Step can
// stand in a script several times, as in the six-error back-off script.
Step returns(SessionResult result) {
  return [result](const SessionParams&) { return result; };
}
Step connection_error() { return returns(std::unexpected(WorkerError::websocket("refused"))); }
// The text carries kPinNotFound inside a TLS error. The tests that use it expect the
// dead-trust-anchor path, not the plain connection back-off that connection_error() leads to.
Step pin_error() {
  return returns(std::unexpected(
      WorkerError::tls("handshake: certificate verify failed: " + std::string(kPinNotFound))));
}
SessionProtocolMismatch mismatch(std::optional<std::string> build,
                                 std::optional<std::string> base = "https://releases.test/") {
  return SessionProtocolMismatch{"rev-controller", "rev-worker", std::move(base), std::move(build)};
}

// What the fake session, the sleeps and the self-update saw, in order.
struct Recorder {
  // Guards the fields below: the fakes write them from the runtime's threads while run() reads
  // them on the test's thread.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Step> script;
  std::size_t next = 0;
  // Set when a session is asked for after the last scripted step; run() takes it as the normal
  // sign to stop.
  bool exhausted = false;
  std::vector<std::string> trace;  // "session <url>" and "sleep <ms>"
  std::vector<std::string> urls;
  std::vector<std::int64_t> sleeps_ms;
  std::vector<json::OJson> self_updates;
};

// Records the URL and picks the next step under the lock, but calls the step after releasing it,
// so a step may write files or start threads without blocking run(). With a script of one step,
// the first call runs it and the second finds next == 1, sets exhausted and parks.
util::Task<SessionResult> fake_session(std::shared_ptr<Recorder> rec, SessionParams params) {
  Step step;
  {
    std::lock_guard lock(rec->mu);
    rec->trace.push_back("session " + params.ws_url);
    rec->urls.push_back(params.ws_url);
    if (rec->next < rec->script.size()) {
      step = rec->script[rec->next++];
    } else {
      rec->exhausted = true;
    }
  }
  rec->changed.notify_all();
  if (!step) {
    // The Notify is local, so nothing can signal it. The surplus pass hangs here until run()
    // aborts the loop, which keeps further waits or URLs out of the recorded result.
    util::Notify never;
    co_await never.notified();
  }
  co_return step(params);
}

// Returns without waiting, so a 15-minute back-off costs the test nothing. Durations are cut to
// whole milliseconds before they are recorded. It does not signal `changed`, because a sleep is no
// reason for run() to stop.
util::Task<void> fake_sleep(std::shared_ptr<Recorder> rec, std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::lock_guard lock(rec->mu);
  rec->trace.push_back("sleep " + std::to_string(ms));
  rec->sleeps_ms.push_back(ms);
  co_return;
}

// Records the request before it answers, so a failed attempt is counted too. Without an answer it
// returns the module error that the self-heal tests look for in the log.
util::Task<std::expected<json::OJson, core::ModuleError>> recording_self_update(
    std::shared_ptr<Recorder> rec, std::optional<json::OJson> answer, json::OJson request,
    fs::path runtime_dir) {
  {
    std::lock_guard lock(rec->mu);
    rec->self_updates.push_back(request);
  }
  if (answer) co_return *answer;
  (void)runtime_dir;
  co_return std::unexpected(core::ModuleError::failed("self-update is not part of this build"));
}

// Reports the gateway as bound without waiting and keeps the limit it was given. The vector has no
// lock of its own; tests read it after run() has joined the loop.
util::Task<bool> gateway_bound_at_once(std::shared_ptr<std::vector<std::int64_t>> waits,
                                       std::chrono::steady_clock::duration limit) {
  waits->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  co_return true;
}

struct RunResult {
  std::vector<std::string> trace;
  std::vector<std::string> urls;
  std::vector<std::int64_t> sleeps_ms;
  std::vector<json::OJson> self_updates;
  // Set when the loop ended by itself.
  std::optional<std::expected<void, WorkerError>> ended;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Even with discovery switched off, the dead-anchor tests expect a directed query to go out.
    // Pointing the port at silent_ catches it locally.
    config_.discovery_enabled = false;
    config_.discovery_port = silent_.port();
    // The starting identity pins other_root and is named "worker-0". Re-enrollment tests tell a
    // replaced identity from this one by its pin and its worker id.
    write_identity(testing::TestPki::shared().other_root.cert_pem, "worker-0");
    // Both values are process-wide, and several tests end in another mode, such as
    // kAwaitingEnrollment, so they are put back before each test.
    core::set_health_mode(core::HealthMode::kWorker);
    core::set_protocol_mismatch_state(std::nullopt);
  }

  // Rewrites all four files, so calling it again also drops a controller_url that a test had added
  // to identity.json. The key and certificate are mere filler text, which is enough for scripted
  // sessions; write_real_identity() replaces them for the real one.
  void write_identity(const std::string& ca_pem, const std::string& worker_id) {
    fs::create_directories(identity_dir_);
    IdentityMeta meta{
        worker_id, "org", "worker", "2030-01-01T00:00:00Z", spki_pin_of_pem(ca_pem).value_or(""),
        ""};
    testing::write_text(identity_dir_ / "identity.json", *serialize_identity_meta(meta));
    testing::write_text(identity_dir_ / "key.pem", "key");
    testing::write_text(identity_dir_ / "cert.pem", "cert");
    testing::write_text(identity_dir_ / "ca.pem", ca_pem);
  }

  // Test parameters: every wait recorded and skipped, the given jitter clock.
  LinkParams params(
      std::function<std::int64_t()> now = [] { return 0; },
      std::optional<json::OJson> self_update_answer = std::nullopt) {
    LinkParams p;
    // The fakes hold this recorder, not the fixture. run() installs a new rec_ when it finishes,
    // so parameters have to be built afresh for each run; ones built before an earlier run would
    // still write to the old recorder.
    auto rec = rec_;
    p.session = [rec](SessionParams sp) { return fake_session(rec, std::move(sp)); };
    p.sleep = [rec](std::chrono::steady_clock::duration d) { return fake_sleep(rec, d); };
    p.now_millis = std::move(now);
    p.self_update = [rec, self_update_answer](json::OJson request, fs::path dir) {
      return recording_self_update(rec, self_update_answer, std::move(request), std::move(dir));
    };
    // A path that would end the process becomes a test failure here and does not take the whole
    // test binary down.
    p.exit_process = [](int status) { ADD_FAILURE() << "process exit " << status; };
    p.enroll.machine_id_file = dir_ / "machine-id";
    p.enroll.limits = HttpsLimits{5s, 15s};
    // The discovery windows do not pass through p.sleep: the dead-anchor test sends a query, yet
    // records just the 30000 ms back-off. They are real time, so a long window would slow such a
    // test by its full length.
    p.broadcast_discovery_window = 200ms;
    p.directed_discovery_window = 200ms;
    p.discovery.bind_address = "127.0.0.1";
    p.discovery.broadcast_addresses = {"127.0.0.1"};
    p.discovery.min_query_interval = 50ms;
    // The marker and runtime paths lie in the temporary directory, so a test controls what the
    // loop finds there and the host's own files play no part.
    p.update_marker_path = dir_ / std::string(update::kUpdateMarkerFileName);
    p.runtime_dir = dir_ / "run";
    return p;
  }

  // Runs the loop over `script` until the session is asked for one pass more than the script holds,
  // `done` holds, or the loop ends; then aborts it.
  RunResult run(std::vector<Step> script, LinkParams p, std::function<bool()> done = nullptr) {
    {
      // The script has to be in place before the loop is spawned, because the first session may be
      // asked for at once. With an empty script the very first request counts as exhausted.
      std::lock_guard lock(rec_->mu);
      rec_->script = std::move(script);
    }
    auto worker = std::make_shared<core::WorkerContext>();
    worker->config = std::make_shared<const core::WorkerConfig>(config_);
    // A GPU backend that is unavailable gives the same worker on hosts with and without a GPU.
    worker->gpu = gpu::GpuBackend::unavailable("NVML init failed: test");
    worker->manifest_path = dir_ / "manifest.json";
    auto handle = util::spawn(runtime_.executor(),
                              run_controller_link(worker, identity_dir_, std::move(p)), "loop");
    // A real-time limit for a loop that hangs. Waits are faked, so a run normally stops long
    // before it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    {
      std::unique_lock lock(rec_->mu);
      // `done` is called with the recorder's lock held, so it must not lock the recorder itself;
      // the one predicate in use reads the captured logs.
      while (!rec_->exhausted && !handle.is_finished() && !(done && done()) &&
             std::chrono::steady_clock::now() < deadline) {
        // fake_session signals `changed`, but neither the end of the loop nor `done` becoming true
        // does, so the wait wakes every 10 ms to look at them again.
        rec_->changed.wait_for(lock, 10ms);
      }
    }
    RunResult out;
    if (!handle.is_finished()) {
      // Aborting is the normal end of a run, since the loop is meant to go on for good. Joining
      // afterwards waits for the task to stop before the recorder is read; the join result says
      // nothing useful here and is dropped.
      handle.abort();
      (void)runtime_.block_on(handle.join());
    } else {
      auto joined = runtime_.block_on(handle.join());
      // Set for a loop that returned by itself, with success or error kept as it was. A join that
      // failed leaves `ended` empty.
      if (joined) out.ended = *joined;
    }
    std::lock_guard lock(rec_->mu);
    // When a `done` predicate was passed, this check holds even if the deadline ran out, so such a
    // test has to assert its own condition after run() returns.
    EXPECT_TRUE(rec_->exhausted || out.ended || done) << "the loop did not get through its script";
    out.trace = rec_->trace;
    out.urls = rec_->urls;
    out.sleeps_ms = rec_->sleeps_ms;
    out.self_updates = rec_->self_updates;
    // A new recorder lets one test call run() several times with step index, exhausted flag and
    // traces back at their start. Captured logs, config_ and the identity files carry over, which
    // is why loops over cases clear the logs themselves.
    rec_ = std::make_shared<Recorder>();
    return out;
  }

  // Test parameters whose first pass runs the real session; the next pass ends the run.
  LinkParams real_session_params() {
    // Only the session hook changes. Sleeps, clock and self-update stay faked, so the waits that
    // follow a real close code can still be read from sleeps_ms.
    LinkParams p = params();
    // The lambda is an ordinary function that passes copies to a static coroutine. Were it a
    // coroutine itself, its captures would live in the lambda object and could be gone when the
    // coroutine resumed.
    p.session = [rec = rec_, dir = dir_.path()](SessionParams sp) {
      return real_session_once(rec, std::move(sp), dir);
    };
    return p;
  }

  static util::Task<SessionResult> real_session_once(std::shared_ptr<Recorder> rec,
                                                     SessionParams sp, fs::path dir) {
    bool first = false;
    {
      std::lock_guard lock(rec->mu);
      rec->trace.push_back("session " + sp.ws_url);
      rec->urls.push_back(sp.ws_url);
      // Here `next` counts passes instead of indexing the script: the first call sees 0 and runs
      // the session, the second sees 1, sets exhausted and parks like fake_session.
      first = rec->next++ == 0;
      rec->exhausted = !first;
    }
    rec->changed.notify_all();
    if (!first) {
      util::Notify never;
      co_await never.notified();
    }
    // Names a socket in the temporary directory that nothing creates, so the session behaves the
    // same whether or not the host runs Docker.
    sp.docker_socket = dir / "no-docker.sock";
    // The default model cache root would otherwise be created under /var/lib.
    sp.cache_environment = cache::CacheEnvironment{};
    sp.cache_environment->default_host_path = (dir / "model-cache").string();
    auto running = run_controller_session(std::move(sp));
    co_return co_await std::move(running);
  }

  // An identity whose client certificate the test PKI issued, pinning `controller`'s CA.
  void write_real_identity(const testing::TestController& controller) {
    // This call writes filler for the key and certificate, so it has to come before the two writes
    // below that put the real ones in place.
    write_identity(controller.ca_pem(), "worker-1");
    testing::CertSpec spec;
    spec.common_name = "worker-1";
    spec.client_auth = true;
    const testing::TestCert cert =
        testing::make_cert(spec, &testing::TestPki::shared().intermediate);
    testing::write_text(identity_dir_ / "key.pem", cert.key_pem);
    testing::write_text(identity_dir_ / "cert.pem", cert.cert_pem);
  }

  util::Runtime runtime_{2};
  TempDir dir_;
  // Built from dir_, so dir_ must stay declared above it: members are initialised in declaration
  // order.
  fs::path identity_dir_ = dir_ / "identity";
  core::WorkerConfig config_;
  testing::UdpAnnouncer silent_;  // the discovery port: records queries, never answers
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  // Collects log lines for the whole test, across several run() calls, until clear() is called.
  log::CaptureLogs logs_;
};

std::vector<std::string> ws_urls(std::vector<std::string> hosts) {
  for (auto& host : hosts) host = "wss://" + host + ":8443/ws/worker";
  return hosts;
}

// ---- pure helpers
// ----------------------------------------------------------------------------

TEST(ReconnectDelay, EachOutcomeHasItsWait) {
  // The 1 s for a redirect is this helper's answer alone. The loop itself waits 250 ms before it
  // follows one, as RedirectServesOnePassAfterAQuarterSecond shows.
  const std::vector<std::pair<SessionOutcome, std::chrono::seconds>> cases = {
      {SessionEnded{}, 1s},          {SessionRejected{}, 30s},
      {SessionRefused{"gone"}, 30s}, {SessionRedirect{"wss://leader:8443/ws/worker"}, 1s},
      {mismatch("b"), 900s},
  };
  for (const auto& [outcome, delay] : cases) {
    EXPECT_EQ(reconnect_delay_secs(outcome), delay) << outcome.index();
  }
}

TEST(ReconnectDelay, BackoffDoublesAddsJitterAndCaps) {
  EXPECT_EQ(next_backoff(1000ms, 0ms), 2000ms);
  EXPECT_EQ(next_backoff(1000ms, 999ms), 2999ms);
  // Doubling gives 29986 and the jitter makes it 30985, which is cut to the 30 s cap. The cap
  // therefore applies after the jitter is added, so no wait goes above it.
  EXPECT_EQ(next_backoff(14993ms, 999ms), 30000ms);
  EXPECT_EQ(next_backoff(30000ms, 0ms), 30000ms);
  // The jitter is the millisecond part of the clock, from 0 to 999.
  EXPECT_EQ(backoff_jitter(1'700'000'123'456), 456ms);
  // A clock before the epoch still gives a jitter that is not negative: -1234 leaves a remainder
  // of -234, of which the magnitude is used.
  EXPECT_EQ(backoff_jitter(-1234), 234ms);
}

// A full URL keeps its host and port and becomes wss, while a bare host gets port 8443. An empty
// or unparsable address gives a placeholder URL instead of an error, so the loop always has
// something to dial.
TEST(ControllerWsUrl, FormsAndInvalidPlaceholder) {
  EXPECT_EQ(controller_ws_url("https://ctl.example:9443"), "wss://ctl.example:9443/ws/worker");
  EXPECT_EQ(controller_ws_url("10.0.0.5"), "wss://10.0.0.5:8443/ws/worker");
  EXPECT_EQ(controller_ws_url(""), "wss://invalid.localhost:0/ws/worker");
  EXPECT_EQ(controller_ws_url("wss://host:notaport"), "wss://invalid.localhost:0/ws/worker");
}

// ---- outcomes and waits
// ---------------------------------------------------------------------

TEST_F(LoopTest, EachOutcomeWaitsItsDelayWithItsLogLine) {
  config_.controller_urls = {"ctl-a"};
  struct Case {
    SessionOutcome outcome;
    std::int64_t sleep_ms;
    std::string_view message;  // empty: no particular line
    log::Level level;
  };
  // The mismatch case names the worker's own build id, so no self-update is attempted and the
  // 15-minute wait stands alone.
  const std::vector<Case> cases = {
      {SessionEnded{}, 1000, "", log::Level::Info},
      {SessionRejected{}, 30000, "registration rejected — backing off 30s", log::Level::Warn},
      {SessionRefused{"revoked"}, 30000, kRevokedNodeError, log::Level::Error},
      {mismatch(std::string(core::build_id())), 900000, kRebuild, log::Level::Warn},
  };
  for (const Case& c : cases) {
    logs_.clear();
    RunResult r = run({returns(c.outcome)}, params());
    EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{c.sleep_ms}) << c.outcome.index();
    // The address appears twice because the pass that finds the script empty has dialled as well.
    EXPECT_EQ(r.urls, ws_urls({"ctl-a", "ctl-a"}));
    if (!c.message.empty()) {
      auto event = logs_.find(c.message);
      ASSERT_TRUE(event) << c.message;
      EXPECT_EQ(event->level, c.level);
    }
  }
}

TEST_F(LoopTest, ConnectionErrorsBackOffAndRotateThroughAddresses) {
  config_.controller_urls = {"ctl-a", "ctl-b", "ctl-c"};
  const std::vector<Step> errors(6, connection_error());

  // A fixed clock makes the jitter 999 each time. The first wait is the bare 1000; then 2*1000+999
  // = 2999, 2*2999+999 = 6997 and 2*6997+999 = 14993, and the next would be 30985, so it is capped
  // at 30000.
  RunResult most = run(errors, params([] { return 1'700'000'000'999; }));
  EXPECT_EQ(most.sleeps_ms, (std::vector<std::int64_t>{1000, 2999, 6997, 14993, 30000, 30000}));
  // Six errors lead to seven dials, and after the last address the rotation starts again at the
  // first.
  EXPECT_EQ(most.urls, ws_urls({"ctl-a", "ctl-b", "ctl-c", "ctl-a", "ctl-b", "ctl-c", "ctl-a"}));
  EXPECT_TRUE(logs_.contains("connection error"));

  // With no jitter the waits simply double until 16000 would become 32000, which is capped at
  // 30000.
  RunResult least = run(errors, params([] { return 1'700'000'000'000; }));
  EXPECT_EQ(least.sleeps_ms, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000}));

  // A completed session resets the back-off to its own delay.
  RunResult reset =
      run({connection_error(), connection_error(), returns(SessionEnded{}), connection_error()},
          params());
  // The last wait is 2000, not 1000: the ended session puts the back-off to its own 1000, and that
  // is doubled after being slept, just as after the first error.
  EXPECT_EQ(reset.sleeps_ms, (std::vector<std::int64_t>{1000, 2000, 1000, 2000}));

  // With one address the rotation has nowhere else to go, and the same URL is dialled again.
  config_.controller_urls = {"only"};
  RunResult single = run({connection_error(), connection_error()}, params());
  EXPECT_EQ(single.urls, ws_urls({"only", "only", "only"}));
}

TEST_F(LoopTest, RedirectServesOnePassAfterAQuarterSecond) {
  config_.controller_urls = {"ctl-a", "ctl-b"};
  const std::string leader = "wss://leader.test:9443/ws/worker";
  RunResult r =
      run({returns(SessionRedirect{leader}), returns(SessionEnded{}), returns(SessionEnded{})},
          params());
  // The leader is not in the configured list and gets exactly one pass. Afterwards the loop goes
  // on to ctl-b, not back to the leader or to ctl-a, and a session that merely ended moves the
  // rotation on as well.
  EXPECT_EQ(r.trace, (std::vector<std::string>{"session wss://ctl-a:8443/ws/worker", "sleep 250",
                                               "session " + leader, "sleep 1000",
                                               "session wss://ctl-b:8443/ws/worker", "sleep 1000",
                                               "session wss://ctl-a:8443/ws/worker"}));
  auto event = logs_.find("following leader redirect");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event->field("url"), leader);
}

// No controller URLs are configured here, so the URL has to come from the identity or, failing
// that, from the placeholder.
TEST_F(LoopTest, UrlFallsBackToIdentityThenToThePlaceholder) {
  write_identity(testing::TestPki::shared().other_root.cert_pem, "worker-0");
  {
    auto meta = json::OJson::parse(testing::read_text(identity_dir_ / "identity.json"));
    // Added to the raw JSON because write_identity() leaves no controller URL for the loop to use.
    meta["controller_url"] = "wss://from-identity:7443";
    testing::write_text(identity_dir_ / "identity.json", meta.dump());
  }
  RunResult from_identity = run({connection_error()}, params());
  EXPECT_EQ(from_identity.urls.front(), "wss://from-identity:7443/ws/worker");

  // Writing the identity again removes the URL added above, so nothing is left to dial but the
  // placeholder.
  write_identity(testing::TestPki::shared().other_root.cert_pem, "worker-0");
  RunResult placeholder = run({connection_error()}, params());
  EXPECT_EQ(placeholder.urls.front(), "wss://invalid.localhost:0/ws/worker");
}

// A missing identity is not retried: the loop returns NotEnrolled before it asks for a session,
// hence the empty URL list.
TEST_F(LoopTest, IdentityThatCannotBeLoadedEndsTheLoop) {
  fs::remove(identity_dir_ / "identity.json");
  RunResult r = run({}, params());
  ASSERT_TRUE(r.ended);
  ASSERT_FALSE(*r.ended);
  EXPECT_EQ(r.ended->error().kind(), WorkerError::Kind::NotEnrolled);
  EXPECT_TRUE(r.urls.empty());
}

// ---- refused: local re-enrollment
// -----------------------------------------------------------

TEST_F(LoopTest, RefusedWithEmptyLocalFileWaitsForTheToken) {
  config_.controller_urls = {"ctl-a"};
  config_.self_enroll_file = dir_ / "token";
  // Whitespace alone counts as an empty file, which means a token is still expected and not that
  // it is wrong.
  testing::write_text(dir_ / "token", " \n");
  RunResult r = run({returns(SessionRefused{"client certificate refused"})}, params());
  EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{30000});
  EXPECT_TRUE(logs_.contains("controller refused the connection"));
  EXPECT_TRUE(logs_.contains("local enrollment file is empty"));
  EXPECT_TRUE(
      logs_.contains("waiting for the controller-managed local enrollment token; backing off 30s"));
  // The general advice to re-enroll by hand is left out, because a local enrollment file is
  // configured and the loop waits for that instead.
  EXPECT_FALSE(logs_.contains(kRevokedNodeError));
  EXPECT_EQ(core::health_mode(), core::HealthMode::kAwaitingEnrollment);
}

TEST_F(LoopTest, RefusedWithLocalTokenReenrollsAndReconnectsAtOnce) {
  testing::TestController controller(dir_ / "controller");
  // The session is scripted, but the enrollment really goes to this test controller, which is why
  // its /enroll requests can be counted.
  config_.controller_urls = {controller.url()};
  config_.self_enroll_file = dir_ / "token";
  // The token is written with a trailing newline and must still be accepted.
  testing::write_text(dir_ / "token", controller.token() + "\n");

  RunResult r = run({returns(SessionRefused{"client certificate refused"})}, params());
  // Fresh credentials make the usual 30 s wait after a refusal pointless, so no sleep is recorded
  // between the two dials.
  EXPECT_TRUE(r.sleeps_ms.empty());
  ASSERT_EQ(r.urls.size(), 2u);
  EXPECT_EQ(r.urls[0], controller_ws_url(controller.url()));
  EXPECT_EQ(controller.requests("/enroll").size(), 1u);
  auto identity = load_identity(identity_dir_);
  ASSERT_TRUE(identity) << identity.error().to_string();
  // SetUp pinned other_root, so finding the controller's pin here shows that the identity on disk
  // was replaced and not just kept.
  EXPECT_EQ(spki_pin_of_pem(identity->ca_pem), controller.ca_pin());
  EXPECT_NE(identity->meta.worker_id, "worker-0");
  EXPECT_TRUE(logs_.contains("trying controller-managed local re-enrollment"));
  EXPECT_TRUE(
      logs_.contains("local worker re-enrolled; reconnecting with the replacement certificate"));
  EXPECT_EQ(core::health_mode(), core::HealthMode::kWorker);
}

// ---- close codes through the real session
// -----------------------------------------------------------

// Many controllers and proxies close TCP right after the closing handshake, without a TLS
// close_notify: the close code still decides the outcome, its log lines, its wait and the health
// answer.
TEST_F(LoopTest, CloseCodesDecideWhetherOrNotTlsEndsCleanly) {
  testing::ScopedEnv no_gateway("VLMR_DATA_GATEWAY", "off");
  testing::TestController controller(dir_ / "controller");
  write_real_identity(controller);
  config_.controller_urls = {controller.url()};
  const std::string worker_body = R"({"status":"healthy","mode":"worker"})";
  // The 4412 closes below carry an empty reason, and the health answer then names the controller's
  // revision as "unknown" and the worker's own as the received one.
  const std::string mismatch_body =
      R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"unknown",)"
      R"("received_revision":")" +
      std::string(core::kProtocolRevision) + R"("})";
  struct Case {
    std::uint16_t code;
    testing::WsCloseEnd end;
    std::int64_t sleep_ms;
    std::string_view message;
    std::string body;
  };
  // Each close code comes once with a proper TLS end and once with TCP dropped, and both rows
  // expect the same wait, log line and health body.
  const std::vector<Case> cases = {
      {4401, testing::WsCloseEnd::kCloseNotify, 30000, kRevokedNodeError, worker_body},
      {4401, testing::WsCloseEnd::kDropTcp, 30000, kRevokedNodeError, worker_body},
      {4412, testing::WsCloseEnd::kCloseNotify, 900000, kRebuild, mismatch_body},
      {4412, testing::WsCloseEnd::kDropTcp, 900000, kRebuild, mismatch_body},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message()
                 << c.code
                 << (c.end == testing::WsCloseEnd::kDropTcp ? " then TCP dropped"
                                                            : " then close_notify"));
    logs_.clear();
    // The mismatch state would otherwise carry over from the previous case and decide this case's
    // health answer.
    core::set_protocol_mismatch_state(std::nullopt);
    // run() blocks until the loop asks for a second pass, while this thread has to play the
    // controller and close the connection, so it runs on a thread of its own. Until get() returns,
    // that thread uses the fixture's recorder, so this one must leave it alone.
    auto running = std::async(std::launch::async, [&] { return run({}, real_session_params()); });
    // The case index doubles as the connection number: each run opens one WebSocket, since its
    // second pass parks before connecting. Waiting for this message makes sure the close reaches a
    // session that is already running.
    ASSERT_TRUE(controller.wait_ws_type(i, "worker:gpu_inventory", 30s));
    controller.ws_close(i, c.code, "", c.end);
    const RunResult r = running.get();
    EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{c.sleep_ms});
    EXPECT_TRUE(controller.wait_ws_ended(i));
    if (c.code == 4401) {
      auto refused = logs_.find("controller refused the connection");
      ASSERT_TRUE(refused);
      ASSERT_TRUE(refused->field("reason"));
      EXPECT_EQ(*refused->field("reason"), "client certificate refused");
    }
    EXPECT_TRUE(logs_.contains(c.message));
    EXPECT_EQ(core::current_health_response(), core::health_response(c.body));
  }
}

// ---- dead trust anchor
// ------------------------------------------------------------------------

TEST_F(LoopTest, DeadTrustAnchorWaitsForRepublishedTokenThenReenrolls) {
  testing::TestController controller(dir_ / "controller");
  const std::string dead_pin = testing::TestPki::shared().other_root.pin;
  config_.controller_urls = {controller.url()};
  config_.self_enroll_file = dir_ / "token";
  // The token on disk still names the CA that the identity already pins, so enrolling with it
  // could not help.
  testing::write_text(dir_ / "token", testing::TestController::token_for(dead_pin));

  // Replaces the token during the second pass, before that pass fails. The first failure thus sees
  // the stale token and waits 30 s, the second finds a usable one and re-enrolls, and a third
  // session follows at once.
  Step republish_then_fail = [&](const SessionParams& sp) -> SessionResult {
    testing::write_text(dir_ / "token", controller.token());
    return pin_error()(sp);
  };
  RunResult r = run({pin_error(), republish_then_fail}, params());

  // One 30 s wait after the kept identity; the re-enrollment reconnects at once.
  EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{30000});
  EXPECT_EQ(r.urls.size(), 3u);
  auto dead = logs_.find(kDeadAnchor);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->level, log::Level::Warn);
  EXPECT_NE(dead->field("error")->get<std::string>().find(kPinNotFound), std::string::npos);
  EXPECT_TRUE(
      logs_.contains("the published local token still carries the dead CA pin — waiting for the "
                     "controller to republish it"));
  EXPECT_TRUE(logs_.contains(
      "no directed LAN discovery response from the controller; keeping the existing identity"));
  EXPECT_FALSE(logs_.contains(
      "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — "
      "generate a fresh token (Nodes & GPU → Add nodes) and run 'sudo vlmr install --mode worker "
      "--controller <url> --enroll-token <token>'"));
  // The directed query went to the controller's host only.
  ASSERT_FALSE(silent_.received().empty());
  EXPECT_NE(silent_.received().front().payload.find("\"directed_to\":\"127.0.0.1\""),
            std::string::npos);

  EXPECT_EQ(controller.requests("/enroll").size(), 1u);
  auto identity = load_identity(identity_dir_);
  ASSERT_TRUE(identity);
  EXPECT_EQ(spki_pin_of_pem(identity->ca_pem), controller.ca_pin());
  EXPECT_EQ(core::health_mode(), core::HealthMode::kWorker);
}

TEST_F(LoopTest, DeadTrustAnchorWithoutLocalFileNamesTheRemedy) {
  // No enrollment file is configured and nothing answers discovery, so neither way of recovering
  // is open. That is the difference from the test above, where the same missing answer must not
  // produce this remedy.
  config_.controller_urls = {"127.0.0.1:1"};
  RunResult r = run({pin_error()}, params());
  EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{30000});
  auto remedy = logs_.find(
      "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — "
      "generate a fresh token (Nodes & GPU → Add nodes) and run 'sudo vlmr install --mode worker "
      "--controller <url> --enroll-token <token>'");
  ASSERT_TRUE(remedy);
  EXPECT_EQ(remedy->level, log::Level::Error);
  // Only a successful enrollment brings the worker mode back.
  EXPECT_EQ(core::health_mode(), core::HealthMode::kAwaitingEnrollment);
}

TEST_F(LoopTest, DirectedAnswerWithTheDeadPinKeepsTheIdentity) {
  const std::string dead_pin = testing::TestPki::shared().other_root.pin;
  testing::AnnounceSpec spec;
  // The announcer does answer, but with the pin that has just failed. Enrolling on that basis
  // would bring back the same dead anchor, so the loop keeps what it has and waits.
  spec.spki_pin = dead_pin;
  testing::UdpAnnouncer announcer(testing::always_reply({{testing::announce_datagram(spec), {}}}));
  config_.discovery_port = announcer.port();
  config_.controller_urls = {"127.0.0.1:1"};
  RunResult r = run({pin_error()}, params());
  EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{30000});
  EXPECT_TRUE(logs_.contains(
      "the discovery response still names the dead CA pin; keeping the existing identity"));
}

TEST_F(LoopTest, LanReenrollmentRefusedForTokenlessStaysIdleForGood) {
  // The tokenless enrollment route answers 403, which the loop takes as a final refusal and not as
  // something to retry.
  nlohmann::json script = {
      {"routes",
       {{"/enroll/discovery",
         {{{"status", 403}, {"body", {{"error", {{"code", "discovery_ip_blocked"}}}}}}}}}}};
  testing::TestController controller(dir_ / "controller", script);
  testing::AnnounceSpec spec;
  spec.spki_pin = controller.ca_pin();
  // The announcement carries the test controller's port and its real pin, so the LAN attempt gets
  // as far as the scripted refusal.
  spec.mtls_port = controller.port();
  spec.enrollment_mode = "automatic";
  testing::UdpAnnouncer announcer(testing::always_reply({{testing::announce_datagram(spec), {}}}));
  config_.discovery_port = announcer.port();
  config_.controller_urls = {controller.url()};

  const std::string rejected =
      "LAN re-enrollment was rejected — a fresh explicit enrollment token is required";
  // After the refusal the loop neither returns nor asks for another session, so the log line has
  // to serve as the stop condition. The connection_error() step stays unused; a loop that carried
  // on would consume it and show up as a second URL.
  RunResult r =
      run({pin_error(), connection_error()}, params(), [&] { return logs_.contains(rejected); });
  ASSERT_TRUE(logs_.contains(rejected));
  std::this_thread::sleep_for(200ms);  // a loop that went on would ask for another session
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(r.urls.size(), 1u);
  EXPECT_TRUE(r.sleeps_ms.empty());
  EXPECT_TRUE(logs_.contains("trying LAN re-enrollment after controller CA replacement"));
  EXPECT_TRUE(logs_.contains("LAN re-enrollment requires an explicit token"));
  EXPECT_EQ(core::health_mode(), core::HealthMode::kExplicitTokenRequired);
}

// ---- protocol mismatch
// ------------------------------------------------------------------------

TEST_F(LoopTest, ProtocolMismatchSelfHealAttemptsAndSkips) {
  config_.controller_urls = {"ctl-a"};
  // Records that "b-rolled" was already rolled back on this node, so that build must not be
  // fetched again.
  testing::write_text(
      dir_ / std::string(update::kUpdateMarkerFileName),
      R"({"state":"rolled_back","version":"b-rolled","updated_at_ms":1,"other":1})");
  struct Case {
    std::string name;
    SessionProtocolMismatch outcome;
    std::optional<std::string> release_url;  // VLMR_CONTROLLER_RELEASE_URL
    std::optional<std::string> runtime;      // VLMR_ENGINE_RUNTIME
    std::optional<std::string> expected_request_url;  // none: no self-update
    std::optional<std::string> failure;               // the "protocol self-heal failed" error
  };
  // The order matters. "attempt" fails and leaves "b-new" as the last failed build, which is
  // process-wide, and the "last failed build" case relies on that to be skipped. Rows without a
  // failure never start an attempt, whereas the process-runtime rows start one that fails before
  // the self-update is called.
  const std::vector<Case> cases = {
      {"own build", mismatch(std::string(core::build_id())), {}, {}, {}, {}},
      {"no build id", mismatch(std::nullopt), {}, {}, {}, {}},
      {"blank release base", mismatch("b-blank", "  "), {}, {}, {}, {}},
      {"rolled back", mismatch("b-rolled"), {}, {}, {}, {}},
      {"attempt",
       mismatch(" b-new "),
       {},
       {},
       "https://releases.test/gpu-velmora-worker",
       "self-update is not part of this build"},
      {"last failed build", mismatch("b-new"), {}, {}, {}, {}},
      {"release url override",
       mismatch("b-mirror"),
       "https://mirror.test/x//",
       {},
       "https://mirror.test/x/gpu-velmora-worker",
       "self-update is not part of this build"},
      {"process runtime",
       mismatch("b-process"),
       {},
       "process",
       {},
       "self-update unavailable in immutable process runtime"},
      // The runtime is read as everywhere else: a node that runs its engines as processes must not
      // try to replace itself because its setting is capitalised.
      {"process runtime in capitals",
       mismatch("b-process-caps"),
       {},
       "PROCESS",
       {},
       "self-update unavailable in immutable process runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ScopedEnv release("VLMR_CONTROLLER_RELEASE_URL", c.release_url);
    ScopedEnv runtime("VLMR_ENGINE_RUNTIME", c.runtime);
    RunResult r = run({returns(c.outcome)}, params());
    // Whether the self-update is skipped or fails, the pass ends in the same 15-minute back-off.
    EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{900000});
    EXPECT_EQ(core::protocol_mismatch_state(),
              (core::ProtocolMismatchState{"rev-controller", "rev-worker"}));
    auto rebuild = logs_.find(kRebuild);
    ASSERT_TRUE(rebuild);
    EXPECT_EQ(*rebuild->field("controller"), "wss://ctl-a:8443/ws/worker");
    EXPECT_EQ(*rebuild->field("expected_revision"), "rev-controller");
    if (c.expected_request_url) {
      ASSERT_EQ(r.self_updates.size(), 1u);
      EXPECT_EQ(r.self_updates[0]["url"], *c.expected_request_url);
      // The build id is trimmed before use: " b-new " is requested as "b-new".
      EXPECT_EQ(r.self_updates[0]["version"],
                std::string(util::trim(c.outcome.build_id.value_or(""))));
    } else {
      EXPECT_TRUE(r.self_updates.empty());
    }
    auto failed = logs_.find("protocol self-heal failed");
    EXPECT_EQ(failed.has_value(), c.failure.has_value());
    if (failed && c.failure) {
      EXPECT_EQ(*failed->field("error"), *c.failure);
      // A failed build is remembered, also when the runtime forbade the update, which is what
      // stops it from being tried on each reconnect.
      EXPECT_EQ(last_self_heal_build(), failed->field("build")->get<std::string>());
    }
    EXPECT_EQ(
        logs_.contains("worker protocol mismatch — self-updating to the controller's worker build"),
        c.failure.has_value());
  }
  // The base from the last mismatch is kept without its trailing slash.
  EXPECT_EQ(core::release_base(), "https://releases.test");
}

TEST_F(LoopTest, SelfHealRestartThatDoesNotHappenIsRemembered) {
  config_.controller_urls = {"ctl-a"};
  // The answer reports success without a hand-over, so the loop expects its process to be
  // restarted. The faked 30 s pass at once, the process is still there, and the loop counts that
  // as a failed attempt for this build.
  RunResult r = run({returns(mismatch("b-restart")), returns(mismatch("b-restart"))},
                    params([] { return 0; }, json::OJson{{"handover", false}}));
  // The restart wait, then the 15-minute back-off; the same build is not tried again.
  EXPECT_EQ(r.sleeps_ms, (std::vector<std::int64_t>{30000, 900000, 900000}));
  EXPECT_EQ(r.self_updates.size(), 1u);
  EXPECT_EQ(r.self_updates[0]["version"], "b-restart");
  EXPECT_TRUE(logs_.contains("protocol self-heal restart did not happen"));
  EXPECT_EQ(last_self_heal_build(), "b-restart");
}

TEST_F(LoopTest, SelfHealHandoverThatWasAbandonedReconnectsAtOnce) {
  config_.controller_urls = {"ctl-a"};
  // The answer promises a hand-over, but nothing has set the hand-over flag, so the loop finds
  // none in progress and dials again without a wait.
  RunResult r = run({returns(mismatch("b-handover"))},
                    params([] { return 0; }, json::OJson{{"handover", true}}));
  EXPECT_TRUE(r.sleeps_ms.empty());
  EXPECT_EQ(r.urls.size(), 2u);
  EXPECT_TRUE(logs_.contains("protocol self-heal handover was abandoned"));
  EXPECT_EQ(last_self_heal_build(), "b-handover");
}

// ---- hand-over yield
// --------------------------------------------------------------------------

TEST_F(LoopTest, HandoverYieldWaitsForTheHandoverAndReconnectsAtOnce) {
  config_.controller_urls = {"ctl-a"};
  // Declared outside the step because it must outlive it and be joined after run(): destroying a
  // std::thread that is still joinable terminates the program.
  std::thread resumer;
  Step prepare = [&](const SessionParams&) -> SessionResult {
    // Set before the step returns, so the loop already sees a hand-over when it handles the failed
    // session. It then asks for the gateway to yield, which is what the resumer thread waits for.
    update::set_handover_active(true);
    resumer = std::thread([] {
      while (!update::gateway_yield_requested()) std::this_thread::sleep_for(1ms);
      update::set_gateway_yield_requested(false);
      update::set_handover_active(false);
    });
    return std::unexpected(WorkerError::websocket("closed"));
  };
  RunResult r = run({prepare}, params());
  resumer.join();
  EXPECT_TRUE(r.sleeps_ms.empty());
  EXPECT_EQ(r.urls.size(), 2u);
  // A session that drops during a hand-over is expected, so it is neither logged nor backed off as
  // a connection error.
  EXPECT_FALSE(logs_.contains("connection error"));
}

// What the fake model-transfer listeners did, in order: "listener N started" / "listener N ended"
// and the hand-over side's "handover ended".
struct ListenerTrace {
  std::mutex mu;
  std::vector<std::string> lines;
  int started = 0;

  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Reports the end of a listener from its destructor. It is held through a shared_ptr because each
// copy destroyed would add an "ended" line of its own.
struct EndMark {
  std::shared_ptr<ListenerTrace> trace;
  int number;
  ~EndMark() { trace->add("listener " + std::to_string(number) + " ended"); }
};

// `mark` is not used in the body; as a parameter it lives in the coroutine frame and is destroyed
// with it. The listener never finishes by itself.
util::Task<void> fake_listener(std::shared_ptr<EndMark> mark) {
  util::Notify never;
  co_await never.notified();
}

// Counts when the loop makes a listener; the mark travels in the task's frame, so it ends when
// the task is dropped, also when it was aborted before it ever ran.
std::function<util::Task<void>()> listener_factory(std::shared_ptr<ListenerTrace> trace) {
  return [trace] {
    int number;
    {
      std::lock_guard lock(trace->mu);
      number = ++trace->started;
      // Pushes directly instead of calling add(), which would lock the same non-recursive mutex
      // again.
      trace->lines.push_back("listener " + std::to_string(number) + " started");
    }
    return fake_listener(std::make_shared<EndMark>(trace, number));
  };
}

// Raises the flag before it answers, so the loop finds a hand-over in progress, unlike the
// abandoned one tested above.
util::Task<std::expected<json::OJson, core::ModuleError>> handing_over_self_update() {
  update::set_handover_active(true);
  co_return json::OJson{{"handover", true}};
}

TEST_F(LoopTest, ListenerStartsOnceAndIsRespawnedAroundTheHandoverYield) {
  struct Case {
    std::string name;
    Step step;
    bool self_update_hands_over;
  };
  // The loop can meet a hand-over in two places: when a session has ended and after its own
  // self-update. Both must drop the listener and start a new one later. "b-yield" is a build id no
  // other test uses, so the last-failed-build check does not skip it.
  const std::vector<Case> cases = {
      {"pass end",
       [](const SessionParams&) -> SessionResult {
         update::set_handover_active(true);
         return std::unexpected(WorkerError::websocket("closed"));
       },
       false},
      {"self-heal", returns(mismatch("b-yield")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.controller_urls = {"ctl-a"};
    auto trace = std::make_shared<ListenerTrace>();
    LinkParams p = params();
    p.model_transfer_listener = listener_factory(trace);
    if (c.self_update_hands_over) {
      p.self_update = [](json::OJson, fs::path) { return handing_over_self_update(); };
    }
    // The replacement's side: once the ports are asked for, it waits for the listener to be gone
    // (a while at most), then ends the hand-over.
    std::thread replacement([trace] {
      while (!(update::handover_active() && update::gateway_yield_requested())) {
        std::this_thread::sleep_for(1ms);
      }
      (void)testing::eventually([&] { return trace->has("listener 1 ended"); }, 2s);
      // Recorded before the flags are cleared, because the loop may start its second listener the
      // moment they are. The other order could put "listener 2 started" first.
      trace->add("handover ended");
      update::set_gateway_yield_requested(false);
      update::set_handover_active(false);
    });
    RunResult r = run({c.step}, std::move(p));
    replacement.join();
    EXPECT_EQ(r.urls.size(), 2u);
    const std::vector<std::string> lines = trace->snapshot();
    // The second listener may or may not have ended by the time of the snapshot, so the list can
    // hold a fifth line; the first four are compared.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"listener 1 started", "listener 1 ended", "handover ended",
                                        "listener 2 started"}));
    // The loop's end takes its listener with it.
    EXPECT_TRUE(testing::eventually([&] { return trace->has("listener 2 ended"); }));
    EXPECT_EQ(trace->started, 2);
  }
}

TEST_F(LoopTest, ListenerIsNotRestartedBetweenPasses) {
  config_.controller_urls = {"ctl-a"};
  auto trace = std::make_shared<ListenerTrace>();
  LinkParams p = params();
  p.model_transfer_listener = listener_factory(trace);
  RunResult r =
      run({connection_error(), returns(SessionEnded{}), returns(SessionRejected{})}, std::move(p));
  // Three scripted passes with an error, an ended and a rejected session, plus the surplus one,
  // all share a single listener.
  EXPECT_EQ(r.urls.size(), 4u);
  EXPECT_EQ(trace->started, 1);
  EXPECT_TRUE(testing::eventually([&] { return trace->has("listener 1 ended"); }));
}

TEST_F(LoopTest, ReplacementWithoutDataGatewayFailsAtTheReadinessDeadline) {
  config_.controller_urls = {"ctl-a"};
  // These variables make the loop act as the replacement in a hand-over, which has to see its data
  // gateway bound before it may open a session.
  ScopedEnv generation("VLMR_HANDOVER_GENERATION", "0123456789abcdef0123456789abcdef");
  ScopedEnv token("VLMR_HANDOVER_TOKEN", "feed");
  ScopedEnv port("VLMR_HANDOVER_GATEWAY_PORT", "18443");
  ScopedEnv pid("VLMR_HANDOVER_OLD_PID", "4242");
  RunResult r = run({}, params());
  ASSERT_TRUE(r.ended);
  ASSERT_FALSE(*r.ended);
  EXPECT_EQ(r.ended->error().to_string(),
            "config: replacement data gateway did not bind before the readiness deadline");
  // params() sets no wait_gateway_bound, and the 30 s readiness limit then shows up in the
  // recorded sleeps. The script is empty, so an attempted session would appear in the URLs checked
  // next.
  EXPECT_EQ(r.sleeps_ms, std::vector<std::int64_t>{30000});
  EXPECT_TRUE(r.urls.empty());
}

TEST_F(LoopTest, ReplacementReportsReadyOnceItsGatewayHasBound) {
  config_.controller_urls = {"ctl-a"};
  update::HandoverRecord record;
  record.generation = "0123456789abcdef0123456789abcdef";
  record.token = std::string(64, 'c');
  record.expected_artifact_sha256 = std::string(64, 'd');
  record.old_pid = 4242;
  record.old_start_ticks = 1;
  record.gateway_port = 18443;
  record.old_gateway_port = 8300;
  record.created_at_ms = update::unix_now_ms();
  // Ten minutes after creation, so the record is still valid while the test runs.
  record.expires_at_ms = record.created_at_ms + 600'000;
  record.state = update::HandoverState::Claimed;
  LinkParams p = params();
  // The record must lie where the loop will look for it, so the path is derived from the same
  // runtime_dir the loop is given.
  const fs::path record_path = update::handover_record_path(p.runtime_dir);
  ASSERT_TRUE(update::write_handover_record(record_path, record));
  // The environment repeats the record's generation, token, gateway port and old process id, so
  // both describe the same hand-over.
  ScopedEnv generation("VLMR_HANDOVER_GENERATION", record.generation);
  ScopedEnv token("VLMR_HANDOVER_TOKEN", record.token);
  ScopedEnv port("VLMR_HANDOVER_GATEWAY_PORT", "18443");
  ScopedEnv pid("VLMR_HANDOVER_OLD_PID", "4242");
  auto waits = std::make_shared<std::vector<std::int64_t>>();
  p.wait_gateway_bound = [waits](std::chrono::steady_clock::duration limit) {
    return gateway_bound_at_once(waits, limit);
  };
  RunResult r = run({returns(SessionEnded{})}, std::move(p));
  // The 30 s limit now goes to the hook instead of the fake sleep.
  EXPECT_EQ(*waits, std::vector<std::int64_t>{30000});
  EXPECT_EQ(r.urls, ws_urls({"ctl-a", "ctl-a"}));
  auto advanced = update::read_handover_record(record_path);
  ASSERT_TRUE(advanced) << advanced.error().to_string();
  // The record moves from Claimed to ReplacementReady, and it names this process because the loop
  // runs inside the test itself.
  EXPECT_EQ(advanced->state, update::HandoverState::ReplacementReady);
  EXPECT_EQ(advanced->replacement_pid, static_cast<std::uint32_t>(::getpid()));

  // Without a record to advance, the replacement cannot start.
  fs::remove(record_path);
  // The environment is still set and the gateway still reports as bound, so the missing record is
  // the one thing that has changed. The loop ends with a configuration error before it dials.
  LinkParams again = params();
  again.wait_gateway_bound = [waits](std::chrono::steady_clock::duration limit) {
    return gateway_bound_at_once(waits, limit);
  };
  RunResult failed = run({}, std::move(again));
  ASSERT_TRUE(failed.ended);
  ASSERT_FALSE(*failed.ended);
  EXPECT_TRUE(failed.ended->error().to_string().starts_with("config: "))
      << failed.ended->error().to_string();
  EXPECT_TRUE(failed.urls.empty());
}

// ---- systemd status
// ---------------------------------------------------------------------------

TEST_F(LoopTest, ProtocolMismatchSendsStatusLines) {
  config_.controller_urls = {"ctl-a"};
  // Stands in for systemd's notification socket, whose address a service finds in NOTIFY_SOCKET.
  testing::NotifySocket notify(dir_ / "notify.sock");
  ScopedEnv env("NOTIFY_SOCKET", notify.address());
  (void)run({returns(mismatch(std::string(core::build_id()))), returns(mismatch("b-status"))},
            params());
  // The first pass names the worker's own build and sends one line. The second announces the
  // self-update to "b-status", which the fake refuses, so the rebuild line is sent again and does
  // not leave the update shown as still running.
  EXPECT_EQ(
      notify.drain(),
      (std::vector<std::string>{
          "STATUS=Protocol mismatch: controller rev-controller, worker rev-worker; rebuild worker",
          "STATUS=Protocol mismatch: self-updating to worker build b-status",
          "STATUS=Protocol mismatch: controller rev-controller, worker rev-worker; rebuild "
          "worker"}));
}

}  // namespace
}  // namespace velmora::link
