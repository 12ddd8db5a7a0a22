/*
 * Tests how a worker obtains a container image: use one the engine already has or an alias
 * remembers, else pull from a LAN peer's registry, else from the upstream registry. The first
 * tests cover the pure parts, such as names, credentials, refusal detection and progress texts.
 * The later ones run stage_engine_image through run_staging, which collects the messages sent and
 * can answer grant refreshes, first against a scripted engine and then against a real dockerd with
 * registries. Environment variables point the code at the test identity and the trust directory,
 * so they must be set before staging starts.
 */
#include "modules/staging/image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "fakes/pki.hpp"
#include "module/host.hpp"
#include "module/requests.hpp"
#include "modules/appcontainer/image_use.hpp"
#include "modules/docker/watchers.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/registry_peer.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;
using testing::RegistryPeer;
using testing::ScopedEnv;
using testing::TempDir;

std::string hex_of(std::string_view repository) { return util::hex_lower(repository); }

// Keeps the permission bits with setuid, setgid and sticky, and masks out the file type. If stat
// fails, the test is marked failed and the result is 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- names --------------------------------------------------------------------------------------

TEST(EngineImageNames, AuthorityRepositoryAndImageOfTheLanPeer) {
  struct AuthorityCase {
    std::string host;
    std::uint16_t port;
    std::string authority;
  };
  // A bare IPv6 address gains brackets so that its colons can't be confused with the one before
  // the port; a host already in brackets must not get a second pair.
  for (const AuthorityCase& c : std::vector<AuthorityCase>{
           {"10.0.0.5", 5000, "10.0.0.5:5000"},
           {"peer-3.lan", 443, "peer-3.lan:443"},
           {"::1", 8300, "[::1]:8300"},
           {"fd00::7:1", 1, "[fd00::7:1]:1"},
           {"[::1]", 8300, "[::1]:8300"},
       }) {
    EXPECT_EQ(lan_registry_authority(c.host, c.port), c.authority) << c.host;
  }
  // Each would reach outside the peer's folder of the trust directory or out of the image name.
  for (const std::string& host : {std::string("10.0.0.5/../x"), std::string("a\\b"),
                                  std::string("a\0b", 3), std::string("/")}) {
    // The string with the nul is built with an explicit length of 3, since a plain literal would
    // end at the nul and leave the acceptable host "a".
    EXPECT_EQ(lan_registry_authority(host, 5000),
              std::unexpected(std::string("invalid registry host")))
        << host;
  }

  // Each byte of the canonical repository becomes two lowercase hex digits, so "d" turns into "64"
  // and slashes or dots can't affect the path.
  EXPECT_EQ(lan_repository_name("docker.io/library/nginx"),
            "vlmr/646f636b65722e696f2f6c6962726172792f6e67696e78");
  // The prefix takes 5 characters and the hex form 2 per byte: 5 + 2 * 125 = 255, the longest
  // result accepted. With 126 bytes it would be 257, which is refused.
  const auto longest = lan_repository_name(std::string(125, 'r'));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u);
  EXPECT_EQ(
      lan_repository_name(std::string(126, 'r')),
      std::unexpected(std::string("image repository is too long for the LAN registry encoding")));

  const std::string nginx = "vlmr/" + hex_of("docker.io/library/nginx");
  // The repository is encoded in its full form, so the short "nginx" becomes
  // "docker.io/library/nginx" before the hex step. A missing tag turns into "latest".
  EXPECT_EQ(lan_image_name("[::1]:8300", docker::parse_image_reference("nginx:1.25")),
            "[::1]:8300/" + nginx + ":1.25");
  EXPECT_EQ(lan_image_name("10.0.0.5:5000", docker::parse_image_reference("nginx")),
            "10.0.0.5:5000/" + nginx + ":latest");
  // A digest wins over a tag: the "9" is dropped and the name ends in "@sha256:" and the digest.
  EXPECT_EQ(lan_image_name("10.0.0.5:5000", docker::parse_image_reference("nginx:9@sha256:ab12")),
            "10.0.0.5:5000/" + nginx + "@sha256:ab12");

  // The result is the path of one JSON file for the reference, not of a directory. Its name is 64
  // hex digits long however short the reference is.
  EXPECT_EQ(image_aliases_dir("/var/lib/w", "abc"),
            "/var/lib/w/image-aliases/"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
}

