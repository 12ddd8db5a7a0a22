// The proxy step against the real dockerd: generations, readiness, hand-over, drains and the
// sweep, with a proxy image whose readiness and SIGTERM handling each case chooses through
// "proxy.env". Calls go through the fake docker, which passes them on to the real client and
// records them; its rules make a call fail where a case needs that.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/manifest.hpp"
#include "modules/proxycontainer/fake_docker_calls.hpp"
#include "modules/proxycontainer/proxy.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::FakeDockerCalls;
using testing::ScopedEnv;
using testing::TempDir;

// SetUp loads the image under this tag, and both the manifests and the containers made by hand
// refer to it, so all of them must use this one constant.
constexpr const char* kProxyImage = "vlmr-test/proxy:1";

// The proxy's part as the tests need it: the ready file after PROXY_READY_DELAY seconds, never
// (PROXY_READY=never) or an exit instead (PROXY_READY=exit); on SIGTERM an exit after
// PROXY_TERM_DELAY seconds, or nothing at all (PROXY_ON_TERM=ignore).
constexpr const char* kProxyScript = R"sh(
busybox mkdir -p /run/vlmr-proxy
echo "proxy up: role=$VLMR_ROLE listen=$VLMR_LISTEN_ADDR"
on_term() {
  echo "proxy got SIGTERM"
  [ "$PROXY_ON_TERM" = ignore ] && return
  sleep "${PROXY_TERM_DELAY:-0}"
  exit 0
}
trap on_term TERM
case "$PROXY_READY" in
  never) echo "proxy never ready" ;;
  exit) echo "proxy gives up"; exit 3 ;;
  *) sleep "${PROXY_READY_DELAY:-0}"; : > "$VLMR_READY_FILE"; echo "proxy ready" ;;
esac
while :; do sleep 1 & wait $!; done
)sh";

// Part of the expected error text, compared word for word, that follows the readiness limit: "did
// not serve within 1s" and then this.
const char* const kProxyReadinessSuffix =
    " (it must load and acknowledge the current snapshot first)";

// Runs each case against a real engine with two clients. The code under test goes through the fake
// docker, which records its calls and can fail them; the fixture's own listing, clean-up and
// hand-made containers go through real_ or the engine's API, so they never show up in
// fake_->calls(). Drains run on in the background after an apply returns, so a test waits for them
// through drains_ before it looks at the result.
class ProxyEngine : public ::testing::Test {
 protected:
  static EnginePeer& peer() { return EnginePeer::docker(); }

  void SetUp() override {
    VLMR_REQUIRE_ENGINE(peer());
    // A function-local static runs its initialiser once, so the image is loaded for the first test
    // that gets here and reused by the others in the same process.
    static const bool loaded = [] {
      // The script's idle loop waits on a background sleep because a shell puts off a trap while a
      // foreground command runs, whereas wait returns as soon as the signal comes.
      testing::load_test_image(peer(), {kProxyImage, {"sh", "-c", kProxyScript}, {}, {}});
      return true;
    }();
    (void)loaded;
    // Docker clients started from here on talk to the test engine. It can be set only now, since
    // the socket is known once the engine requirement above has been met.
    docker_host_ = std::make_unique<ScopedEnv>("DOCKER_HOST", "unix://" + peer().socket());
    fake_ = std::make_unique<FakeDockerCalls>();
    times_.readiness_poll = 100ms;
    times_.drain.poll = 100ms;
  }

  // Drain jobs are stopped and waited for first, so that none still works on containers while they
  // are being removed.
  void TearDown() override {
    drains_.stop_all();
    drains_.wait_all();
    // fake_ is still null when SetUp ended early, and then there is nothing to clean up.
    if (!fake_) return;
    // Removes every container the engine lists, whatever its name, so the engine must be one kept
    // for tests.
    for (const auto& [name, state] : containers()) real_.remove(name);
  }

