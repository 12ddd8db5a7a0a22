/*
 * Exercises the apply and update of the app container: building docker's arguments, refusing bad
 * input, locking, rolling back and recovering the embedded database. The tests of the first part
 * run a fake docker; FakeDocker hands it a rules file and a record folder through two environment
 * variables. Such a test writes its rules first, runs the apply, then compares the recorded calls
 * in number order with the expected ones. The RealAppApply tests at the end run the docker client
 * against a live engine and look at the containers and database files left behind. They share
 * fixed container names, so the fixture removes those containers after each test.
 */
#include "modules/appcontainer/apply.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_images.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kFakeDocker = std::string(VLMR_SOURCE_DIR) + "/tests/fakes/docker_cli/docker";
const std::string kRealDocker = "/usr/bin/docker";

// The starting point that tests alter one field at a time. The restart policy "no" and the gpus
// text "none" add no docker arguments, which keeps expected lists short. Host networking has an
// effect of its own: the apply stops the previous container before it starts the new one.
core::Manifest base_manifest(const fs::path& data_root) {
  core::Manifest m;
  m.image = "vlmr-test/app:1";
  m.container_name = "vlmr-app";
  m.mode = "worker";
  m.network_mode = "host";
  // The field takes either a text or a list of indices, so the value is spelled as a std::string
  // to pick the text form.
  m.gpus = std::string("none");
  m.restart_policy = "no";
  m.data_root = data_root.string();
  return m;
}

// What the fake docker recorded: each call's arguments and environment, in call order.
struct RecordedCall {
  // The program name is not among them: args[0] is the subcommand, such as "create" or "rm".
  std::vector<std::string> args;
  // Kept so that a test can check which values reached the client's own environment, as opposed to
  // its command line.
  std::map<std::string, std::string> env;
};

// Splitting at NUL keeps spaces and line breaks inside an item intact. A closing NUL adds no empty
// item at the end: "a\0b\0" gives a and b. A file that cannot be opened gives an empty list, not
// an error.
std::vector<std::string> nul_separated(const fs::path& file) {
  std::vector<std::string> items;
  std::ifstream in(file, std::ios::binary);
  for (std::string item; std::getline(in, item, '\0');) items.push_back(item);
  return items;
}