TEST(EngineImageNames, PullCredentialsReachTheEngineWhole) {
  // The grant is the password as it stands, with no escaping of "=", "/" or "+".
  const docker::RegistryCredentials credentials = registry_pull_credentials("gr=ant/+x");
  EXPECT_EQ(credentials, (docker::RegistryCredentials{"registry", "gr=ant/+x"}));
  // Lengths that leave one, two and no padding characters.
  for (const std::string& grant :
       std::vector<std::string>{"g", "gr", "gra", std::string(100, 'z')}) {
    const std::string header = docker::registry_auth_header(registry_pull_credentials(grant));
    // The header must use the URL-safe base64 alphabet and still carry its padding, so its length
    // is a multiple of 4 and neither "+" nor "/" occurs.
    EXPECT_EQ(header.size() % 4, 0u) << header;
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos) << header;
    // The padding is cut off before decoding. Without padding, find returns npos and substr keeps
    // the whole header.
    std::string unpadded = header.substr(0, header.find('='));
    auto decoded = util::base64url_decode(unpadded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // An ordered_json compares its members in sequence, so the user name has to come before the
    // password.
    EXPECT_EQ(nlohmann::ordered_json::parse(*decoded),
              nlohmann::ordered_json({{"username", "registry"}, {"password", grant}}));
  }
}

TEST(EngineImageNames, OnlyARefusalOfTheGrantAsksForANewOne) {
  struct Case {
    std::string message;
    bool refused;
  };
  // Either the word "unauthorized" in any case or a free-standing 401 counts as a refusal. The
  // digits 401 inside a port (34012, 4013), a digest (ab401c) or a byte count (4010) must not, or
  // a missing image would trigger a useless grant refresh.
  for (const Case& c : std::vector<Case>{
           {"HTTP 401: unauthorized: authentication required", true},
           {"HTTP 500: Get \"https://10.0.0.5:5000/v2/\": 401 Unauthorized", true},
           {"401", true},
           {"HTTP 404: UNAUTHORIZED access to the manifest", true},
           {"HTTP 404: manifest for 10.0.0.5:34012/vlmr/61:v1 not found", false},
           {"HTTP 404: pull 10.0.0.5:4013/vlmr/61@sha256:ab401c: manifest unknown", false},
           {"HTTP 500: received 4010 bytes", false},
           {"unknown blob", false},
       }) {
    EXPECT_EQ(pull_refused_grant(c.message), c.refused) << c.message;
  }
}

// ---- progress -----------------------------------------------------------------------------------

TEST(EngineImageProgress, PullRecordsBecomePhaseTexts) {
  struct Case {
    std::string record;
    std::string text;
  };
  // Status, id and progress are joined in this order with " · ". Fields that are empty, absent or
  // not strings are left out, and the general text stands in when nothing remains.
  for (const Case& c : std::vector<Case>{
           {R"({"status":"Downloading","id":"a1b2","progress":"[==>   ] 1MB/5MB"})",
            "Downloading · a1b2 · [==>   ] 1MB/5MB"},
           {R"({"status":"Pulling fs layer"})", "Pulling fs layer"},
           {R"({"status":"","id":"a1b2","progressDetail":{"current":1}})", "a1b2"},
           {R"({"status":"Extracting","progress":"[=>  ]"})", "Extracting · [=>  ]"},
           {R"({"status":"","id":"","progress":""})", "pulling image layers"},
           {R"({"status":7,"id":null})", "pulling image layers"},
           {R"({})", "pulling image layers"},
       }) {
    auto record = json::parse(c.record);
    ASSERT_TRUE(record.has_value()) << c.record;
    EXPECT_EQ(format_pull_progress(*record), c.text) << c.record;
  }
}

TEST(EngineImageProgress, PullPhasesGoOutAtMostOncePerSecond) {
  ModuleKit kit;
  // The times are passed in, so the test needs no sleeping. The interval starts at the tracker's
  // creation: 0.5 s is too early and 1 s is just enough.
  const auto t0 = ProgressClock::now();
  auto tracker = new_progress_tracker(*kit.context(), "op-1", "image", "app:1", t0);
  report_pull_phase(*tracker, "early", t0 + 500ms);
  report_pull_phase(*tracker, "first", t0 + 1s);
  // Only 0.9 s after the last phase sent, so it is dropped. A dropped phase must not restart the
  // interval, or "second" would be lost too, coming 0.1 s later.
  report_pull_phase(*tracker, "too soon", t0 + 1900ms);
  report_pull_phase(*tracker, "second", t0 + 2s);
  std::vector<std::string> details;
  for (const core::WsMessage& message : kit.sent()) {
    ASSERT_EQ(message.type, "worker:activity");
    EXPECT_EQ(message.payload["operationId"], "op-1");
    const auto& activity = message.payload["activity"];
    EXPECT_EQ(activity["kind"], "image");
    EXPECT_EQ(activity["name"], "app:1");
    EXPECT_FALSE(activity.contains("transferredBytes"));
    details.push_back(activity["detail"]);
  }
  // The phases in between are discarded, not queued for later.
  EXPECT_EQ(details, (std::vector<std::string>{"first", "second"}));
}