  core::Manifest manifest(const std::string& name, std::map<std::string, std::string> proxy_env,
                          std::uint64_t drain_secs = 600) const {
    core::Manifest m;
    m.image = kProxyImage;
    m.mode = "controller";
    m.container_name = "vlmr-app";
    m.data_root = data_.path().string();
    m.env = {{"VLMR_PORT", "9000"}};
    core::ProxyContainer proxy;
    proxy.container_name = name;
    proxy.listen_port = 18443;
    proxy.drain_timeout_secs = drain_secs;
    proxy.env = std::move(proxy_env);
    m.proxy = std::move(proxy);
    // Makes sure that a failing apply is due to the case and not to a manifest that was invalid
    // from the start.
    EXPECT_TRUE(core::validate_manifest(m).has_value());
    return m;
  }

  // Hands over times_ as it stands at the moment of the call, so a test can shorten a limit for
  // one apply and then restore it.
  std::expected<json::OJson, std::string> apply(const core::Manifest& m) {
    return apply_proxy_container(fake_->cli(), m, times_, drains_);
  }

  // Every container of the engine by name, with its state.
  std::map<std::string, std::string> containers() const {
    std::map<std::string, std::string> found;
    auto listed = real_.call({"ps", "-a", "--format", "{{.Names}}|{{.State}}"});
    if (!listed || !listed->ok) return found;
    std::string_view rest = listed->out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // The npos branch is needed for a last line without a newline: npos + 1 wraps to 0, so
      // substr would return the same text and the loop would never end.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (const std::size_t bar = line.find('|'); bar != std::string_view::npos) {
        found.emplace(std::string(line.substr(0, bar)), std::string(line.substr(bar + 1)));
      }
    }
    return found;
  }
  // The names come out sorted, as they are taken from a map. Only the exact prefix counts, so
  // "vlmrXsweep-draining-3" does not belong to "vlmr.sweep".
  std::vector<std::string> draining_of(const std::string& name) const {
    std::vector<std::string> names;
    for (const auto& [n, state] : containers()) {
      if (n.starts_with(name + "-draining-")) names.push_back(n);
    }
    return names;
  }
  nlohmann::json inspect(const std::string& name) const {
    return testing::engine_json(peer(), "GET", "/containers/" + name + "/json");
  }
  std::string id_of(const std::string& name) const { return inspect(name)["Id"]; }
  // "gone" is this fixture's own word for a name that is not listed; other values, such as
  // "running", "exited" or "created", are the engine's.
  std::string state_of(const std::string& name) const {
    const auto all = containers();
    auto it = all.find(name);
    return it == all.end() ? "gone" : it->second;
  }
  std::string run_by_hand(std::vector<std::string> args) const {
    auto ran = real_.run(std::move(args), "by hand");
    // The streamed part is evaluated only when the check fails, so error() is not read on a
    // successful result.
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return ran ? std::string(util::trim(ran->out)) : std::string();
  }

  // The answer of an apply that put a new generation in place. draining is null when no old
  // generation was handed over, otherwise the name the old one was given.
  static json::OJson report(const std::string& name, bool handover, json::OJson draining) {
    json::OJson r = json::OJson::object();
    r["container"] = name;
    r["handover"] = handover;
    r["draining"] = std::move(draining);
    return r;
  }
  static json::OJson up_to_date(const std::string& name) {
    json::OJson r = json::OJson::object();
    r["container"] = name;
    r["handover"] = false;
    r["note"] = "up to date";
    return r;
  }

  TempDir data_;
  std::unique_ptr<ScopedEnv> docker_host_;
  std::unique_ptr<FakeDockerCalls> fake_;
  // The absolute path goes straight to the installed client, past the fake and its rules, so a
  // rule that fails a call cannot disturb the checks or the clean-up.
  DockerCli real_{DockerCliOptions{"/usr/bin/docker"}};
  ProxyTimes times_;
  ProxyDrains drains_;
};

