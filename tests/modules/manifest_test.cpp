/*
 * Checks the manifest on its way from JSON text to a struct and out again, and the rules for
 * installing over an existing one. Parsing fills in defaults, refuses unknown top-level members
 * and brings version 1 manifests to version 2. The file form holds all members and is what gets
 * written to disk, while the controller form is a reduced view without secret references. Merging
 * and the list of lost members both set a previous manifest against a freshly rendered one. Most
 * tests build their input with must_parse or full_manifest.
 */
#include "modules/manifest.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using json::OJson;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

Manifest must_parse(std::string_view text) {
  auto manifest = parse_manifest(text);
  // EXPECT is used because ASSERT needs a function that returns void. The error text is evaluated
  // only when the check fails, and the caller then goes on with a default manifest.
  EXPECT_TRUE(manifest.has_value()) << manifest.error() << "\n" << text;
  return manifest.value_or(Manifest{});
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

// A manifest that sets every member, to catch a member the forms or the reader drop.
Manifest full_manifest() {
  // The values differ from the defaults where a default exists, for example bridge against host. A
  // member dropped on the way out would come back as its default and break the equality check.
  Manifest m;
  m.image = "registry.local/app:1";
  m.container_name = "app";
  m.mode = "controller";
  m.cluster = "east";
  m.network_mode = "bridge";
  m.gpus = std::vector<std::uint32_t>{0, 2};
  m.restart_policy = "always";
  m.data_root = "/data";
  // One disk has its optional members set and the other has none, so both spellings of an optional
  // reach the output forms.
  m.cache_disks = {CacheDisk{"/mnt/a", "fast", "/models", 100.0, true},
                   CacheDisk{"/mnt/b", std::nullopt, std::nullopt, std::nullopt, false}};
  // The subpath, mount port and gid stay unset, and the file form is expected to write them as
  // null.
  NfsOrigin nfs;
  nfs.host = "10.0.0.5";
  nfs.export_path = "/export/models";
  nfs.nfs_port = 2049;
  nfs.uid = 1000;
  m.shared_origin = nfs;
  m.shared_origin_inventory = false;
  // Given out of order on purpose: the map sorts its keys as text, so 443 is written before
  // 8080/tcp.
  m.ports = {{"8080/tcp", 18080}, {"443", 8443}};
  m.env = {{"B", "2"}, {"A", "1"}};
  m.secrets_ref = {{"db", "vault:kv/db-password"}, {"api", "vault:kv/api-key"}};
  m.led_binary = "/usr/local/bin/led";
  m.peer_serve = PeerServe{false, 250, 8};
  m.eviction = EvictionPolicy{true, 12.5};
  m.external_rental = true;
  ProxyContainer proxy;
  proxy.container_name = "app-proxy";
  proxy.listen_port = 9000;
  proxy.drain_timeout_secs = 60;
  proxy.env = {{"X", "y"}};
  m.proxy = proxy;
  return m;
}

TEST(ManifestRead, MinimalManifestTakesEveryDefaultAndWritesThemAll) {
  const Manifest m = must_parse(R"({"image":"","dataRoot":"/data"})");
  EXPECT_FALSE(is_controller_manifest(m));
  // The file spells out each default, so it records the values in force and does not depend on
  // what a later reader would fill in.
  EXPECT_EQ(manifest_file_text(m), R"({
  "schemaVersion": 2,
  "image": "",
  "containerName": "gpu-velmora",
  "mode": "worker",
  "cluster": "default",
  "networkMode": "host",
  "gpus": "all",
  "restartPolicy": "unless-stopped",
  "dataRoot": "/data",
  "cacheDisks": [],
  "sharedOrigin": null,
  "sharedOriginInventory": true,
  "ports": {},
  "env": {},
  "secretsRef": {},
  "ledBinary": null,
  "peerServe": {
    "enabled": true,
    "aggregateMiBps": 0,
    "maxSessions": 4
  },
  "eviction": {
    "allowUnmanaged": false,
    "freeSpaceFloorGb": null
  },
  "externalRental": false,
  "proxy": null
})");
}

