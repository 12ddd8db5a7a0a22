/*
 * Checks what an app launch asks of the Engine, what it leaves on disk and which error it answers
 * with. The first two tests compare the JSON bodies for container and network creation directly.
 * The others send a payload as the cmd:app_launch command and read back either the data or the
 * error text. One fixture points at a socket that does not exist, so reaching the socket error
 * proves the steps before it succeeded. The fixture derived from it adds a fake Engine, whose
 * request log shows the order of calls and the cleanup after a failed start.
 */
#include "modules/apps/launch.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_engine.hpp"
#include "module/host.hpp"
#include "modules/docker/watchers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"

namespace velmora::apps {
namespace {

namespace fs = std::filesystem;
using json::OJson;
using testing::EngineReply;

// The smallest payload the tests start from: ports, network, alias and command stay unset, so a
// test sees just what it adds. The variables are listed B before A on purpose, since the expected
// body has them ordered by name, A=1 and then B=2.
LaunchPayload base_launch() {
  LaunchPayload launch;
  launch.name = "vlmr-app-wiki";
  launch.image = "reg/wiki:1";
  launch.data_subdir = "apps/wiki";
  launch.container_data_path = " /data ";
  launch.env = {{"B", "2"}, {"A", "1"}};
  launch.restart_policy = "unless-stopped";
  return launch;
}

TEST(AppLaunchBody, CarriesOnlyWhatThePayloadGives) {
  // The bind string is passed in ready-made and its spaces must come through unchanged. Comparing
  // the whole object also proves that unset fields leave no key behind, such as Cmd or
  // NetworkingConfig.
  const OJson plain = launch_create_body(base_launch(), "/srv/data/apps/wiki: /data ");
  EXPECT_EQ(plain, OJson::parse(R"({
    "Image": "reg/wiki:1",
    "Env": ["A=1", "B=2"],
    "ExposedPorts": {},
    "HostConfig": {
      "Binds": ["/srv/data/apps/wiki: /data "],
      "PortBindings": {},
      "RestartPolicy": {"Name": "unless-stopped"},
      "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}}
    }
  })"));

  // With both ports given, the container port becomes the key 80/tcp in two places, and the host
  // port is written as the string "8080" and not as a number.
  LaunchPayload full = base_launch();
  full.host_port = 8080;
  full.container_port = 80;
  full.network = "vlmr-app-net";
  full.network_alias = "wiki";
  full.extra_hosts = {"host.docker.internal:host-gateway"};
  full.command = std::vector<std::string>{"serve", "--port", "80"};
  const OJson body = launch_create_body(full, "/d:/data");
  EXPECT_EQ(body["Cmd"], OJson::parse(R"(["serve","--port","80"])"));
  EXPECT_EQ(body["ExposedPorts"], OJson::parse(R"({"80/tcp":{}})"));
  EXPECT_EQ(body["HostConfig"]["PortBindings"],
            OJson::parse(R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]})"));
  EXPECT_EQ(body["HostConfig"]["NetworkMode"], "vlmr-app-net");
  EXPECT_EQ(body["HostConfig"]["ExtraHosts"],
            OJson::parse(R"(["host.docker.internal:host-gateway"])"));
  EXPECT_EQ(body["NetworkingConfig"],
            OJson::parse(R"({"EndpointsConfig":{"vlmr-app-net":{"Aliases":["wiki"]}}})"));