TEST_F(ProxyEngine, GenerationsReplaceEachOtherAndOldOnesDrain) {
  const std::string name = "vlmr-proxy-gen";
  log::CaptureLogs logs;

  // First apply: a new generation on the host network, created from the spec.
  const core::Manifest first = manifest(name, {{"PROXY_TERM_DELAY", "1"}});
  auto applied = apply(first);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, report(name, false, nullptr));
  std::vector<std::string> create;
  for (const auto& call : fake_->calls()) {
    // Keeps the last create call; a new generation is created as "-next" and takes the serving
    // name only later.
    if (call[0] == "create") create = call;
  }
  std::vector<std::string> want_create{"create", "--name", name + "-next"};
  const auto spec = build_proxy_spec(first);
  want_create.insert(want_create.end(), spec->args.begin(), spec->args.end());
  ASSERT_EQ(create, want_create);
  // The offset 5 skips "create", "--name", the name and the first two arguments of the spec. What
  // remains is what the label's hash covers, as the check against sha256sum_of_joined shows.
  EXPECT_EQ(std::vector<std::string>(create.begin() + 5, create.end()),
            (std::vector<std::string>{"--network",
                                      "host",
                                      "--restart",
                                      "unless-stopped",
                                      "--stop-timeout",
                                      "600",
                                      "-v",
                                      data_.path().string() + "/proxy:/var/lib/vlmr-proxy",
                                      "-e",
                                      "PROXY_TERM_DELAY=1",
                                      "-e",
                                      "VLMR_CONTROLLER_URLS=http://127.0.0.1:9000",
                                      "-e",
                                      "VLMR_LISTEN_ADDR=0.0.0.0:18443",
                                      "-e",
                                      "VLMR_READY_FILE=/run/vlmr-proxy/ready",
                                      "-e",
                                      "VLMR_ROLE=proxy",
                                      "-e",
                                      "VLMR_STATE_DIR=/var/lib/vlmr-proxy",
                                      kProxyImage}));
  const nlohmann::json serving = inspect(name);
  EXPECT_EQ(serving["State"]["Status"], "running");
  EXPECT_EQ(serving["HostConfig"]["NetworkMode"], "host");
  EXPECT_EQ(serving["HostConfig"]["Binds"],
            nlohmann::json::array({data_.path().string() + "/proxy:/var/lib/vlmr-proxy"}));
  EXPECT_EQ(serving["Config"]["Labels"]["io.zorudivezi.proxy-spec"],
            testing::sha256sum_of_joined({create.begin() + 5, create.end()}));
  struct stat st {};
  ASSERT_EQ(::stat((data_.path() / "proxy").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the state directory must be exactly
  // 0700: open to its owner and nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string first_id = serving["Id"];

  // Unchanged, and changed only where the proxy does not look: left alone.
  applied = apply(first);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, up_to_date(name));
  // An app variable is no part of the proxy's arguments, so it must not cause a hand-over. The
  // container ID compared below would change even if the proxy were replaced by an identical one.
  core::Manifest app_changed = first;
  app_changed.env["APP_FLAG"] = "on";
  applied = apply(app_changed);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, up_to_date(name));
  EXPECT_EQ(id_of(name), first_id);
  EXPECT_EQ(fake_->count("create"), 1u);

  // proxy.env changed: a new generation takes over; the old one leaves by itself on SIGTERM.
  const std::size_t before_handover = fake_->calls().size();
  // The first generation is the one that drains now, and it exits one second after SIGTERM. The
  // new one ignores SIGTERM, which matters only when the next hand-over drains it.
  applied = apply(manifest(name, {{"PROXY_ON_TERM", "ignore"}}));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  ASSERT_TRUE(applied->contains("draining"));
  const std::string draining = (*applied)["draining"];
  EXPECT_TRUE(std::regex_match(draining, std::regex(name + "-draining-[0-9]{13}"))) << draining;
  EXPECT_EQ(*applied, report(name, true, draining));
  EXPECT_NE(id_of(name), first_id);
  EXPECT_EQ(inspect(name)["State"]["Status"], "running");
  ASSERT_EQ(drains_.jobs().size(), 1u);
  EXPECT_EQ(drains_.jobs()[0]->name(), draining);
  drains_.wait_all();
  EXPECT_EQ(state_of(draining), "gone");
  const auto calls = fake_->calls();
  for (std::size_t i = before_handover; i < calls.size(); ++i) {
    // The old generation may only be asked to go. A kill without a signal is the forced one, and
    // it would differ from this call.
    if (calls[i][0] == "kill") {
      EXPECT_EQ(calls[i], (std::vector<std::string>{"kill", "--signal=SIGTERM", draining}));
    }
    // The restart policy is switched off under the serving name, so before the old generation is
    // renamed. Left at "unless-stopped", the engine could start it again after its exit.
    if (calls[i][0] == "update") {
      EXPECT_EQ(calls[i], (std::vector<std::string>{"update", "--restart=no", name}));
    }
  }
  EXPECT_FALSE(logs.contains(kProxyDrainTimedOut));

  // The generation that ignores SIGTERM is killed once the drain timeout has passed.
  const std::size_t before_kill = fake_->calls().size();
  // The drain limit of 1 second comes from this new manifest, although the generation being
  // drained was made under 600; otherwise the wait below would last ten minutes. PROXY_READY_DELAY
  // makes the apply wait for readiness before the hand-over.
  applied = apply(manifest(name, {{"PROXY_READY_DELAY", "1"}}, 1));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  const std::string ignoring = (*applied)["draining"];
  EXPECT_EQ(*applied, report(name, true, ignoring));
  drains_.wait_all();
  EXPECT_EQ(state_of(ignoring), "gone");
  const auto timed_out = logs.find(kProxyDrainTimedOut);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out->field("container"), ignoring);
  bool killed = false;
  const auto later = fake_->calls();
  // Only calls made since this hand-over count, and only the form without a signal, which Docker
  // sends as SIGKILL.
  for (std::size_t i = before_kill; i < later.size(); ++i) {
    killed = killed || later[i] == std::vector<std::string>{"kill", ignoring};
  }
  EXPECT_TRUE(killed);
  EXPECT_EQ(inspect(name)["State"]["Status"], "running");
}