TEST(ManifestRead, RefusalsCarryTheReaderTextAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text breaks one rule, and the position tells where reading stopped. With "image":5 the
  // digit is character 10 of the line, hence column 10. In the text spread over several lines the
  // offending 1 is character 12 of the second line, since columns start again on each line. The
  // order of the names in the unknown field message is part of the expected text, so a new member
  // has to be added there too.
  const Case cases[] = {
      {"{}", "missing field `image` at line 1 column 2"},
      {R"({"image":""})", "missing field `dataRoot` at line 1 column 12"},
      {R"({"image":"","dataRoot":"/d","bogus":1})",
       "unknown field `bogus`, expected one of `schemaVersion`, `image`, `containerName`, `mode`, "
       "`cluster`, `networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, "
       "`sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, "
       "`peerServe`, `eviction`, `externalRental`, `proxy` at line 1 column 35"},
      {R"({"image":"","image":"x","dataRoot":"/d"})",
       "duplicate field `image` at line 1 column 19"},
      {R"({"image":5,"dataRoot":"/d"})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\n  \"image\": 1,\n  \"dataRoot\": \"/d\"\n}",
       "invalid type: integer `1`, expected a string at line 2 column 12"},
      {R"({"image":"","dataRoot":"/d","sharedOrigin":{"kind":"s3"}})",
       "unknown variant `s3`, expected `path` or `nfs` at line 1 column 55"},
      {R"({"image":"","dataRoot":"/d","sharedOrigin":{"hostPath":"/o"}})",
       "missing field `kind` at line 1 column 60"},
      {R"({"image":"","dataRoot":"/d","sharedOrigin":{"kind":"nfs","host":"h"}})",
       "missing field `export` at line 1 column 68"},
      {R"({"image":"x","dataRoot":"/d","proxy":{"listenPort":1,"extra":1}})",
       "unknown field `extra`, expected one of `containerName`, `listenPort`, "
       "`drainTimeoutSecs`, `env` at line 1 column 60"},
      {R"({"image":"","dataRoot":"/d","gpus":true})",
       "data did not match any variant of untagged enum Gpus at line 1 column 39"},
      {R"({"image":"","dataRoot":"/d","gpus":[0,-1]})",
       "data did not match any variant of untagged enum Gpus at line 1 column 41"},
      {R"({"image":"","dataRoot":"/d","ports":{"80":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 47"},
      {R"({"image":"","dataRoot":"/d","sharedOriginInventory":null})",
       "invalid type: null, expected a boolean at line 1 column 56"},
      {R"({"image":"","dataRoot":"/d"} x)", "trailing characters at line 1 column 30"},
      {"{\"image\":\"\xff\",\"dataRoot\":\"/d\"}",
       "invalid unicode code point at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    // ASSERT is needed here, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(ManifestRead, SubRecordsIgnoreUnknownKeysAndPeerServeTakesTheLowerCaseSpelling) {
  // The keys x, y, z and w are unknown but ignored, because they sit inside sub-records. The top
  // level refuses such keys, and so does the proxy record, as the refusal cases show.
  const Manifest m =
      must_parse(R"({"image":"","dataRoot":"/d","cacheDisks":[{"hostPath":"/a","x":1}],)"
                 R"("sharedOrigin":{"kind":"path","hostPath":"/o","y":2},)"
                 R"("peerServe":{"aggregateMibps":7,"z":3},"eviction":{"w":true},"gpus":"0,1"})");
  // The file form writes aggregateMiBps, and this spelling with a small b is accepted on reading
  // only.
  EXPECT_EQ(m.peer_serve.aggregate_mibps, 7u);
  EXPECT_EQ(m.cache_disks.at(0).host_path, "/a");
  EXPECT_EQ(m.shared_origin, SharedOrigin(PathOrigin{"/o"}));
  // A string is kept as it stands and not split into indices, so it differs from the list form [0,
  // 1].
  EXPECT_EQ(m.gpus, Gpus(std::string("0,1")));

  // Both spellings fill the same member, so giving both is a duplicate, reported under the name
  // that the writer uses.
  auto both = parse_manifest(
      R"({"image":"","dataRoot":"/d","peerServe":{"aggregateMiBps":1,"aggregateMibps":2}})");
  ASSERT_FALSE(both.has_value());
  EXPECT_THAT(both.error(), ::testing::StartsWith("duplicate field `aggregateMiBps`"));
}

TEST(ManifestRead, ArrayFormGivesMembersInOrder) {
  // Elements follow the member order of the file form, starting with schemaVersion. The nine given
  // here reach as far as dataRoot, the ninth member.
  const Manifest m = must_parse(
      R"([2, "reg/app:1", "app", "controller", "default", "host", "all", "always", "/d"])");
  EXPECT_EQ(m.image, "reg/app:1");
  EXPECT_EQ(m.mode, "controller");
  EXPECT_EQ(m.data_root, "/d");
  // Members past the end of the array take their defaults.
  EXPECT_EQ(m.peer_serve, PeerServe{});
  // One element fills schemaVersion and leaves the required image without a value, so a short
  // array is refused with the length it reached.
  EXPECT_THAT(parse_manifest(R"([2])").error(),
              ::testing::StartsWith("invalid length 1, expected struct Manifest with 20 elements"));
}

TEST(ManifestRead, SchemaOneMigratesTheProxyPort) {
  struct Case {
    const char* name;
    const char* members;  // inserted into a version-1 manifest
    // Empty when the migration should add no proxy.
    std::optional<std::uint16_t> listen_port;
    std::map<std::string, std::string> env;
    std::map<std::string, std::uint16_t> ports;
  };
  // The port is looked for in VLMR_PROXY_PUBLIC_PORT, then VLMR_LISTEN_ADDR, then ports "8200",
  // then "8200/tcp", and ends at 8200. In the second case " 8300 " is trimmed to 8300 and beats
  // 9000. In the third, "eighty" does not parse, so 8400 from "8200/tcp" is used. What the proxy
  // takes over leaves the manifest: the listen address and both 8200 entries go, while the public
  // port variable and the unrelated port 9000 stay.
  const Case cases[] = {
      {"listen address",
       R"("mode":"controller","env":{"VLMR_LISTEN_ADDR":"0.0.0.0:9000","K":"v"})",
       9000,
       {{"K", "v"}},
       {}},
      {"public port wins, trimmed",
       R"("mode":"controller","env":{"VLMR_PROXY_PUBLIC_PORT":" 8300 ","VLMR_LISTEN_ADDR":":9000"})",
       8300,
       {{"VLMR_PROXY_PUBLIC_PORT", " 8300 "}},
       {}},
      {"unparsable public port falls through to 8200/tcp",
       R"("mode":"controller","env":{"VLMR_PROXY_PUBLIC_PORT":"eighty"},)"
       R"("ports":{"8200/tcp":8400,"9000":9000})",
       8400,
       {{"VLMR_PROXY_PUBLIC_PORT", "eighty"}},
       {{"9000", 9000}}},
      {"8200 before 8200/tcp",
       R"("mode":"controller","ports":{"8200":8500,"8200/tcp":8400})",
       8500,
       {},
       {}},
      {"port 0 becomes 8200", R"("mode":"controller","ports":{"8200":0})", 8200, {}, {}},
      {"listen address without colon",
       R"("mode":"controller","env":{"VLMR_LISTEN_ADDR":"9100"})",
       9100,
       {},
       {}},
      {"nothing given", R"("mode":"controller")", 8200, {}, {}},
      {"worker mode gets no proxy",
       R"("mode":"worker","env":{"VLMR_LISTEN_ADDR":"0.0.0.0:9000"})",
       std::nullopt,
       {{"VLMR_LISTEN_ADDR", "0.0.0.0:9000"}},
       {}},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces for fmt, and the single pair takes the members. Braces
    // inside the members are not read as format fields, because they arrive as an argument.
    const Manifest m = must_parse(
        fmt::format(R"({{"schemaVersion":1,"image":"reg/app:1","dataRoot":"/d",{}}})", c.members));
    // The version is raised in the worker case too, where nothing else changes.
    EXPECT_EQ(m.schema_version, 2u) << c.name;
    EXPECT_EQ(m.env, c.env) << c.name;
    EXPECT_EQ(m.ports, c.ports) << c.name;
    if (!c.listen_port) {
      EXPECT_FALSE(m.proxy.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(m.proxy.has_value()) << c.name;
    // Only the port is set, so the comparison also demands that the other proxy members are at
    // their defaults. The two checks after it pin what those defaults are.
    ProxyContainer expected;
    expected.listen_port = *c.listen_port;
    EXPECT_EQ(*m.proxy, expected) << c.name;
    EXPECT_EQ(m.proxy->container_name, "gpu-velmora-proxy");
    EXPECT_EQ(m.proxy->drain_timeout_secs, 900u);
  }
}

TEST(ManifestRead, MigrationLeavesOtherManifestsAlone) {
  // An existing proxy wins over the migration. Its port 7000 is kept, and the listen address stays
  // in env because nothing took it over.
  const Manifest kept = must_parse(
      R"({"schemaVersion":1,"image":"reg/app:1","mode":"controller","dataRoot":"/d",)"
      R"("env":{"VLMR_LISTEN_ADDR":":9000"},"proxy":{"listenPort":7000,"drainTimeoutSecs":5}})");
  EXPECT_EQ(kept.schema_version, 2u);
  EXPECT_EQ(kept.proxy->listen_port, 7000);
  EXPECT_EQ(kept.proxy->drain_timeout_secs, 5u);
  EXPECT_EQ(kept.env.count("VLMR_LISTEN_ADDR"), 1u);

  // An image of spaces counts as blank. The version is still raised, but no proxy is added even
  // though the mode is controller.
  const Manifest blank_image =
      must_parse(R"({"schemaVersion":1,"image":"  ","mode":"controller","dataRoot":"/d"})");
  EXPECT_FALSE(blank_image.proxy.has_value());
  EXPECT_EQ(blank_image.schema_version, 2u);

  // A version above 2 is neither lowered nor refused.
  EXPECT_EQ(must_parse(R"({"schemaVersion":3,"image":"","dataRoot":"/d"})").schema_version, 3u);
}

TEST(ManifestForms, FileFormRoundTripsEveryMember) {
  TempDir dir;
  const fs::path path = dir / "manifest.json";
  const Manifest m = full_manifest();
  ASSERT_TRUE(write_manifest(m, path).has_value());

  const std::string text = read_text(path);
  // The manifest ends at its brace, without the final newline that the worker state file has.
  EXPECT_EQ(text.back(), '}');
  EXPECT_THAT(text, ::testing::HasSubstr(R"("sharedOrigin": {
    "kind": "nfs",
    "host": "10.0.0.5",
    "export": "/export/models",
    "subpath": null,
    "nfsPort": 2049,
    "mountPort": null,
    "uid": 1000,
    "gid": null
  },)"));
  // A whole number in a floating-point member keeps its decimal point.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("budgetGb": 100.0,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("gpus": [
    0,
    2
  ],)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("ports": {
    "443": 8443,
    "8080/tcp": 18080
  },)"));

  // The file is private to its owner, as it holds environment values and secret references.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"manifest.json"});

  auto loaded = load_manifest(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, m);

  // The full manifest covers only the NFS origin, so the other variant needs its own round trip.
  Manifest path_origin = m;
  path_origin.shared_origin = PathOrigin{"/srv/origin"};
  EXPECT_EQ(must_parse(manifest_file_text(path_origin)), path_origin);
}

TEST(ManifestForms, ValueFormIsTheFileForm) {
  const Manifest m = full_manifest();
  // The two forms are produced by separate calls, and this check keeps them from drifting apart.
  EXPECT_EQ(json::dump_pretty(manifest_to_value(m), 2), manifest_file_text(m));
  Manifest odd = m;
  // JSON has no infinity. The value itself must already hold null, so that code reading it sees
  // what a written file would say.
  odd.cache_disks[0].budget_gb = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(manifest_to_value(odd)["cacheDisks"][0]["budgetGb"].is_null());
}

TEST(ManifestForms, ControllerFormHoldsExactlyItsFifteenMembersAndNoSecret) {
  const Manifest m = full_manifest();
  const OJson form = manifest_to_json(m);
  std::vector<std::string> keys;
  for (const auto& item : form.items()) keys.push_back(item.key());
  // Of the twenty file members, restartPolicy, sharedOrigin, sharedOriginInventory, env,
  // secretsRef and eviction are absent, and secretKeys is added, which gives fifteen. The order is
  // checked as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "image", "containerName", "mode",
                                            "cluster", "networkMode", "gpus", "dataRoot",
                                            "cacheDisks", "ports", "secretKeys", "ledBinary",
                                            "peerServe", "externalRental", "proxy"}));
  // Only the names of the secrets appear, sorted, although full_manifest lists db first.
  EXPECT_EQ(form["secretKeys"], OJson::parse(R"(["api","db"])"));
  EXPECT_EQ(
      form["cacheDisks"][1],
      OJson::parse(
          R"({"hostPath":"/mnt/b","label":null,"containerPath":null,"budgetGb":null,"readOnly":false})"));
  EXPECT_EQ(form["peerServe"],
            OJson::parse(R"({"enabled":false,"aggregateMiBps":250,"maxSessions":8})"));
  // The manifest's own env is left out of this form, but the env of the proxy is passed on, so
  // values placed there do reach the output.
  EXPECT_EQ(
      form["proxy"],
      OJson::parse(
          R"({"containerName":"app-proxy","listenPort":9000,"drainTimeoutSecs":60,"env":{"X":"y"}})"));
  EXPECT_EQ(form["ports"], OJson::parse(R"({"443":8443,"8080/tcp":18080})"));

  const std::string text = json::dump_compact(form);
  // Searching the whole text finds a reference wherever it might appear, not just under the
  // expected keys.
  for (const auto& [name, secret] : m.secrets_ref) {
    EXPECT_EQ(text.find(secret), std::string::npos) << name;
  }

  // Unset members become null and are not dropped, so a reader finds the same keys in each form.
  Manifest bare = m;
  bare.proxy.reset();
  bare.led_binary.reset();
  const OJson bare_form = manifest_to_json(bare);
  EXPECT_TRUE(bare_form["proxy"].is_null());
  EXPECT_TRUE(bare_form["ledBinary"].is_null());
}