// ---- the staging flow against a scripted engine ------------------------------------------------

// This worker's identity, issued by its own CA, where load_identity finds it.
struct TestIdentity {
  TestIdentity() {
    // The CA has to exist first, because it signs the client certificate. The LAN registry tests
    // also use it for the server certificate.
    ca = testing::make_cert({.common_name = "vlmr test CA", .is_ca = true}, nullptr);
    client = testing::make_cert({.common_name = "worker", .client_auth = true}, &ca);
    // The local variable hides the member of the same name, hence the explicit "this".
    const fs::path dir = this->dir.path();
    testing::write_text(dir / "identity.json",
                        R"({"worker_id":"n1","org_id":"o1","role":"worker",)"
                        R"("not_after":"2999-01-01T00:00:00Z","spki_pin":"p",)"
                        R"("controller_url":"wss://controller:443/ws/worker"})");
    testing::write_text(dir / "key.pem", client.key_pem);
    testing::write_text(dir / "cert.pem", client.cert_pem);
    testing::write_text(dir / "ca.pem", ca.cert_pem);
  }

  // Must stay ahead of env, whose initializer reads this directory's path; members are initialized
  // in the order of their declaration.
  TempDir dir;
  testing::TestCert ca;
  testing::TestCert client;
  ScopedEnv env{"VLMR_IDENTITY_DIR", dir.path().string()};
};

// Plays the controller while `staging` runs: every grant refresh request is answered with
// `grant`. Every message sent meanwhile is kept.
struct StagingRun {
  // Holds an empty success until run_staging stores the task's outcome. If the join fails it stays
  // that way, and the failed expectation there is what reports the problem.
  std::expected<std::string, std::string> result;
  std::vector<core::WsMessage> messages;

  std::vector<core::WsMessage> of_type(std::string_view type) const {
    std::vector<core::WsMessage> found;
    for (const auto& message : messages) {
      if (message.type == type) found.push_back(message);
    }
    return found;
  }
  // Texts in the order sent; an activity without a detail gives an empty string, so the count
  // still matches the messages.
  std::vector<std::string> activity_details() const {
    std::vector<std::string> details;
    for (const auto& message : of_type("worker:activity")) {
      details.push_back(message.payload["activity"].value("detail", std::string()));
    }
    return details;
  }
};

// Runs the staging as a task while this thread reads its messages, because a grant refresh
// finishes only when someone answers it. Without a grant argument, a refresh request is recorded
// but gets no answer.
StagingRun run_staging(ModuleKit& kit, std::string image, std::optional<LanRegistrySource> source,
                       std::optional<std::string> operation_id = std::nullopt,
                       std::optional<std::string> grant = std::nullopt) {
  auto staging = util::spawn(kit.rt().executor(),
                             stage_engine_image(kit.context(), std::move(image), std::move(source),
                                                std::move(operation_id)),
                             "stage image");
  StagingRun run;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!staging.is_finished() && std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop notice a finished task even when no message comes.
    std::optional<core::WsMessage> message = kit.next_message(100ms);
    if (!message) continue;
    if (message->type == "worker:transfer_grant_refresh_request" && grant) {
      // The answer goes through text because it is built with nlohmann::json but delivered as the
      // result of the project's own parser.
      nlohmann::json answer{{"requestId", message->payload["requestId"]}, {"grant", *grant}};
      kit.host().requests().deliver(core::kTransferGrantRefresh, *json::parse(answer.dump()));
    }
    // Moving the message must come last, since the request id is read from it above.
    run.messages.push_back(std::move(*message));
  }
  auto joined = kit.rt().block_on(staging.join());
  EXPECT_TRUE(joined.has_value());
  if (joined) run.result = std::move(*joined);
  // The task may send messages and finish between two polls. They are still in the channel and
  // belong after those already read.
  for (auto& message : kit.sent()) run.messages.push_back(std::move(message));
  return run;
}

struct ScriptedEngineKit {
  // The version given here is the one in the request paths: pulls() and the scripted replies both
  // expect "/v1.41", so the three must change together.
  explicit ScriptedEngineKit(std::string_view name) : engine(dir / (std::string(name) + ".sock")) {
    kit.context()->docker_socket = engine.socket();
    kit.host().provide(std::make_shared<docker::EngineAccess>(docker::EngineAccess{"1.41", 10s}));
  }