// Pairs N.args with N.env for every number found in the folder. The folder itself must exist,
// since the directory iterator throws otherwise.
std::vector<RecordedCall> recorded_calls(const fs::path& dir) {
  // A call killed at its limit may have taken its number and never written its record: the
  // numbers are read as they are, gaps and all.
  std::vector<int> numbers;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    // Each call leaves two files; looking at one kind counts the call once.
    if (entry.path().extension() != ".args") continue;
    try {
      // A stem that does not begin with a number makes stoi throw, and the file is passed over.
      numbers.push_back(std::stoi(entry.path().stem().string()));
    } catch (const std::exception&) {
    }
  }
  // Directory order is unspecified, and sorting the names as text would put 10 before 2, so the
  // numbers themselves are sorted to get the order of the calls.
  std::sort(numbers.begin(), numbers.end());
  std::vector<RecordedCall> calls;
  for (const int n : numbers) {
    RecordedCall call;
    call.args = nul_separated(dir / (std::to_string(n) + ".args"));
    for (const std::string& entry : nul_separated(dir / (std::to_string(n) + ".env"))) {
      // The split is at the first '=', as a value may hold more of them: "A=x=y" gives the name A
      // and the value "x=y". An entry without '=' is dropped.
      const std::size_t eq = entry.find('=');
      if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// The fake docker with its record folder and rules, for one test.
class FakeDocker {
 public:
  // The record folder is made up front so that calls() can list it even when docker was never run,
  // which is what the refusal tests check.
  FakeDocker() {
    fs::create_directories(dir_ / "calls");
    testing::write_text(dir_ / "rules", "");
  }

  // Replaces all the rules at once. A rule is one line: a pattern for the call, a tab, then the
  // result, such as ok, fail or hang with its text. Tests put narrow rules ahead of the catch-all
  // "*", so keep that order when adding one.
  void rules(const std::string& text) { testing::write_text(dir_ / "rules", text); }
  std::vector<RecordedCall> calls() const { return recorded_calls(dir_ / "calls"); }
  // Changes the program alone. Time limits and probe settings keep their defaults until a test
  // shortens them on its own copy.
  AppContainerOptions options() const {
    AppContainerOptions options;
    options.docker.program = kFakeDocker;
    return options;
  }

 private:
  // Must stay the first member: the two below build their values from its path while the object is
  // constructed. Destruction runs the other way round, so the environment guards go before the
  // folder does.
  TempDir dir_;
  ScopedEnv record_{"FAKE_DOCKER_RECORD", (dir_ / "calls").string()};
  ScopedEnv rules_{"FAKE_DOCKER_RULES", (dir_ / "rules").string()};
};

// Rules under which the image is present and `image` serves under the name "vlmr-app".
std::string serving_rules(std::string_view image) {
  // The container's inspect answer is a JSON array written on a single line, because a line break
  // would end the rule. The image name is pasted in without escaping and so must not hold a quote.
  // The "rm -f *" rule answers the removal of leftover containers that comes before the rename.
  return "image inspect *\tok []\n"
         "rm -f *\tok\n"
         "inspect --type container vlmr-app\tok "
         R"([{"State":{"Status":"running","Running":true},"Config":{"Image":")" +
         std::string(image) + "\"}}]\n";
}

// A call without arguments yields an empty string instead of being skipped, so positions and
// counts still match the recorded calls.
std::vector<std::string> subcommands(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> out;
  for (const RecordedCall& call : calls) out.push_back(call.args.empty() ? "" : call.args[0]);
  return out;
}

// Compares the whole argument list, which checks the order and also the absence of flags that a
// manifest should not produce.
TEST(AppCreateArguments, FollowTheManifestInDockersOrder) {
  struct Case {
    const char* name;
    // Applied to a fresh base manifest for each case, so no change carries over to the next one.
    std::function<void(core::Manifest&)> change;
    std::vector<std::string> secrets;
    std::vector<std::string> want;
    // Has a default so that the cases without secrets can leave it out; where it is set, the
    // expected list names it after "--env-file".
    std::string env_file = {};
  };
  const std::vector<std::string> head = {"create", "--name", "vlmr-app"};
  // The docker socket, the run folder and the data root each appear at the same path inside the
  // container as on the host, so a path written by one side means the same on the other.
  const std::vector<std::string> mounts = {"-v", "/var/run/docker.sock:/var/run/docker.sock",
                                           "-v", "/run/w:/run/w",
                                           "-v", "/data:/data"};
  // Puts lists one after another, so that a case spells out just the arguments that differ between
  // the shared head, the mounts and the image.
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"restart no, host network, gpus none: no --restart, --gpus or -p",
       [](core::Manifest& m) { m.ports["8080/tcp"] = 18080; },
       {},
       join({head, {"--network", "host"}, mounts, {"vlmr-test/app:1"}})},
      {"an empty index list adds no --gpus",
       [](core::Manifest& m) { m.gpus = std::vector<std::uint32_t>{}; },
       {},
       join({head, {"--network", "host"}, mounts, {"vlmr-test/app:1"}})},
      {"indices, restart policy, bridge ports",
       [](core::Manifest& m) {
         // A list of indices becomes a single argument, joined by commas: {0, 2} gives
         // "device=0,2".
         m.gpus = std::vector<std::uint32_t>{0, 2};
         m.restart_policy = "unless-stopped";
         m.network_mode = "bridge";
         // The key is the container's port and the value the host's, while docker wants the host
         // first: this gives "18080:8080/tcp". The key is passed as written, so "9000" gets no
         // protocol added.
         m.ports["8080/tcp"] = 18080;
         m.ports["9000"] = 19000;
       },
       {},
       join({head,
             {"--restart", "unless-stopped", "--network", "bridge", "--gpus", "device=0,2"},
             mounts,
             {"-p", "18080:8080/tcp", "-p", "19000:9000", "vlmr-test/app:1"}})},
      {"a device text, cache disks, env then the secrets' env file",
       [](core::Manifest& m) {
         // A text other than "none" goes to docker unchanged.
         m.gpus = std::string("all");
         // The host path, the container path and the read-only flag combine to
         // "/disks/a:/models:ro".
         m.cache_disks.push_back({"/disks/a", std::nullopt, "/models", std::nullopt, true});
         // A blank container path falls back to the host path, and without the read-only flag no
         // ":ro" follows: "/disks/b:/disks/b".
         m.cache_disks.push_back({"/disks/b", std::nullopt, " ", std::nullopt, false});
         // B is set before A, yet A is expected first: the entries come out sorted by name,
         // whatever the order of insertion. The value "x=y" shows that a further '=' is kept.
         m.env["B"] = "2";
         m.env["A"] = "x=y";
       },
       {"API_TOKEN", "VLMR_CLAIM_CODE"},
       join({head,
             {"--network", "host", "--gpus", "all"},
             mounts,
             {"-v", "/disks/a:/models:ro", "-v", "/disks/b:/disks/b", "-e", "A=x=y", "-e", "B=2",
              "--env-file", "/run/w/s/1.env", "vlmr-test/app:1"}}),
       "/run/w/s/1.env"},
      // docker lays "-e" over the env file: the env entry would win over the secret.
      {"an env entry named like a secret is left to the secret",
       [](core::Manifest& m) {
         // Expected to vanish from the "-e" arguments, while Z beside it stays.
         m.env["API_TOKEN"] = "from-env";
         m.env["Z"] = "1";
       },
       {"API_TOKEN"},
       join({head,
             {"--network", "host"},
             mounts,
             {"-e", "Z=1", "--env-file", "/run/w/s/1.env", "vlmr-test/app:1"}}),
       "/run/w/s/1.env"},
  };
  for (const Case& c : cases) {
    core::Manifest m = base_manifest("/data");
    c.change(m);
    // The secrets are given by name only; their values never enter this call, so they cannot end
    // up in the argument list.
    EXPECT_EQ(app_create_arguments(m, "/run/w", c.secrets, c.env_file), c.want) << c.name;
  }
}