TEST_F(ProxyEngine, AFailedGenerationNeverTakesTheServingName) {
  const std::string name = "vlmr-proxy-fail";
  // The end of the message when the failed generation could be kept. Its last log lines follow
  // directly, so a container that never logged anything ends the message here.
  const std::string kept = "; the running proxy " + name + " keeps serving — kept, stopped, as " +
                           name + "-failed (docker logs " + name +
                           "-failed)\n--- last lines of the new proxy ---\n";
  auto applied = apply(manifest(name, {}));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // Compared after the failing cases: the same ID shows that the serving container was neither
  // replaced nor recreated under its old name.
  const std::string serving_id = id_of(name);

  {
    SCOPED_TRACE("never ready");
    // One second is enough for a proxy that never gets ready. The longer limit is restored
    // straight after, so that the other cases do not fail for lack of time.
    times_.readiness_limit = 1s;
    applied = apply(manifest(name, {{"PROXY_READY", "never"}}));
    times_.readiness_limit = 120s;
    ASSERT_FALSE(applied.has_value());
    const std::string head = "proxy handover failed: the new proxy did not serve within 1s" +
                             std::string(kProxyReadinessSuffix) + kept;
    ASSERT_TRUE(applied.error().starts_with(head)) << applied.error();
    // The lines quoted are the first of what the kept generation logged.
    const std::string quoted = applied.error().substr(head.size());
    // The full log may have grown since the quote was taken, for instance by "proxy got SIGTERM"
    // when the container was stopped, so the quote is checked as its beginning and not for
    // equality.
    const std::string full = real_.logs_tail(name + "-failed", 100);
    EXPECT_TRUE(full.starts_with(quoted)) << quoted << "\n---\n" << full;
    EXPECT_NE(full.find("proxy never ready"), std::string::npos);
    EXPECT_EQ(state_of(name + "-failed"), "exited");
    EXPECT_EQ(state_of(name + "-next"), "gone");
    EXPECT_EQ(id_of(name), serving_id);
    EXPECT_EQ(state_of(name), "running");
  }
  {
    SCOPED_TRACE("the failed generation cannot be kept");
    // A rule is a call pattern, a tab and the outcome. This one hits only the rename to "-failed",
    // and each rules() call replaces the earlier rules. As the container cannot be kept, the
    // message must not promise a "-failed" one, and "-next" must be removed.
    fake_->rules("rename " + name + "-next " + name + "-failed\tfail 1 rename refused\n");
    times_.readiness_limit = 1s;
    applied = apply(manifest(name, {{"PROXY_READY", "never"}}));
    times_.readiness_limit = 120s;
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(
        applied.error().starts_with("proxy handover failed: the new proxy did not serve within 1s" +
                                    std::string(kProxyReadinessSuffix) + "; the running proxy " +
                                    name + " keeps serving\n--- last lines of the new proxy ---\n"))
        << applied.error();
    EXPECT_EQ(state_of(name + "-next"), "gone");
    EXPECT_EQ(state_of(name + "-failed"), "gone");  // the earlier one went with this apply
    EXPECT_EQ(id_of(name), serving_id);
  }
  {
    SCOPED_TRACE("create fails");
    fake_->rules("create *\tfail 1 create refused\n");
    // CASE means nothing to the script. It only makes this manifest differ from the serving one,
    // as an equal one would be answered "up to date" without a create.
    applied = apply(manifest(name, {{"CASE", "create"}}));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "docker create of the proxy failed: create refused");
    EXPECT_EQ(state_of(name + "-next"), "gone");
  }
  {
    SCOPED_TRACE("start fails");
    fake_->rules("start " + name + "-next\tfail 1 no start\n");
    applied = apply(manifest(name, {{"CASE", "start"}}));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "proxy handover failed: docker start failed: no start" + kept);
    // The container was never started, so it is kept as "created" and has no log lines to quote.
    EXPECT_EQ(state_of(name + "-failed"), "created");
    EXPECT_EQ(id_of(name), serving_id);
  }
  {
    SCOPED_TRACE("the new generation exits");
    fake_->rules("");
    core::Manifest exits = manifest(name, {{"PROXY_READY", "exit"}});
    // Under a restarting policy the engine would start the proxy again after each exit, and the
    // status in the message would depend on when it was read.
    exits.restart_policy = "no";
    applied = apply(exits);
    ASSERT_FALSE(applied.has_value());
    // The whole text can be compared here: the process has ended, so its two log lines are final.
    EXPECT_EQ(applied.error(), "proxy handover failed: the new proxy exited (status: exited)" +
                                   kept +
                                   "proxy up: role=proxy listen=0.0.0.0:18443\nproxy gives up");
    EXPECT_EQ(id_of(name), serving_id);
  }
  {
    SCOPED_TRACE("the serving name cannot be taken");
    // Fails the last step only. By then the new generation is ready and the old one has already
    // been moved aside, so there is no way back to the old one.
    fake_->rules("rename " + name + "-next " + name + "\tfail 1 name taken\n");
    applied = apply(manifest(name, {{"CASE", "rename"}}));
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "the new proxy serves as " + name +
                                   "-next but could not take the name " + name + ": name taken");
    EXPECT_EQ(state_of(name + "-next"), "running");
    // The old generation was told to drain, and drains.
    ASSERT_EQ(drains_.jobs().size(), 1u);
    drains_.wait_all();
    // Nobody holds the serving name now: the old generation has drained and the new one still runs
    // as "-next". The next case starts from this state.
    EXPECT_EQ(state_of(name), "gone");
    EXPECT_TRUE(draining_of(name).empty());
  }
  {
    SCOPED_TRACE("a running -next left behind is moved aside without a drain");
    fake_->rules("");
    applied = apply(manifest(name, {{"CASE", "after"}}));
    ASSERT_TRUE(applied.has_value()) << applied.error();
    // The leftover was never the serving container, so this is no hand-over and the answer names
    // nothing as draining, even though a "-draining-" container now exists.
    EXPECT_EQ(*applied, report(name, false, nullptr));
    EXPECT_EQ(state_of(name), "running");
    EXPECT_EQ(state_of(name + "-next"), "gone");
    EXPECT_EQ(draining_of(name).size(), 1u);
    // Still the one job of the case before; moving "-next" aside added none.
    EXPECT_EQ(drains_.jobs().size(), 1u);
  }
}