  // Counts pull requests to the engine, LAN and upstream alike. It compares only the start of the
  // target, as the image is named in the query behind it.
  std::size_t pulls() const {
    std::size_t n = 0;
    for (const auto& request : engine.requests()) {
      if (request.method == "POST" && request.target.starts_with("/v1.41/images/create")) ++n;
    }
    return n;
  }

  // Declared before engine, whose socket path lies inside it. In the same way certs comes before
  // certs_env.
  TempDir dir;
  FakeEngine engine;
  ModuleKit kit;
  TempDir certs;
  ScopedEnv certs_env{"VLMR_DOCKER_CERTS_DIR", certs.path().string()};
};

// In each case the LAN step ends before the engine is asked, or there is no LAN source, and the
// one upstream pull then fails. The final error has to name both causes, LAN first.
TEST(EngineImageScripted, EveryLanFailureFallsBackUpstreamAndIsReportedWithIt) {
  TestIdentity identity;
  const std::string upstream =
      "upstream registry: pull docker.io/library/app:1: HTTP 500: registry is down";
  // "reg.lan/" has 8 bytes, and 8 + 118 = 126 is one more than the LAN encoding can hold.
  const std::string too_long_repo = "reg.lan/" + std::string(118, 'r');
  struct Case {
    std::string name;
    std::string image;
    std::optional<LanRegistrySource> source;
    std::string lan_part;  // empty: no LAN attempt
    bool identity = true;
  };
  const std::vector<Case> cases = {
      {"no LAN source", "app:1", std::nullopt, ""},
      {"slash", "app:1", LanRegistrySource{"10.0.0.5/x", 5000, "g", "peer-1"},
       "invalid registry host"},
      {"backslash", "app:1", LanRegistrySource{"10.0.0.5\\x", 5000, "g", "peer-1"},
       "invalid registry host"},
      {"nul", "app:1", LanRegistrySource{std::string("10.0.0.5\0x", 10), 5000, "g", "peer-1"},
       "invalid registry host"},
      {"no identity", "app:1", LanRegistrySource{"10.0.0.5", 5000, "g", "peer-1"},
       "load worker identity: ", false},
      {"long repository", too_long_repo + ":1", LanRegistrySource{"10.0.0.5", 5000, "g", "peer-1"},
       "image repository is too long for the LAN registry encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kit for each case, so the pull count, the messages and the trust directory start
    // empty.
    ScriptedEngineKit kit("e");
    kit.engine.on("POST", "/v1.41/images/create",
                  EngineReply::json(500, R"({"message":"registry is down"})"), true);
    std::optional<ScopedEnv> no_identity;
    // Points to a directory that was never created. The override lives inside the loop body and so
    // ends with its own case.
    if (!c.identity) no_identity.emplace("VLMR_IDENTITY_DIR", (kit.dir / "none").string());
    log::CaptureLogs logs;
    const StagingRun run = run_staging(kit.kit, c.image, c.source);

    ASSERT_FALSE(run.result.has_value());
    const std::string prefix = "All engine image sources failed for " + c.image + ": ";
    if (c.lan_part.empty()) {
      EXPECT_EQ(run.result.error(), prefix + upstream);
      EXPECT_EQ(run.activity_details(), std::vector<std::string>{"pulling from registry"});
    } else {
      const std::string lan = prefix + "LAN registry: " + c.lan_part;
      // Only the beginning is compared, because the identity error goes on with a detail this test
      // doesn't fix.
      EXPECT_EQ(run.result.error().substr(0, lan.size()), lan) << run.result.error();
      // The long repository is left out here, as its upstream error names another image than the
      // one in the expected text.
      if (c.image == "app:1") {
        EXPECT_TRUE(run.result.error().ends_with("; " + upstream));
      }
      EXPECT_TRUE(logs.contains("LAN image pull failed; falling back upstream"));
      EXPECT_EQ(run.activity_details(), (std::vector<std::string>{"pulling from LAN image registry",
                                                                  "pulling from registry"}));
    }
    // Only the upstream pull reached the engine, and no trust folder was made for a peer whose
    // name was refused.
    EXPECT_EQ(kit.pulls(), 1u);
    EXPECT_TRUE(fs::is_empty(kit.certs.path()));
    // This event goes with a successful pull, and here no source succeeded.
    EXPECT_TRUE(run.of_type("worker:images_event").empty());
    // The use marker is written even though the staging failed.
    EXPECT_TRUE(fs::exists(docker::image_use_marker_path(kit.kit.context()->runtime_dir, c.image)));
  }
}

// The engine refuses three pulls: LAN with the stale grant, LAN with the fresh one, then upstream.
// The second refusal must not cause another refresh, or a peer that keeps refusing could hold up
// the fallback without end.
TEST(EngineImageScripted, ARefusedGrantIsRefreshedOnceThenTheLanStepGivesUp) {
  TestIdentity identity;
  ScriptedEngineKit kit("e");
  // This one scripted reply serves all three pulls.
  kit.engine.on("POST", "/v1.41/images/create",
                EngineReply::json(401, R"({"message":"unauthorized: authentication required"})"),
                true);
  const StagingRun run =
      run_staging(kit.kit, "app:1", LanRegistrySource{"::1", 8300, "stale", "peer-1"}, "op-9",
                  std::string("fresh"));
  const std::string lan_image = "[::1]:8300/vlmr/" + hex_of("docker.io/library/app") + ":1";
  EXPECT_EQ(
      run.result,
      std::unexpected("All engine image sources failed for app:1: LAN registry: pull " + lan_image +
                      ": HTTP 401: unauthorized: authentication required; upstream registry: pull "
                      "docker.io/library/app:1: HTTP 401: unauthorized: authentication required"));
  const auto requests = run.of_type("worker:transfer_grant_refresh_request");
  // One request for three refusals: neither the second LAN refusal nor the upstream one asks the
  // controller again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload["sourceNodeId"], "peer-1");
  EXPECT_EQ(requests[0].payload["kind"], "registry");
  EXPECT_FALSE(requests[0].payload.contains("hfRepo"));
  EXPECT_EQ(kit.pulls(), 3u);

  // The phases went to the operation's tracker.
  for (const auto& message : run.of_type("worker:activity")) {
    EXPECT_EQ(message.payload["operationId"], "op-9");
    EXPECT_EQ(message.payload["activity"]["kind"], "image");
    EXPECT_EQ(message.payload["activity"]["name"], "app:1");
  }
  EXPECT_EQ(run.activity_details(),
            (std::vector<std::string>{"pulling from LAN image registry", "pulling from registry"}));

  // Docker looks up a registry's certificates in a folder named exactly like the authority in the
  // image name, so brackets and port are part of the folder name.
  const fs::path trust = kit.certs.path() / "[::1]:8300";
  EXPECT_EQ(testing::read_text(trust / "ca.crt"), identity.ca.cert_pem);
  EXPECT_EQ(testing::read_text(trust / "client.cert"), identity.client.cert_pem);
  EXPECT_EQ(testing::read_text(trust / "client.key"), identity.client.key_pem);
  // The private key may be readable by its owner only.
  EXPECT_EQ(mode_of(trust / "client.key"), 0600u);
}

// The missing socket is noticed before any phase is reported, so even the "pulling" activity is
// absent.
TEST(EngineImageScripted, WithoutAnEngineNothingIsTried) {
  ModuleKit kit;
  TempDir dir;
  kit.context()->docker_socket = dir / "absent.sock";
  auto staged = kit.rt().block_on(stage_engine_image(kit.context(), "app:1", std::nullopt, {}));
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().starts_with("docker socket unavailable: ")) << staged.error();
  EXPECT_TRUE(kit.sent().empty());
}