  // Publishing needs both ports. A host port alone has no container port to map to and leaves both
  // objects empty; a container port alone is exposed but gets no binding.
  struct Case {
    const char* what;
    std::optional<std::uint16_t> host_port;
    std::optional<std::uint16_t> container_port;
    const char* exposed;
  };
  const std::vector<Case> cases = {
      {"host port alone publishes nothing", 8080, std::nullopt, "{}"},
      {"container port alone is exposed only", std::nullopt, 80, R"({"80/tcp":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchPayload launch = base_launch();
    launch.host_port = c.host_port;
    launch.container_port = c.container_port;
    const OJson got = launch_create_body(launch, "/d:/data");
    EXPECT_EQ(got["ExposedPorts"], OJson::parse(c.exposed));
    EXPECT_EQ(got["HostConfig"]["PortBindings"], OJson::object());
  }

  // A network without an alias still needs its endpoint entry, which is then an empty object. A
  // command that is present but empty must give an empty Cmd array, unlike an absent command,
  // which gives no Cmd key.
  LaunchPayload bare_network = base_launch();
  bare_network.network = "vlmr-app-net";
  bare_network.command = std::vector<std::string>{};
  const OJson no_alias = launch_create_body(bare_network, "/d:/data");
  EXPECT_EQ(no_alias["NetworkingConfig"],
            OJson::parse(R"({"EndpointsConfig":{"vlmr-app-net":{}}})"));
  EXPECT_EQ(no_alias["Cmd"], OJson::array());
}

// The whole body is compared, so nulls, empty arrays and empty objects count as different values,
// and an added or dropped key fails the test.
TEST(AppLaunchBody, NetworkCreationUsesTheEngineDefaults) {
  EXPECT_EQ(network_create_body("vlmr-app-net"), OJson::parse(R"({
    "Name": "vlmr-app-net", "CheckDuplicate": false, "Driver": "", "Internal": false,
    "Attachable": false, "Ingress": false,
    "IPAM": {"Driver": null, "Config": [], "Options": null},
    "EnableIPv6": false, "Options": {}, "Labels": {}
  })"));
}

// Follows symbolic links and keeps the permission bits together with setuid, setgid and sticky. A
// path that cannot be read gives 0, which matches neither 0700 nor 0755, so a missing directory
// fails the comparisons below.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Launches against a data root of the test's own and an Engine socket that does not exist, so a
// launch that placed its data directory ends at the Engine.
class AppLaunchTest : public ::testing::Test {
 protected:
  // The apps directory is deliberately not created here, so a test can tell from its existence
  // whether a launch got as far as placing data.
  void SetUp() override {
    data_ = kit_.dir() / "data";
    outside_ = kit_.dir() / "outside";
    fs::create_directories(data_);
    fs::create_directories(outside_);
    // Set explicitly because the mode of a new directory depends on the umask, and a later test
    // expects exactly 0755.
    fs::permissions(outside_, fs::perms(0755));
    kit_.context()->docker_socket = kit_.dir() / "no-docker.sock";
    write_manifest(data_.string());
  }

  // The root is pasted into the JSON as it is, so it must not hold a quote or a backslash.
  void write_manifest(std::string_view data_root) {
    testing::write_text(kit_.context()->manifest_path,
                        R"({"image":"","dataRoot":")" + std::string(data_root) + R"("})");
  }

  // Gives a valid payload with the top-level keys of `changes` replaced or added. A value is
  // swapped whole, not merged, and a key cannot be removed this way.
  static OJson payload(OJson changes = OJson::object()) {
    OJson p = OJson::parse(R"({"name":"vlmr-app-wiki","image":"reg/wiki:1",)"
                           R"("dataSubdir":"apps/wiki","containerDataPath":"/data","env":{},)"
                           R"("extraHosts":[],"restartPolicy":"unless-stopped"})");
    for (auto& [key, value] : changes.items()) p[key] = value;
    return p;
  }

  // Folds the reply into one value: an object of data on success, the error text otherwise. A
  // missing reply becomes a string of its own, which then fails the text comparison instead of
  // breaking the lookup.
  OJson launch(const OJson& p) {
    OJson reply = kit_.command_text("cmd:app_launch", p.dump());
    if (reply.is_null()) return "no reply";
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  // A `want` that ends in three dots is a prefix: "cannot read manifest: ..." accepts any text
  // that begins with "cannot read manifest: ". This serves messages whose tail comes from the
  // system or the Engine. The assertion leaves just this helper, so the calling test goes on.
  static void expect_error(const OJson& answer, std::string_view want) {
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    const std::string text = answer.get<std::string>();
    if (want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, want);
    }
  }