// Every case must fail with its exact message and leave no trace. All cases share one fake docker,
// so the single check after the loop covers the calls of all of them.
TEST(AppContainerApply, RefusesBeforeAnyDockerCallWhenTheInputIsBad) {
  TempDir dir;
  FakeDocker docker;
  testing::write_text(dir / "token", "  t0ken \n");
  testing::write_text(dir / "two-lines", "-----BEGIN-----\nAAAA\n-----END-----\n");
  // Looked at, never made: the refusal comes before anything is created.
  const fs::path never_made = "/etc/vlmr-app-data-root-never-made";
  // Gives a path that looks like a plain temporary folder but leads into /etc, so the check has to
  // follow links and not just compare text.
  fs::create_directory_symlink("/etc", dir / "etc-link");
  struct Case {
    const char* name;
    std::function<void(core::Manifest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a blank image", [](core::Manifest& m) { m.image = " "; },
       "manifest has no app container image"},
      {"an image read as an option", [](core::Manifest& m) { m.image = "--privileged"; },
       "refusing image \"--privileged\": it begins with \"-\" and docker would read it as an "
       "option"},
      {"a container name read as an option", [](core::Manifest& m) { m.container_name = "-d"; },
       "refusing container name \"-d\": it begins with \"-\" and docker would read it as an "
       "option"},
      {"an invalid manifest", [](core::Manifest& m) { m.container_name = ""; },
       "manifest.containerName is empty"},
      {"a cache disk that is not there",
       [&](core::Manifest& m) { m.cache_disks.push_back({(dir / "nodisk").string()}); },
       "cache disk path does not exist: " + (dir / "nodisk").string() + " (is the disk mounted?)"},
      {"an unreadable secret",
       [&](core::Manifest& m) {
         // One readable secret and one missing: the error names DB_PASSWORD alone, so it lists the
         // secrets that failed and not all those configured.
         m.secrets_ref["API_TOKEN"] = (dir / "token").string();
         m.secrets_ref["DB_PASSWORD"] = (dir / "nosuch").string();
       },
       "cannot read secret files: DB_PASSWORD (" + (dir / "nosuch").string() +
           "): No such file or directory (os error 2)"},
      {"a secret of two lines, which docker's env file cannot carry",
       [&](core::Manifest& m) { m.secrets_ref["CERT"] = (dir / "two-lines").string(); },
       "cannot pass the secret CERT (" + (dir / "two-lines").string() +
           ") to the container: its value holds a line break, and docker's env file carries one "
           "line per variable"},
      {"a secret name docker's env file would read as another",
       [&](core::Manifest& m) { m.secrets_ref["A B"] = (dir / "token").string(); },
       "cannot pass the secret A B (" + (dir / "token").string() +
           ") to the container: its name \"A B\" cannot be a variable of docker's env file"},
      {"the root as data root", [](core::Manifest& m) { m.data_root = "/"; },
       "refusing dataRoot /: Browse to a specific subdirectory before selecting a cache folder."},
      {"a data root in a system tree",
       [&](core::Manifest& m) { m.data_root = never_made.string(); },
       "refusing dataRoot " + never_made.string() + ": \"" + never_made.string() +
           "\" is at or under the system directory /etc"},
      {"a data root reached through a link into a system tree",
       [&](core::Manifest& m) {
         // The last part of the path does not exist, so resolving must work for the part that does
         // and append the rest. The message shows both forms: the path from the manifest and the
         // /etc path it leads to.
         m.data_root = (dir / "etc-link" / never_made.filename()).string();
       },
       "refusing dataRoot " + (dir / "etc-link" / never_made.filename()).string() + ": \"" +
           never_made.string() + "\" is at or under the system directory /etc"},
      {"a relative data root", [](core::Manifest& m) { m.data_root = "data"; },
       "refusing dataRoot data: path must be absolute"},
      {"a data root going up",
       [&](core::Manifest& m) { m.data_root = (dir / "up" / ".." / ".." / "etc").string(); },
       "refusing dataRoot " + (dir / "up" / ".." / ".." / "etc").string() +
           ": path traversal ('..') is not allowed"},
  };
  for (const Case& c : cases) {
    core::Manifest m = base_manifest(dir / "data");
    c.change(m);
    auto applied = run_app_container_apply(m, dir / "manifest.json", dir / "run", docker.options());
    // Stops the test here on an unexpected success, because calling error() on an expected that
    // holds a value is undefined.
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), c.error) << c.name;
  }
  // Bad input has to be found before the first docker call, even a harmless inspect.
  EXPECT_TRUE(docker.calls().empty());
  EXPECT_FALSE(fs::exists(never_made));
  EXPECT_FALSE(fs::exists(dir / "up"));

  // A cache disk that exists but lies in a system tree. As /etc is present, the refusal cannot
  // come from the check for missing disks. Only the path is looked for in the message, not its
  // full wording.
  core::Manifest policy = base_manifest(dir / "data");
  policy.cache_disks.push_back({"/etc"});
  auto refused =
      run_app_container_apply(policy, dir / "manifest.json", dir / "run", docker.options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("/etc"), std::string::npos) << refused.error();
  EXPECT_TRUE(docker.calls().empty());
}

// The rename is the first step that touches the serving container, so when it fails there is
// nothing to undo.
TEST(AppContainerApply, AFailingRenameLeavesTheServingContainerAsItWas) {
  TempDir dir;
  FakeDocker docker;
  docker.rules(serving_rules("vlmr-test/app:1") +
               "rename *\tfail 1 Error response from daemon: rename refused\n");
  auto applied = run_app_container_apply(base_manifest(dir / "data"), dir / "manifest.json",
                                         dir / "run", docker.options());
  ASSERT_FALSE(applied);
  // The message is built from the subcommand and the text docker gave for the failure.
  EXPECT_EQ(applied.error(), "docker rename failed: Error response from daemon: rename refused");
  // The two rm calls clear containers left by earlier applies, under the "-old" and "-failed"
  // names. Nothing follows the refused rename: no create, stop or start.
  EXPECT_EQ(subcommands(docker.calls()),
            (std::vector<std::string>{"image", "inspect", "rm", "rm", "rename"}));
}

TEST(AppContainerApply, RefusesADatabaseTheHostCannotSee) {
  TempDir dir;
  FakeDocker docker;
  // The serving image differs from the manifest's "vlmr-test/app:1", which makes this apply a new
  // release.
  docker.rules(serving_rules("vlmr-test/app:0"));
  core::Manifest m = base_manifest(dir / "data");
  // Lies outside the data root, the folder that is mounted into the container at its host path, so
  // the host has no way to reach these files.
  m.env["VLMR_PGDATA"] = "/var/lib/elsewhere/pgdata";
  auto applied = run_app_container_apply(m, dir / "manifest.json", dir / "run", docker.options());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "the embedded database /var/lib/elsewhere/pgdata is not under the "
            "bind-mounted data root " +
                (dir / "data").string() + ": the host cannot copy it");
  // Refused before the serving container was touched.
  EXPECT_EQ(subcommands(docker.calls()),
            (std::vector<std::string>{"image", "inspect", "rm", "rm"}));
}