// ---- against dockerd ----------------------------------------------------------------------------

// `path` as the processes of the engine's own mount namespace see it (engine-peer.sh lays a
// private /etc/docker over the host's): through the root of one of them.
std::optional<fs::path> inside_engine(const EnginePeer& engine, const fs::path& path) {
  // Finds a process that descends from the engine's script and has another mount namespace than
  // this test. Its /proc/<pid>/root then leads to the files as that namespace sees them.
  const fs::path own = fs::read_symlink("/proc/self/ns/mnt");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips entries of /proc that are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path ns = fs::read_symlink(entry.path() / "ns/mnt", ec);
    // A process may have exited since the listing, or its link may be unreadable; both only mean
    // trying the next one. Processes sharing the test's namespace would show the host's files.
    if (ec || ns == own) continue;
    // Walk up the parents to the engine's starting script.
    std::string pid = name;
    // Stops at init or the kernel, and after 16 levels at the latest, so a process outside the
    // engine's tree can't keep the search going.
    for (int depth = 0; depth < 16 && pid != "0" && pid != "1"; ++depth) {
      // relative_path removes the leading slash. Appending an absolute path with "/" would discard
      // everything on the left and give the host's path.
      if (pid == std::to_string(engine.pid())) return entry.path() / "root" / path.relative_path();
      const std::string stat = testing::read_text(fs::path("/proc") / pid / "stat");
      // The process name stands in parentheses and may itself contain spaces or ")", so the fields
      // are counted from the last one. From "812 (a) b) S 640" the rest is "S 640", and 640 is the
      // parent to check next.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      rest >> state >> pid;
    }
  }
  return std::nullopt;
}