TEST_F(ProxyEngine, TheSweepClearsWhatEarlierAppliesLeft) {
  // "." in the name: the engine's name filter reads it as any character.
  const std::string name = "vlmr.sweep";
  const core::Manifest m = manifest(name, {});
  auto applied = apply(m);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // A name as a hand-over would give it right now, which marks that container as too recent for
  // the sweep to touch.
  const std::string recent = proxy_draining_name(name);
  run_by_hand({"create", "--name", name + "-draining-1", kProxyImage});
  // Its number makes it look long overdue. PROXY_READY=never keeps the script from writing to
  // VLMR_READY_FILE, which containers made by hand are not given.
  run_by_hand(
      {"run", "-d", "--name", name + "-draining-2", "-e", "PROXY_READY=never", kProxyImage});
  run_by_hand({"run", "-d", "--name", recent, "-e", "PROXY_READY=never", kProxyImage});
  // Matches the engine's filter, with "X" in place of the ".", but belongs to another proxy, so it
  // must survive.
  run_by_hand({"create", "--name", "vlmrXsweep-draining-3", kProxyImage});
  run_by_hand({"create", "--name", name + "-next", kProxyImage});

  // The same manifest again: the sweep has to run even when the proxy itself is up to date.
  applied = apply(m);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, up_to_date(name));
  EXPECT_EQ(state_of(name + "-draining-1"), "gone");
  // The apply does not wait for the overdue container to stop, so its exit is polled for. It is
  // removed only by the next apply, checked further down.
  EXPECT_TRUE(testing::eventually([&] { return state_of(name + "-draining-2") == "exited"; }, 60s));
  EXPECT_EQ(state_of(recent), "running");
  EXPECT_EQ(state_of("vlmrXsweep-draining-3"), "created");
  EXPECT_EQ(state_of(name + "-next"), "gone");

  // A running "-next": moved aside to drain, but nobody watches it; the killed one goes now.
  run_by_hand({"run", "-d", "--name", name + "-next", "-e", "PROXY_READY=never", "-e",
               "PROXY_ON_TERM=ignore", kProxyImage});
  applied = apply(m);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, up_to_date(name));
  EXPECT_EQ(state_of(name + "-next"), "gone");
  EXPECT_EQ(state_of(name + "-draining-2"), "gone");
  const auto draining = draining_of(name);
  // These are the recent one from before and the "-next" just moved aside. The latter ignores
  // SIGTERM, so it is still running.
  ASSERT_EQ(draining.size(), 2u);
  for (const auto& d : draining) EXPECT_EQ(state_of(d), "running") << d;
  EXPECT_TRUE(drains_.jobs().empty());
  EXPECT_EQ(state_of(name), "running");
}

}  // namespace
}  // namespace velmora::docker