TEST(AppContainerApply, NeverRunsTwoContainersOnOneEmbeddedDatabase) {
  TempDir dir;
  FakeDocker docker;
  // The catch-all comes last and answers the calls that the serving rules leave open, such as
  // rename, create, stop and start.
  docker.rules(serving_rules("vlmr-test/app:1") + "*\tok\n");
  fs::create_directories(dir / "data" / "pgdata");
  // PostgreSQL keeps this file at the top of its data directory; the tests write it to make the
  // folder count as a database.
  testing::write_text(dir / "data" / "pgdata" / "PG_VERSION", "16\n");
  core::Manifest m = base_manifest(dir / "data");
  // With host networking the previous container would be stopped first in any case. Here the
  // shared database is the one reason left for that order.
  m.network_mode = "none";
  m.env["VLMR_PGDATA"] = (dir / "data" / "pgdata").string();
  AppContainerOptions options = docker.options();
  // The window bounds how long the new container is watched. 200 ms with a look every 50 ms leaves
  // room for about four looks and keeps the test quick.
  options.probe.window = 200ms;
  options.probe.interval = 50ms;
  // The same image again, so no snapshot: still the previous container stops before the new one
  // starts, as the new one would otherwise open the database the previous one has open.
  auto applied = run_app_container_apply(m, dir / "manifest.json", dir / "run", options);
  ASSERT_TRUE(applied) << applied.error();
  std::vector<std::string> lifecycle;
  for (const RecordedCall& call : docker.calls()) {
    // Only the order of stop and start matters here. The container name is read from the second
    // argument, so this expects no option between the subcommand and the name.
    if (call.args[0] == "stop" || call.args[0] == "start") {
      lifecycle.push_back(call.args[0] + " " + call.args[1]);
    }
  }
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"stop vlmr-app-old", "start vlmr-app"}));
  // The snapshot folder must be missing, as the image did not change.
  EXPECT_FALSE(fs::exists(dir / "data" / "pgdata.pre-update"));
}

TEST(AppContainerUpdate, APullThatNeverEndsIsKilledAtItsLimit) {
  TempDir dir;
  FakeDocker docker;
  docker.rules("pull *\thang\n");
  AppContainerOptions options = docker.options();
  // The pull has a limit of its own, apart from the limits per subcommand. It is shortened because
  // the rule above never answers, and the test would otherwise wait for the full default.
  options.docker.pull_limit = 1s;
  auto updated = run_app_container_update(base_manifest(dir / "data"), dir / "run",
                                          SnapshotChoice::kYes, options);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "docker pull gave up after 1s");
  // Nothing but the pull was called. (A loaded machine may kill the hung stand-in before it has
  // noted its own start, so the pull itself may be missing from the record.)
  const std::vector<std::string> called = subcommands(docker.calls());
  EXPECT_LE(called.size(), 1u);
  for (const std::string& subcommand : called) EXPECT_EQ(subcommand, "pull");
}

// A docker client that hangs must not leave the host without its app: the apply kills the call,
// reports the limit and goes through the rollback.
TEST(AppContainerApply, ADockerCallThatNeverEndsIsKilledAndThePreviousContainerComesBack) {
  struct Case {
    // Serves both as the start of the rule's pattern and as the key of the limit to shorten, so it
    // has to be the bare subcommand.
    const char* hung;
    std::string error;
    // The calls after the hung one: the previous container takes its name back and runs again.
    std::vector<std::string> after;
  };
  // By the time of the stop the new container already exists under the name vlmr-app, so it has to
  // be removed before the previous one can take that name back. For the create only the last two
  // calls are compared, and whatever precedes them is left open.
  const std::vector<Case> cases = {
      {"create",
       "docker create gave up after 0.3s",
       {"rename vlmr-app-old vlmr-app", "start vlmr-app"}},
      // Host networking stops the previous container before the new one starts.
      {"stop",
       "docker stop gave up after 0.3s",
       {"rm -f vlmr-app", "rename vlmr-app-old vlmr-app", "start vlmr-app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hung);
    TempDir dir;
    FakeDocker docker;
    // The hanging rule has to stand first, as the "*" at the end would match the same call.
    docker.rules(std::string(c.hung) + " *\thang\n" + serving_rules("vlmr-test/app:1") + "*\tok\n");
    AppContainerOptions options = docker.options();
    // Only the hung call has a short bound: the calls that bring the previous container back keep
    // theirs, however slowly a loaded machine starts the stand-in.
    options.docker.subcommand_limits[c.hung] = 300ms;
    auto applied = run_app_container_apply(base_manifest(dir / "data"), dir / "manifest.json",
                                           dir / "run", options);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    // The last calls bring the previous container back. (A loaded machine may kill the hung
    // stand-in before it has noted its own start, so they are found from the end.)
    std::vector<std::string> calls;
    for (const RecordedCall& call : docker.calls()) {
      calls.push_back(fmt::format("{}", fmt::join(call.args, " ")));
    }
    // Without this guard a shorter list would make the iterator below point before the beginning.
    ASSERT_GE(calls.size(), c.after.size());
    // Compares only the tail of the list, as many calls as the case expects.
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(c.after.size()),
                                       calls.end()),
              c.after);
  }
}