// Tags a local image for the plain registry and pushes it there. Returns the full reference, host
// and tag v1 included, under which the engine can pull it.
std::string pushed_to(const EnginePeer& engine, const RegistryPeer& registry,
                      std::string_view local, std::string_view repository) {
  const std::string repo = registry.host() + "/" + std::string(repository);
  const auto tagged = testing::engine_request(
      engine, "POST", fmt::format("/v1.41/images/{}/tag?repo={}&tag=v1", local, repo));
  EXPECT_EQ(tagged.status, 201u) << tagged.body;
  const auto pushed =
      testing::engine_request(engine, "POST", "/v1.41/images/" + repo + "/push?tag=v1", "{}");
  EXPECT_EQ(pushed.status, 200u);
  // The engine answers a push with 200 before the transfer is done and reports later errors in the
  // streamed body, so the status alone proves nothing.
  EXPECT_EQ(pushed.body.find("\"error\""), std::string::npos) << pushed.body;
  return repo + ":v1";
}

// Removes every image, so that a pull fetches every blob.
std::optional<std::string> engine_image_id(const EnginePeer& engine, const std::string& name) {
  const auto inspected = testing::engine_request(engine, "GET", "/v1.41/images/" + name + "/json");
  // A name the engine can't resolve gives an empty result, not a test failure, so callers can
  // check for presence.
  if (inspected.status != 200) return std::nullopt;
  return inspected.json()["Id"].get<std::string>();
}

class EngineImageDockerd : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_ENGINE(engine_);
    VLMR_REQUIRE_REGISTRY(registry_);
    kit_.context()->docker_socket = engine_.socket();
    kit_.host().provide(std::make_shared<docker::EngineAccess>(docker::EngineAccess{"1.41", 60s}));
  }

  // The engine and the registry are held by reference, while the kit, and with it the runtime
  // directory, belongs to one test.
  EnginePeer& engine_ = EnginePeer::docker();
  RegistryPeer& registry_ = RegistryPeer::for_docker();
  ModuleKit kit_;
};

// The LAN source offered here must be ignored: a local image needs no pull, no message and no
// grant. The use marker is still written and holds the reference itself.
TEST_F(EngineImageDockerd, APresentImageIsUsedAsItIsAndMarkedUsed) {
  testing::load_test_image(engine_, {"vlmr-test/present:1", {"true"}, {}, {}});
  const fs::path marker =
      docker::image_use_marker_path(kit_.context()->runtime_dir, "vlmr-test/present:1");
  const StagingRun run =
      run_staging(kit_, "vlmr-test/present:1", LanRegistrySource{"10.0.0.5", 5000, "g", "peer-1"});
  EXPECT_EQ(run.result, "vlmr-test/present:1");
  EXPECT_TRUE(run.messages.empty());
  EXPECT_EQ(testing::read_text(marker), "vlmr-test/present:1");
}

TEST_F(EngineImageDockerd, AnAliasCountsOnlyForItsOwnReferenceAndAnImageStillThere) {
  const std::string id =
      testing::load_test_image(engine_, {"vlmr-test/aliased:1", {"true"}, {}, {}});
  // This repository is never pushed, so staging can succeed only through the alias; any alias that
  // is rejected shows up as a failed upstream pull.
  const std::string image = registry_.host() + "/absent:v1";
  // The file is named after the requested reference, so the "another spelling" case is found under
  // this name and must be rejected by its content.
  const fs::path alias_path = image_aliases_dir(kit_.context()->runtime_dir, image);
  struct Case {
    std::string name;
    std::optional<std::string> alias;  // none: no file
    bool used;
  };
  const std::vector<Case> cases = {
      {"matching", R"({"canonical":")" + image + R"(","image_id":")" + id + R"("})", true},
      {"another spelling",
       R"({"canonical":")" + registry_.host() + R"(/absent:v1@sha256:0","image_id":")" + id +
           R"("})",
       false},
      {"image gone",
       R"({"canonical":")" + image + R"(","image_id":"sha256:)" + std::string(64, '0') + R"("})",
       false},
      {"unreadable", std::string("{\"canonical\":"), false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, which the "no file" case would otherwise find.
    fs::remove(alias_path);
    if (c.alias) {
      fs::create_directories(alias_path.parent_path());
      testing::write_text(alias_path, *c.alias);
    }
    const StagingRun run = run_staging(kit_, image, std::nullopt);
    if (c.used) {
      // An alias yields the image id, not the reference that was asked for.
      EXPECT_EQ(run.result, id);
      EXPECT_TRUE(run.messages.empty());
    } else {
      ASSERT_FALSE(run.result.has_value());
      // With no LAN source, the upstream error follows the prefix directly.
      const std::string failure =
          "All engine image sources failed for " + image + ": upstream registry: pull " + image;
      EXPECT_EQ(run.result.error().substr(0, failure.size()), failure) << run.result.error();
    }
  }
}

