/*
 * Tests the `apply` subcommand by running the worker as a process, in two groups. The first gives
 * it manifests it must turn down and checks the exact error and that the directory stays as it
 * was. The second, built on a fixture, applies real manifests to a test docker engine: a test
 * writes the manifest, runs `apply()`, parses the JSON report from standard output, then asks the
 * engine itself what the containers look like.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_images.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Sets the manifest path and nothing else, neither an engine address nor a runtime directory,
// since the cases using it must all end in a configuration error.
ProcessResult apply_with(const fs::path& manifest) {
  ProcessOptions options;
  options.env["VLMR_MANIFEST_PATH"] = manifest.string();
  return run_worker({"apply"}, options);
}

TEST(ApplyCommand, ReportsWhyThereIsNothingToApplyAndNeverWritesTheManifest) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no file
    const char* err;
  };
  // The missing `dataRoot` is noticed only at the closing brace, which is the 21st character of
  // that manifest. In the blank image the `\t` is a JSON escape inside a raw string, so the worker
  // sees space, tab, space and must treat it like an empty name.
  const Case cases[] = {
      {"no manifest", nullptr,
       "[worker] config: cannot read manifest: No such file or directory (os error 2)\n"},
      {"unreadable manifest", R"({"image":"reg/app:1"})",
       "[worker] config: cannot read manifest: missing field `dataRoot` at line 1 column 21\n"},
      {"worker node", R"({"image":"","dataRoot":"/d"})",
       "[worker] config: manifest declares no app container — this is a worker node, nothing to "
       "apply\n"},
      {"blank image", R"({"image":" \t ","dataRoot":"/d"})",
       "[worker] config: manifest declares no app container — this is a worker node, nothing to "
       "apply\n"},
      {"controller manifest without its proxy",
       R"({"image":"reg/app:1","mode":"controller","dataRoot":"/d"})",
       "[worker] config: a controller manifest declares its proxy container (manifest.proxy, "
       "PRX-84)\n"},
      {"container name read as an option",
       R"({"image":"reg/app:1","containerName":"-v","dataRoot":"/d"})",
       "[worker] config: refusing container name \"-v\": it begins with \"-\" and docker would "
       "read it as an option\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path manifest = dir / "manifest.json";
    if (c.manifest != nullptr) write_text(manifest, c.manifest);
    auto r = apply_with(manifest);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.manifest != nullptr) EXPECT_EQ(read_text(manifest), c.manifest) << c.name;
    // The manifest must be the only entry left, so a lock or temporary file beside it fails the
    // case; with no manifest the directory must stay empty.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, c.manifest != nullptr ? 1u : 0u) << c.name;
  }
}

// The subcommand against the test engine: run inside the engine's network namespace, where the
// app's host-network port is.
class ApplyOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because loading the image below already needs the engine.
    VLMR_REQUIRE_ENGINE(EnginePeer::docker());
    load_test_image(EnginePeer::docker(), app_image("vlmr-test/app:1"));
    fs::create_directories(dir_ / "cache");
  }

  // `extra` is spliced in just before the closing brace, so it must be empty or start with a
  // comma. The directory paths are inserted without JSON escaping and must not contain quotes or
  // backslashes.
  std::string manifest_text(const std::string& extra) const {
    return R"({"image":"vlmr-test/app:1","containerName":"vlmr-app","networkMode":"host",)"
           R"("gpus":"none","restartPolicy":"no","dataRoot":")" +
           (dir_ / "data").string() + R"(","cacheDisks":[{"hostPath":")" +
           (dir_ / "cache").string() + R"("}])" + extra + "}";
  }

  ProcessResult apply() const {
    ProcessOptions options;
    options.env["VLMR_MANIFEST_PATH"] = (dir_ / "manifest.json").string();
    options.env["VLMR_RUNTIME_DIR"] = (dir_ / "run").string();
    options.env["DOCKER_HOST"] = "unix://" + EnginePeer::docker().socket();
    // The packaged docker client, whatever else this machine has on its PATH.
    const char* path = std::getenv("PATH");
    options.env["PATH"] = std::string("/usr/bin:") + (path != nullptr ? path : "/bin");
    return run_process(
        {"/usr/bin/nsenter", "--net=" + engine_network_namespace(EnginePeer::docker()).string(),
         worker_exe(), "apply"},
        options);
  }

  // Gives JSON null for any status but 200, so callers check `is_null()` before reading fields;
  // indexing a const null value would throw.
  nlohmann::json container(const std::string& name) const {
    EngineResponse r =
        engine_request(EnginePeer::docker(), "GET", "/v1.41/containers/" + name + "/json");
    return r.status == 200 ? r.json() : nlohmann::json();
  }

  TempDir dir_;
};

TEST_F(ApplyOnTheEngine, PrintsTheReportAndWaitsForAnApplyUnderWay) {
  write_text(dir_ / "manifest.json", manifest_text(""));
  // Another apply (a controller's, through the daemon) holds the apply lock: this one waits.
  fs::create_directories(dir_ / "run");
  // Must be held before the apply starts, and its path must lie in the directory that `apply()`
  // passes as VLMR_RUNTIME_DIR, or the two would not meet on the same lock.
  LockHolder other(dir_ / "run" / "app-container.lock");
  // std::launch::async is needed: a deferred call would not start until `get()`, and `wait_for`
  // would report deferred instead of timeout. Until `other.exit()` use EXPECT, not ASSERT, because
  // an early return would destroy this future first, and its destructor waits for a process that
  // is itself waiting for the lock.
  auto applying = std::async(std::launch::async, [&] { return apply(); });
  EXPECT_EQ(applying.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Still running after 300 ms could just mean slow, so this also checks that nothing was created
  // yet. It needs an engine that holds no `vlmr-app` container beforehand.
  EXPECT_TRUE(container("vlmr-app").is_null());
  other.exit();
  const ProcessResult r = applying.get();
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json report = nlohmann::json::parse(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["note"], "HTTP 200 on 127.0.0.1:8001/health");
  EXPECT_EQ(report["container"]["running"], true);
  // The report is const, so indexing needs the key to exist: both parts must be present as
  // explicit nulls when the manifest declares neither.
  EXPECT_EQ(report["database"], nullptr);
  EXPECT_EQ(report["proxy"], nullptr);
  const nlohmann::json app = container("vlmr-app");
  ASSERT_FALSE(app.is_null());
  const nlohmann::json binds = app["HostConfig"]["Binds"];
  const std::string cache = (dir_ / "cache").string();
  // The cache disk is mounted at the same path inside the container as on the host.
  EXPECT_NE(std::find(binds.begin(), binds.end(), cache + ":" + cache), binds.end())
      << binds.dump();
}

TEST_F(ApplyOnTheEngine, AControllerManifestBringsItsProxyUpThenLeavesItAlone) {
  write_text(dir_ / "manifest.json",
             manifest_text(R"(,"mode":"controller","proxy":{"containerName":"vlmr-proxy",)"
                           R"("listenPort":9443},"env":{"VLMR_PORT":"8001"})"));
  const ProcessResult first = apply();
  ASSERT_EQ(first.status, 0) << first.err;
  const nlohmann::json report = nlohmann::json::parse(first.out);
  // Compares the whole object, so an additional or missing key fails too.
  EXPECT_EQ(
      report["proxy"],
      (nlohmann::json{{"container", "vlmr-proxy"}, {"handover", false}, {"draining", nullptr}}));
  const nlohmann::json proxy = container("vlmr-proxy");
  ASSERT_FALSE(proxy.is_null());
  EXPECT_EQ(proxy["State"]["Running"], true);
  const nlohmann::json env = proxy["Config"]["Env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "VLMR_CONTROLLER_URLS=http://127.0.0.1:8001"),
            env.end())
      << env.dump();

  const ProcessResult again = apply();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(
      nlohmann::json::parse(again.out)["proxy"],
      (nlohmann::json{{"container", "vlmr-proxy"}, {"handover", false}, {"note", "up to date"}}));
  // Docker gives every new container a new id, so an equal id proves the second apply kept the
  // proxy rather than recreating it under the same name.
  EXPECT_EQ(container("vlmr-proxy")["Id"], proxy["Id"]);
  EXPECT_EQ(container("vlmr-app")["State"]["Running"], true);
}

}  // namespace
}  // namespace velmora::testing