  testing::ModuleKit kit_;
  fs::path data_;
  fs::path outside_;
};

// The expected end of a launch that passed every check and placed its directory while no Engine is
// there.
constexpr std::string_view kNoEngine = "docker socket unavailable: ...";

TEST_F(AppLaunchTest, RefusalsOfThePayloadAndManifestComeBeforeAnythingIsMade) {
  struct Case {
    OJson changes;
    std::string_view error;
  };
  // Each row breaks one field of a valid payload. The restart policy is matched exactly, so a
  // capital letter or a leading space is refused and echoed back unchanged, hence the two spaces
  // in the last message. A data path of blanks counts as missing.
  const std::vector<Case> cases = {
      {{{"name", "wiki"}},
       "bad payload: refusing to launch wiki: a companion app container must be named "
       "vlmr-app-<slug>"},
      {{{"dataSubdir", "apps"}},
       "bad payload: invalid dataSubdir apps: expected a path under apps/"},
      {{{"dataSubdir", "apps/../etc"}},
       "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {{{"containerDataPath", " \t "}}, "bad payload: containerDataPath is required"},
      {{{"restartPolicy", "Always"}}, "bad payload: unsupported restartPolicy Always"},
      {{{"restartPolicy", " no"}}, "bad payload: unsupported restartPolicy  no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    expect_error(launch(payload(c.changes)), c.error);
  }
  // None of the refused payloads may have created even the common parent directory.
  EXPECT_FALSE(fs::exists(data_ / "apps"));

  // A root of one space counts as not declared, which is a different answer from a manifest that
  // cannot be read.
  write_manifest(" ");
  expect_error(launch(payload()),
               "the node manifest declares no dataRoot — cannot place the app's data");
  fs::remove(kit_.context()->manifest_path);
  expect_error(launch(payload()), "cannot read manifest: ...");
  EXPECT_FALSE(fs::exists(data_ / "apps"));
}

TEST_F(AppLaunchTest, TheDataDirectoryIsMadePrivateBeforeTheEngineIsAsked) {
  // The socket error shows that the launch went past placing the directory, so the mode read next
  // is the one the launch gave it.
  expect_error(launch(payload({{"dataSubdir", "apps/wiki/db"}})), kNoEngine);
  EXPECT_EQ(mode_of(data_ / "apps" / "wiki" / "db"), 0700u);
}

// Each row plants one link below the apps root and expects a refusal that names where the link
// leads. The directories that a link could reach are checked after each row, because a mode change
// that followed a link would land there.
TEST_F(AppLaunchTest, LinksPlantedBelowTheAppsRootAreRefusedBeforeAnyModeChanges) {
  const fs::path apps = data_ / "apps";
  const fs::path system = kit_.dir() / "system";  // stands in for a tree such as /etc
  for (const fs::path& dir : {apps / "other" / "keep", apps / "real", system / "keep"}) {
    fs::create_directories(dir);
  }
  // All start at 0755, so a stray change to the private mode 0700 would be visible whatever the
  // umask was.
  for (const fs::path& dir : {apps, apps / "other", apps / "real", system, outside_}) {
    fs::permissions(dir, fs::perms(0755));
  }
  // The messages name a link's destination in resolved form but the requested path as it was
  // written. The temporary directory may itself lie behind a link, so the two forms are built
  // separately.
  const std::string root = fs::canonical(apps).string();
  const std::string outside = fs::canonical(outside_).string();

  struct Case {
    std::string subdir;
    fs::path link;  // below the apps root
    fs::path target;
    std::string error;
  };
  // Relative targets start from the directory that holds the link: "../other" in apps/a gives
  // apps/other, and ".." in apps/b gives the apps root itself. A link in the middle of a path
  // keeps the rest, so apps/e/x/db with x leading to other becomes other/db. Staying inside the
  // apps root does not help: a link to a neighbouring app is refused too.
  const std::vector<Case> cases = {
      {"apps/a/db", "a/db", "../other",
       "refusing to bind " + (apps / "a/db").string() + ": a symbolic link leads it to " + root +
           "/other"},
      {"apps/b/db", "b/db", "..",
       "refusing to bind " + (apps / "b/db").string() +
           ": it resolves to the whole apps data root"},
      {"apps/c/db", "c/db", system,
       "refusing to bind " + fs::canonical(system).string() + ": it resolves outside " +
           apps.string()},
      // Nothing is made where a dangling link points either.
      {"apps/d/db", "d/db", "../ghost",
       "refusing to bind " + (apps / "d/db").string() + ": a symbolic link leads it to " + root +
           "/ghost"},
      {"apps/e/x/db", "e/x", "../other",
       "refusing to bind " + (apps / "e/x/db").string() + ": a symbolic link leads it to " + root +
           "/other/db"},
      {"apps/alias/db", "alias", apps / "real",
       "refusing to bind " + (apps / "alias/db").string() + ": a symbolic link leads it to " +
           root + "/real/db"},
      {"apps/away", "away", outside_,
       "refusing to bind " + outside + ": it resolves outside " + apps.string()},
      {"apps/away/db", "away", outside_,
       "refusing to bind " + outside + "/db: it resolves outside " + apps.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdir);
    const fs::path link = apps / c.link;
    fs::create_directories(link.parent_path());
    // The last two rows share the link "away", and creating it twice would throw. The status is
    // that of the link itself, so the check does not depend on whether its target exists.
    if (!fs::exists(fs::symlink_status(link))) fs::create_directory_symlink(c.target, link);
    expect_error(launch(payload({{"dataSubdir", c.subdir}})), c.error);
    for (const fs::path& dir : {apps, apps / "other", apps / "real", system, outside_}) {
      EXPECT_EQ(mode_of(dir), 0755u) << dir;
    }
    // A refusal must leave the link as it was, neither replaced by a directory nor removed.
    EXPECT_TRUE(fs::is_symlink(link));
    // These are the places where creating the requested directory through a link would have left
    // something. The link's own status is used, so a dangling link there would be noticed too.
    for (const fs::path& made :
         {apps / "ghost", apps / "other" / "db", apps / "real" / "db", outside_ / "db"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << made;
    }
  }

  // An apps root that is itself a link is the operator's choice: both sides resolve through it.
  const fs::path other_data = kit_.dir() / "other-data";
  fs::create_directories(kit_.dir().path() / "elsewhere" / "apps");
  fs::create_directories(other_data);
  fs::create_directory_symlink(kit_.dir().path() / "elsewhere" / "apps", other_data / "apps");
  write_manifest(other_data.string());
  // Ending at the socket error means the launch was accepted, and the mode is then read at the
  // link's real destination.
  expect_error(launch(payload()), kNoEngine);
  EXPECT_EQ(mode_of(kit_.dir().path() / "elsewhere" / "apps" / "wiki"), 0700u);
}

// The Engine's side of a launch against a fake Engine whose answers each case sets.
class AppLaunchEngineTest : public AppLaunchTest {
 protected:
  // The base setup points at a missing socket, so it runs first and the fake Engine's socket
  // replaces that path afterwards. The version 1.41 provided here is what gives the expected
  // targets their /v1.41 prefix.
  void SetUp() override {
    AppLaunchTest::SetUp();
    engine_ = std::make_unique<testing::FakeEngine>(kit_.dir() / "docker.sock");
    kit_.context()->docker_socket = engine_->socket();
    kit_.host().provide(std::make_shared<docker::EngineAccess>(
        docker::EngineAccess{"1.41", std::chrono::seconds(30)}));
  }

  // Flattens the log into "METHOD target" strings in the order received, query included, so that a
  // whole exchange can be compared at once.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (const testing::EngineRequest& request : engine_->requests()) {
      seen.push_back(request.method + " " + request.target);
    }
    return seen;
  }

  std::unique_ptr<testing::FakeEngine> engine_;
};

// Plays a race: the network is missing at the first look, creating it answers 409 because it
// exists by then, and a second look finds it. The launch must carry on as if it had made the
// network itself.
TEST_F(AppLaunchEngineTest, ANetworkAnotherLaunchCreatedMeanwhileIsForgiven) {
  const std::string network = "/v1.41/networks/vlmr-app-net";
  // Answers just the first lookup with 404; the 200 reply registered next serves the second.
  engine_->on_times("GET", network, EngineReply::json(404, R"({"message":"not found"})"), 1);
  engine_->on("GET", network, EngineReply::json(200, R"({"Name":"vlmr-app-net"})"));
  engine_->on(
      "POST", "/v1.41/networks/create",
      EngineReply::json(409, R"({"message":"network with name vlmr-app-net already exists"})"));
  // The final true is given for the routes whose requests carry a query, here ?name= and in the
  // next test the options of the DELETE.
  engine_->on("POST", "/v1.41/containers/create",
              EngineReply::json(201, R"({"Id":"c1","Warnings":[]})"), true);
  engine_->on("POST", "/v1.41/containers/c1/start", EngineReply::text(204, ""));
  EXPECT_EQ(launch(payload({{"network", "vlmr-app-net"}})),
            OJson::parse(R"({"containerId":"c1"})"));
  // The second GET after the 409 is the point of this list: the conflict is confirmed by a lookup
  // before the container is created.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET " + network, "POST /v1.41/networks/create", "GET " + network,
                            "POST /v1.41/containers/create?name=vlmr-app-wiki",
                            "POST /v1.41/containers/c1/start"}));
}