TEST(AppContainerApply, ApplyAndUpdateWaitForTheApplyLock) {
  TempDir dir;
  FakeDocker docker;
  // Stops the apply at its first call, once it got that far.
  docker.rules("image inspect *\tfail 1 stop here\npull *\tfail 1 no such image\n");
  // The apply has not run yet, so the test makes the folder in which the lock file is to lie.
  fs::create_directories(dir / "run");
  testing::LockHolder other(dir / "run" / std::string(kApplyLockName));
  // The async policy matters: a deferred call would not start until get(), and wait_for would
  // report deferred and not a timeout.
  auto applying = std::async(std::launch::async, [&] {
    return run_app_container_apply(base_manifest(dir / "data"), dir / "manifest.json", dir / "run",
                                   docker.options());
  });
  // Whatever the machine's speed, the apply cannot get past the lock while it is held.
  EXPECT_EQ(applying.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(docker.calls().empty());
  // Has to come before get(), which would otherwise wait for an apply that is itself waiting for
  // this lock.
  other.exit();
  auto applied = applying.get();
  ASSERT_FALSE(applied);
  // Proves that the apply went on after the release: the image inspect failed, so it tried a pull,
  // and the pull's failure ended it.
  EXPECT_EQ(applied.error(), "docker pull failed: no such image");
}

TEST(AppContainerApply, AWaitForTheApplyLockEndsWhenItsWorkIsStopped) {
  TempDir dir;
  FakeDocker docker;
  fs::create_directories(dir / "run");
  util::Runtime rt(1, 1);
  testing::LockHolder other(dir / "run" / std::string(kApplyLockName));
  // Atomic because the blocking job sets it while the test's thread polls it.
  std::atomic<bool> began{false};
  // Stays empty until the apply has returned, which tells "no result yet" from a failure. The test
  // reads it only after the task is finished, so it needs no lock.
  std::optional<std::expected<json::OJson, std::string>> applied;
  // The captures live in this lambda object and not in the coroutine's frame. It therefore needs a
  // name and must outlive the task; calling a temporary lambda would leave the coroutine with
  // dangling references.
  auto apply = [&]() -> util::Task<void> {
    auto job = [&] {
      began = true;
      applied = run_app_container_apply(base_manifest(dir / "data"), dir / "manifest.json",
                                        dir / "run", docker.options());
    };
    // The apply blocks its thread while it waits for the lock, so it runs as a blocking job and
    // not on the executor.
    auto running = util::spawn_blocking(std::move(job));
    co_await std::move(running);
  };
  auto task = util::spawn(rt.executor(), apply());
  // Waiting for the job to begin makes sure that the abort meets a running apply, which then fills
  // in the result. It may not have reached the lock yet, but the lock is held throughout, so the
  // outcome is the same.
  ASSERT_TRUE(testing::eventually([&] { return began.load(); }));
  // The worker stopping aborts its node work: an apply still waiting for another one's lock
  // gives up instead of holding the stop until the other ends.
  task.abort();
  // The other holder still has the lock at this point, so finishing shows that the wait was given
  // up and not satisfied.
  ASSERT_TRUE(testing::eventually([&] { return task.is_finished(); }, 10s));
  ASSERT_TRUE(applied.has_value());
  ASSERT_FALSE(*applied);
  EXPECT_EQ(applied->error(), "cannot lock the app container apply at " +
                                  (dir / "run" / std::string(kApplyLockName)).string() +
                                  ": the worker is stopping");
  EXPECT_TRUE(docker.calls().empty());
}

// A stand-in for docker that, before it hands the call to the fake, copies the env file named by
// "--env-file" with its mode and its folder's mode into `record`: the file is gone by the time
// the apply returns.
fs::path env_file_recorder(const fs::path& dir, const fs::path& record) {
  // The script keeps the previous argument in a variable, so the argument that follows
  // "--env-file" is the one copied. Its exec replaces the shell, so the fake's output and exit
  // status reach the caller directly. The record path and the fake's path stand between single
  // quotes and must not hold one themselves.
  const fs::path script = dir / "docker";
  testing::write_text(script, fmt::format(R"sh(#!/bin/bash
prev=
for arg in "$@"; do
  if [[ $prev == --env-file ]]; then
    cat -- "$arg" > '{0}/content'
    stat -c %a -- "$arg" > '{0}/mode'
    stat -c %a -- "$(dirname -- "$arg")" > '{0}/folder-mode'
  fi
  prev=$arg
done
exec '{1}' "$@"
)sh",
                                          record.string(), kFakeDocker));
  // A newly written file is not executable, and the apply starts this script as its docker
  // program.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Runs once with a create that works and once with one that fails, because the env file must be
// gone in both cases.
TEST(AppContainerApply, SecretsReachTheContainerOnlyThroughAPrivateEnvFile) {
  // Names that would change how the client itself runs, were they in its environment.
  const std::map<std::string, std::string> secrets = {
      {"DOCKER_CONFIG", "/tmp/hostile-docker-config"},
      {"DOCKER_HOST", "tcp://hostile.invalid:2375"},
      {"HOME", "/tmp/hostile-home"},
      {"LD_PRELOAD", "/tmp/hostile-preload.so"},
  };
  struct Case {
    const char* name;
    std::string create_rule;
  };
  const std::vector<Case> cases = {
      {"the create succeeds", "create *\tok 0123abcd\n"},
      {"the create fails", "create *\tfail 1 Error response from daemon: no\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeDocker docker;
    docker.rules("image inspect *\tok []\n" + c.create_rule + "*\tok\n");
    fs::create_directories(dir / "record");
    core::Manifest m = base_manifest(dir / "data");
    for (const auto& [name, value] : secrets) {
      // The added line break must not reach the container; the content compared below has the
      // trimmed values.
      testing::write_text(dir / name, value + "\n");
      m.secrets_ref[name] = (dir / name).string();
    }
    AppContainerOptions options = docker.options();
    // Replaces the program but keeps the rules and the record, since the script passes each call
    // on to the fake docker.
    options.docker.program = env_file_recorder(dir.path(), dir / "record").string();
    options.probe.window = 200ms;
    options.probe.interval = 50ms;
    (void)run_app_container_apply(m, dir / "manifest.json", dir / "run", options);

    // The create is recorded whether it succeeds or not, so the result of the apply is of no
    // interest here. The list needs a name because the iterators below point into it.
    const std::vector<RecordedCall> calls = docker.calls();
    auto create = std::ranges::find_if(
        calls, [](const RecordedCall& call) { return call.args.at(0) == "create"; });
    ASSERT_NE(create, calls.end());
    auto flag = std::ranges::find(create->args, "--env-file");
    ASSERT_NE(flag, create->args.end());
    // The flag must be followed by a value before the next line may read it.
    ASSERT_NE(flag + 1, create->args.end());
    const fs::path env_file = *(flag + 1);
    // The env file lies in a folder of its own directly below the run folder, as in run/x/y.env,
    // so that folder can have a stricter mode than the run folder.
    EXPECT_EQ(env_file.parent_path().parent_path(), dir / "run");
    // One NAME=value line per secret, sorted by name.
    EXPECT_EQ(testing::read_text(dir / "record" / "content"),
              "DOCKER_CONFIG=/tmp/hostile-docker-config\nDOCKER_HOST=tcp://hostile.invalid:2375\n"
              "HOME=/tmp/hostile-home\nLD_PRELOAD=/tmp/hostile-preload.so\n");
    // Readable and writable for the owner alone; the folder's 700 likewise keeps other users from
    // listing or entering it.
    EXPECT_EQ(testing::read_text(dir / "record" / "mode"), "600\n");
    EXPECT_EQ(testing::read_text(dir / "record" / "folder-mode"), "700\n");
    for (const RecordedCall& call : calls) {
      for (const auto& [name, value] : secrets) {
        // Looks for the value anywhere within an argument, so a form such as "-e NAME=value" would
        // be caught too.
        EXPECT_EQ(std::ranges::find_if(
                      call.args,
                      [&](const std::string& arg) { return arg.find(value) != std::string::npos; }),
                  call.args.end())
            << fmt::format("{}", fmt::join(call.args, " "));
        // A name like HOME is usually set for the client anyway. Its presence is therefore fine,
        // and only the secret's value under that name counts as a leak.
        auto seen = call.env.find(name);
        EXPECT_TRUE(seen == call.env.end() || seen->second != value) << name;
      }
    }
    // The file is removed while its folder stays, empty.
    EXPECT_FALSE(fs::exists(env_file));
    EXPECT_TRUE(fs::is_empty(env_file.parent_path()));
  }
}

// Copying the files of a database that is still running could give an unusable snapshot, so a stop
// that fails has to end the apply.
TEST(AppContainerApply, AFailedStopOfThePreviousContainerEndsTheApplyBeforeAnyCopy) {
  TempDir dir;
  FakeDocker docker;
  // A new release over an embedded database: the previous container must be stopped for the copy.
  docker.rules(serving_rules("vlmr-test/app:0") +
               "stop vlmr-app-old\tfail 1 Error response from daemon: cannot stop container\n"
               "*\tok\n");
  fs::create_directories(dir / "data" / "pgdata");
  testing::write_text(dir / "data" / "pgdata" / "PG_VERSION", "16\n");
  core::Manifest m = base_manifest(dir / "data");
  m.env["VLMR_PGDATA"] = (dir / "data" / "pgdata").string();
  auto applied = run_app_container_apply(m, dir / "manifest.json", dir / "run", docker.options());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "docker stop failed: Error response from daemon: cannot stop container");
  std::vector<std::string> after;
  bool seen = false;
  for (const RecordedCall& call : docker.calls()) {
    // The flag is raised after this line, so the stop itself is not in the list, only what follows
    // it.
    if (seen) after.push_back(fmt::format("{}", fmt::join(call.args, " ")));
    seen = seen || call.args[0] == "stop";
  }
  // The plain rollback: the new container is removed, and the previous one gets its name back and
  // is started again.
  EXPECT_EQ(after, (std::vector<std::string>{"rm -f vlmr-app", "rename vlmr-app-old vlmr-app",
                                             "start vlmr-app"}));
  // Neither a finished snapshot nor a partial copy may exist.
  EXPECT_FALSE(fs::exists(dir / "data" / "pgdata.pre-update"));
  EXPECT_FALSE(fs::exists(dir / "data" / "pgdata.partial"));
}

// The starting state is that of an apply cut off after its rename: no container has the name
// vlmr-app, and the previous one waits, exited, as vlmr-app-old. The next apply has to rename it
// back before the usual removal of leftovers, which would otherwise delete it.
TEST(AppContainerApply, FinishesTheRollbackOfAnInterruptedApplyFirst) {
  struct Case {
    const char* name;
    std::string rename_rule;
    // Without a value the result of the apply is not checked, and only the first calls are
    // compared.
    std::optional<std::string> error;
    // The first calls of the apply.
    std::vector<std::string> first;
  };
  const std::vector<Case> cases = {
      {"the previous container takes its name back and is replaced as usual",
       "",
       std::nullopt,
       {"inspect --type container vlmr-app", "inspect --type container vlmr-app-old",
        "rename vlmr-app-old vlmr-app", "rm -f vlmr-app-old", "rm -f vlmr-app-failed",
        "rename vlmr-app vlmr-app-old", "create"}},
      {"a previous container that cannot take its name back is left alone",
       "rename vlmr-app-old vlmr-app\tfail 1 Error response from daemon: busy\n",
       "docker rename failed: Error response from daemon: busy",
       {"inspect --type container vlmr-app", "inspect --type container vlmr-app-old",
        "rename vlmr-app-old vlmr-app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeDocker docker;
    // The case's own rename rule stands in front, so it wins over the "*" at the end when the case
    // has one.
    docker.rules(
        c.rename_rule + "image inspect *\tok []\n" +
        "inspect --type container vlmr-app\tfail 1 Error: No such object: vlmr-app\n"
        "inspect --type container vlmr-app-old\tok "
        R"([{"State":{"Status":"exited","Running":false},"Config":{"Image":"vlmr-test/app:1"}}])"
        "\n*\tok\n");
    AppContainerOptions options = docker.options();
    options.probe.window = 200ms;
    options.probe.interval = 50ms;
    auto applied = run_app_container_apply(base_manifest(dir / "data"), dir / "manifest.json",
                                           dir / "run", options);
    if (c.error) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), *c.error);
    }
    std::vector<std::string> first;
    for (const RecordedCall& call : docker.calls()) {
      // The image check is no part of the rollback and is left out of the comparison; the count at
      // the end allows for it.
      if (call.args[0] == "image") continue;
      // The create has a long argument list that is tested elsewhere, so the subcommand is enough.
      first.push_back(call.args[0] == "create" ? "create"
                                               : fmt::format("{}", fmt::join(call.args, " ")));
      if (first.size() == c.first.size()) break;
    }
    EXPECT_EQ(first, c.first);
    // The extra one is the image call skipped above: three expected calls make four in all.
    // Nothing may follow the refused rename, least of all a removal of the previous container.
    if (c.error) EXPECT_EQ(docker.calls().size(), c.first.size() + 1);
  }
}