TEST(ManifestPath, ComesFromTheEnvironmentWhenSetAndNotEmpty) {
  const char* saved = std::getenv("VLMR_MANIFEST_PATH");
  // Copied into a string at once, because the pointer from getenv may become invalid after setenv
  // or unsetenv.
  const std::optional<std::string> original =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // The value is used exactly as given. The last case keeps its surrounding spaces, unlike the
  // public port, which is trimmed.
  const Case cases[] = {
      {std::nullopt, "/etc/gpu-velmora/manifest.json"},
      {"", "/etc/gpu-velmora/manifest.json"},
      {"/srv/node/m.json", "/srv/node/m.json"},
      {" /srv/m.json ", " /srv/m.json "},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VLMR_MANIFEST_PATH", c.value->c_str(), 1);
    } else {
      ::unsetenv("VLMR_MANIFEST_PATH");
    }
    // EXPECT lets the loop finish, so the restoring step below still runs after a mismatch. The
    // variable belongs to the whole process, and other tests would see a leftover value.
    EXPECT_EQ(manifest_path().string(), c.expected);
  }
  if (original) {
    ::setenv("VLMR_MANIFEST_PATH", original->c_str(), 1);
  } else {
    ::unsetenv("VLMR_MANIFEST_PATH");
  }
}