TEST_F(EngineImageDockerd, ATooLongRepositoryIsPulledUpstreamOnly) {
  const std::string local = testing::load_test_image(
      engine_, {.name = "vlmr-test/long:1",
                .cmd = {"true"},
                .own_layer = "EngineImageDockerd.ATooLongRepositoryIsPulledUpstreamOnly"});
  // With its registry's "127.0.0.1:<port>/" the repository is 126 bytes long.
  const std::string path = "t/" + std::string(126 - registry_.host().size() - 3, 'l');
  // The path fills the repository up to 126 bytes: a host of 14 characters leaves 126 - 14 - 3 =
  // 109 letters, where 3 stands for the slash and "t/".
  const std::string image = pushed_to(engine_, registry_, "vlmr-test/long:1", path);
  ASSERT_EQ(docker::parse_image_reference(image).repository.size(), 126u);
  // Without this the engine would still have the image, and staging would return before trying
  // either source.
  testing::forget_image(engine_, local);
  TempDir certs;
  ScopedEnv certs_env("VLMR_DOCKER_CERTS_DIR", certs.path().string());
  TestIdentity identity;

  log::CaptureLogs logs;
  const StagingRun run =
      run_staging(kit_, image, LanRegistrySource{"10.0.0.5", 5000, "g", "peer-1"}, "op-3");
  // An upstream pull returns the reference as given, whereas a pull from the LAN returns the image
  // id.
  EXPECT_EQ(run.result, image);
  const auto fallback = logs.find("LAN image pull failed; falling back upstream");
  ASSERT_TRUE(fallback.has_value());
  ASSERT_NE(fallback->field("error"), nullptr);
  EXPECT_EQ(*fallback->field("error"),
            "image repository is too long for the LAN registry encoding");
  EXPECT_TRUE(engine_image_id(engine_, image).has_value());
  // The name is refused before any certificates are written for the peer.
  EXPECT_TRUE(fs::is_empty(certs.path()));
  EXPECT_EQ(run.of_type("worker:images_event").size(), 1u);
  const std::vector<std::string> details = run.activity_details();
  // Progress texts of the pull itself may follow, depending on how long it takes, so only the
  // first two are fixed.
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details[0], "pulling from LAN image registry");
  EXPECT_EQ(details[1], "pulling from registry");
}

// The peer's registry as a worker's data gateway serves it: HTTPS at an address dockerd does not
// treat as insecure, client certificates of the cluster's CA required, the grant as password of
// the user "registry". It serves the plain registry's storage, where the tests push.
class EngineImageLan : public EngineImageDockerd {
 protected:
  void SetUp() override {
    EngineImageDockerd::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before its peers are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // One CA serves both directions. The worker hands it to the engine to verify this server
    // certificate, and the registry gets it as client CA to verify the worker's certificate. The
    // address must be in the certificate, because the engine connects by IP.
    const testing::TestCert server =
        testing::make_cert({.common_name = "lan registry",
                            .ip_addresses = {std::string(kPeerAddress)},
                            .server_auth = true},
                           &identity_.ca);
    testing::write_text(tls_.path() / "server.crt", server.cert_pem);
    testing::write_text(tls_.path() / "server.key", server.key_pem);
    testing::write_text(tls_.path() / "client-ca.crt", identity_.ca.cert_pem);
    // Starts only after the certificate files exist. Sharing the plain registry's storage makes
    // images pushed there available here without a push over TLS.
    lan_.emplace(engine_,
                 testing::RegistryPeerOptions{std::string(kPeerAddress), tls_.path(),
                                              std::string(kGoodGrant), registry_.storage()});
    VLMR_REQUIRE_REGISTRY(*lan_);
    // The staging code runs outside the engine's mount namespace, so the trust files must be
    // written through this path for dockerd to find them.
    std::optional<fs::path> certs = inside_engine(engine_, "/etc/docker/certs.d");
    ASSERT_TRUE(certs.has_value()) << "no process in the engine's mount namespace";
    certs_dir_ = *certs;
    certs_env_.emplace("VLMR_DOCKER_CERTS_DIR", certs_dir_.string());
  }

  // The port is known only once the registry has been created, so SetUp must have completed.
  LanRegistrySource source(std::string grant) const {
    return {std::string(kPeerAddress), lan_->port(), std::move(grant), "peer-1"};
  }