// ---- against the real engine -----------------------------------------------------------------

constexpr std::string_view kApp = "vlmr-test/app:1";
// The same app under another name: a new release that works.
constexpr std::string_view kAppNext = "vlmr-test/app:1b";
// A release that migrates the database and then dies.
constexpr std::string_view kAppMigratesAndDies = "vlmr-test/app:2";
// A release that cannot run on a migrated database.
constexpr std::string_view kAppStrict = "vlmr-test/app:strict";

// Gives each test its own data and run folders and a client bound to the test engine. The images
// differ in the environment they are built with, which decides whether the app migrates, exits or
// refuses a migrated database.
class RealAppApply : public ::testing::Test {
 protected:
  static EnginePeer& peer() { return EnginePeer::docker(); }

  void SetUp() override {
    VLMR_REQUIRE_ENGINE(peer());
    testing::load_test_image(peer(), testing::app_image(std::string(kApp)));
    testing::load_test_image(peer(), testing::app_image(std::string(kAppNext)));
    // The text after APP_FATAL comes back in the error that the failed release test expects.
    testing::load_test_image(peer(), testing::app_image(std::string(kAppMigratesAndDies),
                                                        {"APP_MIGRATE=1", "APP_EXIT=1",
                                                         "APP_FATAL=migration 7 failed"}));
    testing::load_test_image(
        peer(), testing::app_image(std::string(kAppStrict), {"APP_REFUSE_MIGRATED=1"}));
    // The docker client reads DOCKER_HOST to find its engine. The guard is an optional because the
    // socket is asked for only after the engine check above.
    docker_host_.emplace("DOCKER_HOST", "unix://" + peer().socket());
    options_.docker.program = kRealDocker;
    // Long enough for a loaded machine to start the app; every failure here ends the probe early.
    options_.probe.window = 60s;
    options_.probe.interval = 100ms;
    fs::create_directories(dir_ / "data" / "pgdata");
  }