TEST(ManifestLoad, TellsSystemErrorsFromBadContent) {
  TempDir dir;
  // A missing manifest is an error here, whereas a missing worker state loads as the default. The
  // separate is_not_found test lets a caller treat a first start differently from a damaged file.
  auto missing = load_manifest(dir / "manifest.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  // The node loader returns plain text with a prefix in place of the structured error.
  EXPECT_EQ(load_node_manifest(dir / "manifest.json").error(),
            "cannot read manifest: No such file or directory (os error 2)");

  // A directory exists but cannot be read as a file, which separates the general I/O kind from the
  // not-found case.
  auto directory = load_manifest(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ManifestReadError::Kind::kIo);
  EXPECT_FALSE(directory.error().is_not_found());

  // The content error keeps the position text of parse_manifest without any prefix.
  write_text(dir / "bad.json", R"({"image":""})");
  auto bad = load_manifest(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ManifestReadError::Kind::kInvalidData);
  EXPECT_EQ(bad.error().message, "missing field `dataRoot` at line 1 column 12");
}

// The child process fails its own writes through RLIMIT_FSIZE with SIGXFSZ ignored, so the write
// breaks part-way through the temporary file, as on a full disk.
TEST(ManifestWrite, FailedWriteLeavesThePreviousFileWhole) {
  TempDir dir;
  const fs::path path = dir / "manifest.json";
  const Manifest previous = must_parse(R"({"image":"","dataRoot":"/old"})");
  ASSERT_TRUE(write_manifest(previous, path).has_value());
  const std::string before = read_text(path);

  // The 200 added entries alone hold 200 * (7 + 40) = 9400 bytes of names and values, far beyond
  // the 1024 bytes the child may write.
  Manifest big = full_manifest();
  for (int i = 0; i < 200; ++i) big.env[fmt::format("KEY_{:03}", i)] = std::string(40, 'v');

  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privilege, and it would hold for the later tests in this process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_manifest(big, path);
    // A check that fails inside the child would not reach the parent's test result, so the outcome
    // travels as the exit status. It is 0 only if the write failed and the error names the write
    // step with the path.
    const bool named_the_step =
        !written && written.error().to_string().starts_with("write " + path.string());
    ::_exit(named_the_step ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with the write step named";

  EXPECT_EQ(read_text(path), before);
  // The half-written temporary file has to be removed by the failing call itself.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"manifest.json"});

  // Unlike save_worker_state, write_manifest does not create a missing directory.
  auto into_missing_dir = write_manifest(previous, dir / "absent" / "manifest.json");
  EXPECT_FALSE(into_missing_dir.has_value());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"manifest.json"});
}