  static constexpr std::string_view kPeerAddress = "192.0.2.10";
  static constexpr std::string_view kGoodGrant = "grant-good";
  TestIdentity identity_;
  // Declared before lan_, so the registry is destroyed before the directory with its certificates.
  TempDir tls_;
  std::optional<RegistryPeer> lan_;
  fs::path certs_dir_;
  std::optional<ScopedEnv> certs_env_;
};

TEST_F(EngineImageLan, PullsOverMutualTlsAfterOneGrantRefreshAndRemembersTheImage) {
  const std::string image = "lan.example/vlmr-test/engine:v1";
  // The LAN step asks for the hex form of the repository, so the image has to be pushed under that
  // name and not under its own.
  const std::string repository = "vlmr/" + hex_of("lan.example/vlmr-test/engine");
  const std::string id = testing::load_test_image(
      engine_,
      {.name = "vlmr-test/lan-pulled:1",
       .cmd = {"true"},
       .own_layer = "EngineImageLan.PullsOverMutualTlsAfterOneGrantRefreshAndRemembersTheImage"});
  pushed_to(engine_, registry_, "vlmr-test/lan-pulled:1", repository);
  // Removes the local copy, so that the staging really has to pull.
  testing::forget_image(engine_, id);

  const StagingRun run =
      run_staging(kit_, image, source("grant-stale"), std::nullopt, std::string(kGoodGrant));
  // The id as result, in place of the reference, shows that the LAN pull succeeded.
  ASSERT_EQ(run.result, id) << (run.result ? "" : run.result.error()) << "\n" << lan_->log();

  const auto requests = run.of_type("worker:transfer_grant_refresh_request");
  // The stale grant is refused once, and the answer from run_staging lets the second pull through.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload["kind"], "registry");
  EXPECT_EQ(requests[0].payload["sourceNodeId"], "peer-1");
  EXPECT_EQ(run.of_type("worker:images_event").size(), 1u);
  EXPECT_EQ(run.activity_details(), std::vector<std::string>{"pulling from LAN image registry"});

  // Tagged with the reference's canonical name, and remembered.
  EXPECT_EQ(engine_image_id(engine_, image), id);
  const fs::path alias = image_aliases_dir(kit_.context()->runtime_dir, image);
  EXPECT_EQ(testing::read_text(alias),
            R"({"canonical":")" + image + R"(","image_id":")" + id + R"("})");
  const fs::path trust = certs_dir_ / fmt::format("{}:{}", kPeerAddress, lan_->port());
  EXPECT_EQ(testing::read_text(trust / "ca.crt"), identity_.ca.cert_pem);
  EXPECT_EQ(testing::read_text(trust / "client.cert"), identity_.client.cert_pem);
  EXPECT_EQ(mode_of(trust / "client.key"), 0600u);

  // Without its tag the image is found again through the alias, with no pull.
  testing::engine_request(engine_, "DELETE", "/v1.41/images/" + image);
  // The source carries the stale grant and no fresh one is supplied, so a pull attempt would leave
  // at least a message behind.
  const StagingRun again = run_staging(kit_, image, source("grant-stale"));
  EXPECT_EQ(again.result, id);
  EXPECT_TRUE(again.messages.empty());
}

// The repository is missing from the storage both registries share, so each source fails for
// itself. The good grant makes the LAN failure a missing image and not a refusal, which is why no
// refresh may be requested.
TEST_F(EngineImageLan, WhenBothSourcesFailBothAreReported) {
  const std::string image = registry_.host() + "/absent:v1";
  const StagingRun run = run_staging(kit_, image, source(std::string(kGoodGrant)));
  ASSERT_FALSE(run.result.has_value());
  // The host of the plain registry is part of the repository, so it is hex-encoded with it, while
  // the authority in front is that of the LAN peer.
  const std::string lan_image = fmt::format("{}:{}/vlmr/{}:v1", kPeerAddress, lan_->port(),
                                            hex_of(registry_.host() + "/absent"));
  const std::string& error = run.result.error();
  const std::string lan =
      "All engine image sources failed for " + image + ": LAN registry: pull " + lan_image + ": ";
  EXPECT_EQ(error.substr(0, lan.size()), lan) << error;
  const std::string upstream = "; upstream registry: pull " + image + ": ";
  // The search starts behind the LAN prefix, which proves the order of the two parts. The engine's
  // wording between them is left open.
  EXPECT_NE(error.find(upstream, lan.size()), std::string::npos) << error;
  EXPECT_TRUE(run.of_type("worker:transfer_grant_refresh_request").empty()) << error;
  EXPECT_TRUE(run.of_type("worker:images_event").empty());
}

}  // namespace
}  // namespace velmora::staging