  // The app serves on the engine's host network: a container left running would hold its port for
  // the tests that come after in the same process (the probe's among them).
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp was skipped or failed, so there may be no engine to
    // talk to.
    if (!peer().running()) return;
    // These are the three names an apply can leave behind. The force flag also removes a running
    // container, and the answer is ignored because a name may well be absent.
    for (const char* name : {"vlmr-app", "vlmr-app-old", "vlmr-app-failed"}) {
      (void)testing::engine_request(peer(), "DELETE",
                                    std::string("/v1.41/containers/") + name + "?force=1");
    }
  }

  core::Manifest manifest(std::string_view image) const {
    core::Manifest m = base_manifest(dir_ / "data");
    m.image = std::string(image);
    m.env["VLMR_PGDATA"] = (dir_ / "data" / "pgdata").string();
    return m;
  }

  // Until this is called the pgdata folder is empty and an apply sees no database. Tests choose by
  // this call whether the database steps take part.
  void add_database() const {
    testing::write_text(dir_ / "data" / "pgdata" / "PG_VERSION", "16\n");
  }

  // Takes the lock and calls the inner apply itself, so that a test can pass the snapshot choice.
  std::expected<json::OJson, std::string> apply(
      const core::Manifest& m, SnapshotChoice choice = SnapshotChoice::kAutomatic) {
    std::expected<json::OJson, std::string> result;
    testing::in_network_of(peer(), [&] {
      auto lock = lock_app_apply(dir_ / "run");
      // A failure here leaves only the lambda, not the test: the result then keeps its default
      // value, while the failure is still recorded.
      ASSERT_TRUE(lock) << lock.error();
      const DockerCli docker(options_.docker);
      result = apply_app_container(docker, m, dir_ / "run", choice,
                                   default_apply_steps(docker, options_, ProxyDrains()));
    });
    return result;
  }

  // Any answer but 200 gives a null value, so is_null() serves as the check that no container has
  // this name.
  nlohmann::json inspect(const std::string& name) const {
    testing::EngineResponse r =
        testing::engine_request(peer(), "GET", "/v1.41/containers/" + name + "/json");
    return r.status == 200 ? r.json() : nlohmann::json();
  }

  TempDir dir_;
  std::optional<ScopedEnv> docker_host_;
  AppContainerOptions options_;
};

TEST_F(RealAppApply, AppliesTheAppAndReplacesItOnTheNextApply) {
  // The blanks and the line break are trimmed on the way: the container's environment is expected
  // to hold "API_TOKEN=s3cret".
  testing::write_text(dir_ / "token", " s3cret \n");
  fs::create_directories(dir_ / "cache");
  core::Manifest m = manifest(kApp);
  m.secrets_ref["API_TOKEN"] = (dir_ / "token").string();
  // This file does not exist, and yet the apply succeeds: a missing claim code is left out of the
  // environment, where other secrets would cause a refusal.
  m.secrets_ref["VLMR_CLAIM_CODE"] = (dir_ / "no-claim-code-yet").string();
  m.cache_disks.push_back({(dir_ / "cache").string(), std::nullopt, "/models", std::nullopt, true});

  auto first = apply(m);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ((*first)["note"], "HTTP 200 on 127.0.0.1:8001/health");
  EXPECT_EQ((*first)["container"]["running"], true);
  EXPECT_EQ((*first)["container"]["image"], std::string(kApp));
  EXPECT_EQ((*first)["container"]["health"], nullptr);
  EXPECT_EQ((*first)["database"], nullptr);
  EXPECT_EQ((*first)["proxy"], nullptr);

  const nlohmann::json created = inspect("vlmr-app");
  ASSERT_TRUE(created.is_object());
  // Kept to show that the next apply makes a new container even though the image is the same.
  const std::string first_id = created["Id"];
  const nlohmann::json binds = created["HostConfig"]["Binds"];
  EXPECT_NE(std::find(binds.begin(), binds.end(), (dir_ / "cache").string() + ":/models:ro"),
            binds.end())
      << binds.dump();
  EXPECT_NE(std::find(binds.begin(), binds.end(),
                      (dir_ / "data").string() + ":" + (dir_ / "data").string()),
            binds.end());
  const nlohmann::json env = created["Config"]["Env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "API_TOKEN=s3cret"), env.end()) << env.dump();
  for (const auto& entry : env)
    EXPECT_FALSE(entry.get<std::string>().starts_with("VLMR_CLAIM_CODE"));

  // The same image again: no database step, a new container, and nothing left aside.
  add_database();
  auto second = apply(m);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["database"], nullptr);
  EXPECT_NE(inspect("vlmr-app")["Id"], first_id);
  EXPECT_TRUE(inspect("vlmr-app-old").is_null());

  // A new release: the database is copied before it starts.
  auto third = apply(manifest(kAppNext));
  ASSERT_TRUE(third) << third.error();
  // The report names the snapshot, which lies beside the database folder and not inside it.
  EXPECT_EQ((*third)["database"],
            (json::OJson{{"snapshot", (dir_ / "data" / "pgdata.pre-update").string()}}));
  EXPECT_EQ(testing::read_text(dir_ / "data" / "pgdata.pre-update" / "PG_VERSION"), "16\n");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "pgdata.partial"));

  // The operator chose no snapshot, and an external database is never copied.
  auto fourth = apply(manifest(kApp), SnapshotChoice::kNo);
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ((*fourth)["database"],
            (json::OJson{{"snapshot", nullptr},
                         {"skipped", "the release adds no migration to this database"}}));
  // The manifest still names the local database folder as well. DATABASE_URL takes precedence, so
  // there is no copy although the image changed.
  core::Manifest external = manifest(kAppNext);
  external.env["DATABASE_URL"] = "postgres://db.example/app";
  auto fifth = apply(external);
  ASSERT_TRUE(fifth) << fifth.error();
  EXPECT_EQ((*fifth)["database"],
            (json::OJson{{"snapshot", nullptr},
                         {"skipped",
                          "an external database is configured (DATABASE_URL): its backups are its "
                          "operator's"}}));
}