TEST_F(AppLaunchEngineTest, FailuresOfTheEngineNameTheStep) {
  engine_->on("GET", "/v1.41/networks/vlmr-app-net",
              EngineReply::json(404, R"({"message":"network vlmr-app-net not found"})"));
  engine_->on("POST", "/v1.41/networks/create",
              EngineReply::json(500, R"({"message":"no free address pool"})"));
  engine_->on("POST", "/v1.41/containers/create",
              EngineReply::json(201, R"({"Id":"c1","Warnings":[]})"), true);
  engine_->on("DELETE", "/v1.41/containers/c1", EngineReply::text(204, ""), true);
  // A refused network name comes once the directory is made and the Engine open; the directory
  // stays.
  expect_error(launch(payload({{"dataSubdir", "apps/notes"}, {"network", "notes-net"}})),
               "bad payload: refusing to launch notes-net: a companion app container must be "
               "named vlmr-app-<slug>");
  EXPECT_EQ(mode_of(data_ / "apps" / "notes"), 0700u);
  // An empty log proves that the name was refused before the Engine was asked to look the network
  // up.
  EXPECT_TRUE(engine_->requests().empty());

  expect_error(launch(payload({{"network", "vlmr-app-net"}})),
               "cannot create the network vlmr-app-net: ...");
  // The previous check covers just the prefix, so this second launch looks for the Engine's own
  // reason in the rest of the message.
  EXPECT_NE(launch(payload({{"network", "vlmr-app-net"}}))
                .get<std::string>()
                .find("no free address pool"),
            std::string::npos);

  struct Case {
    std::string start_error;
    OJson changes;
    std::string_view error;
  };
  // Two Engine wordings mean a taken port, and the first is matched whatever its capitals. The
  // port in the answer comes from the payload and not from the Engine's text: the second row names
  // 8080 but sets no hostPort, so 0 is reported. Other reasons keep the name of the step as a
  // prefix.
  const std::vector<Case> cases = {
      {"driver failed programming external connectivity: Error starting userland proxy: listen "
       "tcp4 0.0.0.0:8080: bind: Address Already In Use",
       {{"hostPort", 8080}, {"containerPort", 80}},
       "host port 8080 is already in use"},
      {"Bind for 0.0.0.0:8080 failed: port is already allocated", OJson::object(),
       "host port 0 is already in use"},
      {"OCI runtime create failed: exec: serve: not found", OJson::object(),
       "start_container: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_error);
    // Each reply is good for one start, so the next row gets its own message and not this one
    // again.
    engine_->on_times("POST", "/v1.41/containers/c1/start",
                      EngineReply::json(500, R"({"message":")" + c.start_error + R"("})"), 1);
    // The log grows over the whole test, so a row counts from here: create, start and delete make
    // three, with no network lookup because these payloads name no network.
    const std::size_t before = engine_->requests().size();
    expect_error(launch(payload(c.changes)), c.error);
    const std::vector<std::string> seen = requests();
    // The container that did not start is removed, whatever the reason.
    ASSERT_EQ(seen.size(), before + 3);
    EXPECT_EQ(seen.back(), "DELETE /v1.41/containers/c1?v=false&force=true&link=false");
  }
}

}  // namespace
}  // namespace velmora::apps