TEST(InstallRules, MergeTakesTheInstallerMembersAndKeepsTheNodeOwnOnes) {
  Manifest previous = full_manifest();
  Manifest rendered;
  rendered.image = "registry.local/app:2";
  rendered.mode = "controller";
  rendered.cluster = "west";
  rendered.network_mode = "host";
  rendered.data_root = "/data2";
  rendered.ports = {{"80", 8080}};
  rendered.secrets_ref = {{"new", "vault:kv/new"}};
  // This name and the LED binary below are set only to prove that the merge does not take them
  // from the rendered side.
  rendered.container_name = "ignored";
  rendered.led_binary = "/ignored";

  const Manifest merged = merge_installed_manifest(previous, rendered, {});
  // Starting from the previous manifest means that whatever is not assigned below must have been
  // kept: gpus, disks, env, eviction and the rest. The mode is the same on both sides, so it needs
  // no line.
  Manifest expected = previous;
  expected.image = rendered.image;
  expected.cluster = "west";
  expected.network_mode = "host";
  expected.data_root = "/data2";
  expected.ports = rendered.ports;
  expected.secrets_ref = rendered.secrets_ref;
  expected.proxy.reset();  // the rendered manifest has none
  EXPECT_EQ(merged, expected);
}

TEST(InstallRules, MergeOfEnvironmentProxyAndFirstCacheDisk) {
  Manifest previous;
  previous.env = {{"A", "old"}, {"B", "old"}};
  Manifest rendered;
  rendered.env = {{"B", "new"}};

  // These names belong to the installer. A is listed and no longer rendered, so it is removed;
  // without the listing its old value survives, as the next check shows. B takes the rendered
  // value either way.
  const std::vector<std::string> owned = {"A"};
  EXPECT_EQ(merge_installed_manifest(previous, rendered, owned).env,
            (std::map<std::string, std::string>{{"B", "new"}}));
  EXPECT_EQ(merge_installed_manifest(previous, rendered, {}).env,
            (std::map<std::string, std::string>{{"A", "old"}, {"B", "new"}}));

  ProxyContainer old_proxy;
  old_proxy.container_name = "old-proxy";
  old_proxy.listen_port = 1000;
  old_proxy.drain_timeout_secs = 30;
  old_proxy.env = {{"KEEP", "1"}};
  ProxyContainer new_proxy;
  new_proxy.container_name = "new-proxy";
  new_proxy.listen_port = 2000;
  new_proxy.drain_timeout_secs = 999;
  new_proxy.env = {{"DROP", "1"}};
  struct ProxyCase {
    std::optional<ProxyContainer> previous, rendered, merged;
  };
  // The name and port come from the rendered proxy, while the drain timeout of 30 and the env stay
  // as the node had them. With no previous proxy the rendered one is taken whole.
  ProxyContainer combined = old_proxy;
  combined.container_name = "new-proxy";
  combined.listen_port = 2000;
  const ProxyCase proxy_cases[] = {
      {std::nullopt, new_proxy, new_proxy},
      {old_proxy, std::nullopt, std::nullopt},
      {old_proxy, new_proxy, combined},
  };
  for (const auto& c : proxy_cases) {
    Manifest p;
    p.proxy = c.previous;
    Manifest r;
    r.proxy = c.rendered;
    EXPECT_EQ(merge_installed_manifest(p, r, {}).proxy, c.merged);
  }

  const CacheDisk a{"/mnt/a", "old-label", std::nullopt, 10.0, false};
  const CacheDisk a_new{"/mnt/a", "new-label", std::nullopt, 20.0, true};
  const CacheDisk b{"/mnt/b", std::nullopt, std::nullopt, std::nullopt, false};
  const CacheDisk c{"/mnt/c", std::nullopt, std::nullopt, std::nullopt, false};
  struct DiskCase {
    const char* name;
    std::vector<CacheDisk> previous, rendered, merged;
  };
  // Only the first rendered disk takes part. In the second case a_new has the host path of a, so
  // the old label and the budget of 10.0 stay. In the third, /mnt/c takes the place of a, b is
  // untouched, and the second rendered disk is ignored.
  const DiskCase disk_cases[] = {
      {"appended to an empty list", {}, {a_new, c}, {a_new}},
      {"same host path keeps the previous disk", {a, b}, {a_new}, {a, b}},
      {"another host path replaces the first disk", {a, b}, {c, a_new}, {c, b}},
      {"nothing rendered keeps the list", {a, b}, {}, {a, b}},
  };
  for (const auto& dc : disk_cases) {
    Manifest p;
    p.cache_disks = dc.previous;
    Manifest r;
    r.cache_disks = dc.rendered;
    EXPECT_EQ(merge_installed_manifest(p, r, {}).cache_disks, dc.merged) << dc.name;
  }
}