TEST_F(RealAppApply, AFailedReleaseIsKeptAsideAndThePreviousContainerComesBack) {
  // No database: the previous container is simply back, with no recovery to report.
  ASSERT_TRUE(apply(manifest(kApp)));
  // The comparison by id below shows that the very same container came back, not a new one made
  // from the same image.
  const std::string previous_id = inspect("vlmr-app")["Id"];
  core::Manifest failing = manifest(kAppMigratesAndDies);
  auto applied = apply(failing);
  ASSERT_FALSE(applied);
  const std::string& error = applied.error();
  // The message starts with the probe's reason, followed by the app's FATAL line picked out of the
  // log, and then the last log lines in full.
  EXPECT_TRUE(
      error.starts_with("new container failed health check: container exited (status: "
                        "exited)\n[controller] FATAL: migration 7 failed\n--- last lines "
                        "of the container ---\n"))
      << error;
  EXPECT_NE(error.find("\nthe failed container is kept, stopped, as vlmr-app-failed — full log: "
                       "docker logs vlmr-app-failed (replaced by the next apply, removed by vlmr "
                       "uninstall --purge)"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("database recovery"), std::string::npos) << error;
  EXPECT_EQ(inspect("vlmr-app")["Id"], previous_id);
  EXPECT_EQ(inspect("vlmr-app")["State"]["Running"], true);
  // The failed container is stopped but not removed, so its log can still be read.
  EXPECT_EQ(inspect("vlmr-app-failed")["State"]["Running"], false);
  EXPECT_TRUE(inspect("vlmr-app-old").is_null());
}

// Walks through three outcomes after a release has migrated the database and died: the previous
// container was not running, its image copes with the migrated database, or it needs the snapshot.
TEST_F(RealAppApply, AFailedReleaseOnAMigratedDatabaseIsRecovered) {
  add_database();
  const fs::path db = dir_ / "data" / "pgdata";
  const std::string snapshot = (dir_ / "data" / "pgdata.pre-update").string();
  const std::string aside = (dir_ / "data" / "pgdata.after-failed-update").string();
  struct Case {
    const char* name;
    std::string_view previous;
    // Decides how far the recovery goes: a container that was stopped before the update is put
    // back stopped and does not get tried on the database.
    bool previous_running;
    std::string outcome;
  };
  // The snapshot case has to stay last, because the checks after the loop look at the files it
  // leaves.
  const std::vector<Case> cases = {
      {"stopped before the update", kApp, false,
       "previous_container_stopped — the previous container is back, stopped as it was; the "
       "snapshot stays at " +
           snapshot},
      {"serves the migrated database", kApp, true,
       "previous_image_on_migrated_database — the previous image serves the migrated database (" +
           db.string() + "); the snapshot stays at " + snapshot + ", unused"},
      {"needs the snapshot", kAppStrict, true,
       "snapshot_restored — the previous image failed on the migrated database (container exited "
       "(status: exited)); the snapshot was restored and it serves (HTTP 200 on "
       "127.0.0.1:8001/health) — writes since the snapshot are lost, the migrated database is "
       "kept at " +
           aside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the mark that the failed release of the case before left in the database, so that
    // each case starts unmigrated. Removing a file that is not there is no error.
    fs::remove(db / "MIGRATED");
    ASSERT_TRUE(apply(manifest(c.previous)));
    // Stopped through the engine and not by the apply, as an operator might have done before
    // updating.
    if (!c.previous_running) {
      testing::engine_json(peer(), "POST", "/containers/vlmr-app/stop?t=1");
    }
    auto applied = apply(manifest(kAppMigratesAndDies));
    ASSERT_FALSE(applied);
    const std::string want = "\ndatabase recovery (VER-22): " + c.outcome;
    // The recovery report is the last part of the message; the log lines before it vary and are
    // not compared.
    EXPECT_TRUE(applied.error().ends_with(want)) << applied.error();
    EXPECT_EQ(inspect("vlmr-app")["Config"]["Image"], std::string(c.previous));
    // The previous container returns to the state it had before the update, running or stopped.
    EXPECT_EQ(inspect("vlmr-app")["State"]["Running"], c.previous_running);
    EXPECT_EQ(inspect("vlmr-app-failed")["Config"]["Image"], std::string(kAppMigratesAndDies));
  }
  // The restored snapshot serves; the migrated database waits aside for the operator.
  EXPECT_FALSE(fs::exists(db / "MIGRATED"));
  // The migrated files are moved aside and not deleted, since they hold what was written after the
  // snapshot.
  EXPECT_TRUE(fs::exists(fs::path(aside) / "MIGRATED"));
  EXPECT_EQ(testing::read_text(db / "PG_VERSION"), "16\n");
}

}  // namespace
}  // namespace velmora::docker