TEST(InstallRules, LostOnResetListsWhatTheFreshManifestDropsSorted) {
  const Manifest fresh = must_parse(R"({
    "image": "reg/new:2", "mode": "controller", "dataRoot": "/data",
    "env": {"KEEP": "x"}, "secretsRef": {"api": "vault:api2"},
    "cacheDisks": [{"hostPath": "/mnt/a", "budgetGb": 100}],
    "ports": {"81": 81}, "proxy": {"listenPort": 8200}})");
  // The legacyKey member would make parse_manifest refuse this text, so the previous file has to
  // be examined as plain JSON.
  const std::string previous = R"({
    "schemaVersion": 2, "image": "reg/old:1", "mode": "controller", "containerName": "old-app",
    "dataRoot": "/data", "legacyKey": 1, "ledBinary": "/usr/bin/led", "sharedOrigin": null,
    "env": {"A": "1", "KEEP": "x"}, "secretsRef": {"db": "vault:db", "api": "vault:api"},
    "cacheDisks": [{"hostPath": "/mnt/a", "readOnly": false, "containerPath": null,
                    "label": null, "budgetGb": 100}, {"hostPath": "/mnt/b"}, {"label": "x"}],
    "ports": {"80": 80},
    "proxy": {"env": {}, "containerName": "gpu-velmora-proxy", "listenPort": 8200,
              "drainTimeoutSecs": 900.0}})";
  // The image, ports and secretsRef.api differ only in value and are not listed. The proxy and the
  // first disk count as equal, since what they spell out matches the defaults and 900.0 equals
  // 900. A disk without a host path is shown as (?), and a null member such as sharedOrigin is no
  // loss.
  EXPECT_EQ(lost_on_reset(previous, fresh),
            (std::vector<std::string>{"cacheDisks", "cacheDisks[1] (/mnt/b)", "cacheDisks[2] (?)",
                                      "containerName", "env", "env.A", "ledBinary", "legacyKey",
                                      "secretsRef.db"}));

  EXPECT_EQ(lost_on_reset(manifest_file_text(fresh), fresh), std::vector<std::string>{});
  // Text that cannot be parsed gives one line of advice, so the result is not mistaken for nothing
  // lost.
  EXPECT_EQ(
      lost_on_reset("{\"image\": ", fresh),
      std::vector<std::string>{"(the previous file is not valid JSON — read the archive by hand)"});
  EXPECT_EQ(lost_on_reset("\xff\xfe", fresh).size(), 1u);
  // Valid JSON that is not an object has no members to lose, so the list is empty.
  EXPECT_EQ(lost_on_reset("[1, 2]", fresh), std::vector<std::string>{});
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  // The space between x and y stays, since only the two ends are trimmed.
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \r\n"), "x y");
  // These characters take two or three bytes each, so trimming has to step over whole code points,
  // from the back as well.
  EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8"), "x");  // U+00A0, U+3000, U+2028
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"), "\xe2\x80\x8b");            // U+200B is not space
  // The byte 0xff is never valid in UTF-8. It is kept as content, and the spaces around it are
  // still removed.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace velmora::core
