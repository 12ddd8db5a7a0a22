/*
 * Runs the worker's install-manifest command as a child process and checks four things: exit
 * status, stdout, stderr and what is left on disk. Each test puts a rendered manifest in one
 * temporary directory and, where needed, a previous manifest in another, runs the command, then
 * compares the node directory with what was there before. The command has two paths: a merge,
 * which carries node settings over into the rendered manifest, and a reset, which archives the
 * previous file and reports what is lost. The later tests cover locking between processes and a
 * write that is cut short, where the previous manifest must survive.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "modules/manifest.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using core::Manifest;
using OJson = nlohmann::ordered_json;

// Tests append the lost entries joined with a comma and a space, then a newline, so the expected
// text must match the worker's wording to the last character.
const std::string kNotCarriedOver =
    "[worker] NOT carried over (recover them from the archive, then set them again from the UI): ";

// A node directory holding manifest.json, with the worker pointed at it.
class InstallManifest : public ::testing::Test {
 protected:
  // The path is only computed here. A test that wants a previous manifest has to write it first,
  // and the tests of a first install rely on its absence.
  fs::path manifest() const { return dir_ / "manifest.json"; }

  // Input files go to their own directory, so that writing one never shows up in listing(), which
  // looks at the node directory alone.
  fs::path rendered(const std::string& name, const std::string& text) const {
    const fs::path path = inputs_ / name;
    write_text(path, text);
    return path;
  }

  // Takes the arguments by value because the subcommand name has to be put in front of them. It
  // changes no fixture state, which lets the concurrency tests call it from several threads.
  ProcessResult install(std::vector<std::string> args) const {
    args.insert(args.begin(), "install-manifest");
    return run_worker(args, options());
  }

  ProcessOptions options() const {
    ProcessOptions opts;
    opts.env["VLMR_MANIFEST_PATH"] = manifest().string();
    return opts;
  }

  // Snapshots the node directory as "name=content" strings, so one set comparison catches added,
  // removed and altered files alike. An empty file and a subdirectory both end in a bare "=",
  // which is why the empty lock file appears as "manifest.json.lock=".
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      out.insert(entry.path().filename().string() + "=" +
                 (entry.is_regular_file() ? read_text(entry.path()) : ""));
    }
    return out;
  }

  // Gives the compact form in which the command prints a manifest. Expected output goes through
  // parse and dump because the printed manifest is not the input text itself. On a parse failure
  // the test is marked failed and an empty Manifest is used, so the helper never reads a missing
  // value.
  static std::string controller_form(const std::string& text) {
    auto m = core::parse_manifest(text);
    EXPECT_TRUE(m.has_value());
    return json::dump_compact(core::manifest_to_json(m.value_or(Manifest{})));
  }

  // Reads the installed file back through the loader, so tests compare parsed fields and do not
  // depend on the file's layout.
  static Manifest file_manifest(const fs::path& path) {
    auto m = core::load_manifest(path);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
    return m.value_or(Manifest{});
  }

  TempDir dir_;
  TempDir inputs_;
};

// Carries B but neither A nor a containerName, which lets the merge test tell apart what comes
// from the node and what comes from the installer.
constexpr const char* kWorkerRendered = R"({"image":"","dataRoot":"/data","env":{"B":"new"}})";

TEST_F(InstallManifest, ResetOnANodeWithoutAManifestWritesTheFreshOne) {
  const fs::path from = rendered("rendered.json", kWorkerRendered);
  auto r = install({"--from", from.string(), "--own-env", "A", "--reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as raw text, not as parsed JSON, so the key order, the null archive and the closing
  // newline are all part of the check.
  EXPECT_EQ(r.out, R"({"ok":true,"reset":true,"archive":null,"lost":[],"manifest":)" +
                       controller_form(kWorkerRendered) + "}\n");
  EXPECT_EQ(r.err,
            "[worker] no previous manifest; the fresh one is written\n"
            "[worker] nothing from the previous manifest is lost\n");
  // The installed file holds the manifest as manifest_file_text lays it out, not a copy of the
  // rendered input.
  EXPECT_EQ(read_text(manifest()),
            core::manifest_file_text(*core::parse_manifest(kWorkerRendered)));
}

TEST_F(InstallManifest, ResetArchivesThePreviousFileAndListsWhatIsLost) {
  // Holds legacyKey, a field the manifest parser does not list. A merge refuses such a file, as
  // UnreadablePreviousManifestStopsAMerge shows, while a reset must still archive it and name the
  // key among the losses.
  const std::string previous = R"({
    "schemaVersion": 2, "image": "reg/old:1", "mode": "controller", "containerName": "old-app",
    "dataRoot": "/data", "legacyKey": 1, "ledBinary": "/usr/bin/led", "sharedOrigin": null,
    "env": {"A": "1", "KEEP": "x"}, "secretsRef": {"db": "s3cret-db", "api": "s3cret-old"},
    "cacheDisks": [{"hostPath": "/mnt/a"}, {"hostPath": "/mnt/b"}],
    "proxy": {"containerName": "gpu-velmora-proxy", "listenPort": 8200,
              "drainTimeoutSecs": 900, "env": {}}})";
  write_text(manifest(), previous);
  const std::string fresh = R"({"image": "reg/new:2", "mode": "controller", "dataRoot": "/data",
    "env": {"KEEP": "x"}, "secretsRef": {"api": "s3cret-new"},
    "cacheDisks": [{"hostPath": "/mnt/a"}], "proxy": {"listenPort": 8200}})";
  const fs::path from = rendered("rendered.json", fresh);

  // The archive's name ends in the second at which it was made, so the clock is read on both sides
  // of the run to bound that number.
  const auto before = std::chrono::system_clock::now();
  auto r = install({"--reset", "--from", from.string()});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 0) << r.err;

  // The ordered JSON type keeps keys as they were printed; the plain nlohmann type would sort them
  // and the key order check below would mean nothing.
  const OJson summary = OJson::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& item : summary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "reset", "archive", "lost", "manifest"}));
  const std::string archive = summary["archive"].get<std::string>();
  std::smatch match;
  // The temporary path is escaped before it becomes part of the pattern: the inner replacement
  // puts a backslash before each special character, turning "manifest.json" into "manifest\.json".
  // The captured digits are the archive's second.
  ASSERT_TRUE(std::regex_match(
      archive, match,
      std::regex(
          std::regex_replace(manifest().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
          R"(\.before-reset\.(\d+))")))
      << archive;
  const auto secs = std::stoll(match[1].str());
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Both bounds are cut to whole seconds and inclusive, since the run may start and finish within
  // the same second.
  EXPECT_GE(secs, duration_cast<seconds>(before.time_since_epoch()).count());
  EXPECT_LE(secs, duration_cast<seconds>(after.time_since_epoch()).count());

  // Only what the fresh manifest lacks is listed, in sorted order. The second cache disk is
  // missing, so both cacheDisks and its entry with index and path appear; env.A is gone while KEEP
  // survives. The image and secretsRef.api merely change value and are left out, as are the null
  // sharedOrigin and the proxy settings that are no longer spelled out.
  const std::vector<std::string> lost = {
      "cacheDisks", "cacheDisks[1] (/mnt/b)", "containerName", "env", "env.A", "ledBinary",
      "legacyKey",  "secretsRef.db"};
  EXPECT_EQ(summary["lost"], OJson(lost));
  EXPECT_EQ(r.err, "[worker] previous manifest archived at " + archive + "\n" + kNotCarriedOver +
                       "cacheDisks, cacheDisks[1] (/mnt/b), containerName, env, env.A, ledBinary, "
                       "legacyKey, secretsRef.db\n");
  // The archive is the previous file byte for byte, unknown keys and layout included, because it
  // is what the operator recovers from.
  EXPECT_EQ(read_text(archive), previous);
  EXPECT_EQ(file_manifest(manifest()), *core::parse_manifest(fresh));

  // Covers the dropped, the replaced and the newly installed secret. The last matters because the
  // summary prints the new manifest, which must not carry secret values to stdout.
  for (const char* secret : {"s3cret-db", "s3cret-old", "s3cret-new"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(InstallManifest, ResetOfAFileThatIsNotJsonSaysSoAndStillArchivesIt) {
  const fs::path from = rendered("rendered.json", kWorkerRendered);
  const std::string previous = "{ broken";
  write_text(manifest(), previous);
  auto r = install({"--from", from.string(), "--reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  const OJson summary = OJson::parse(r.out);
  // The raw string needs its own delimiter j: the text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_EQ(
      summary["lost"],
      OJson::parse(R"j(["(the previous file is not valid JSON — read the archive by hand)"])j"));
  // Only the end is compared, because the line before it names the archive and so varies with the
  // time.
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         kNotCarriedOver +
                         "(the previous file is not valid JSON — read the archive by hand)\n"));
  EXPECT_EQ(read_text(summary["archive"].get<std::string>()), previous);
}

// A previous file that is not text cannot be read as the manifest's text at all: the reset stops
// before archiving anything.
TEST_F(InstallManifest, ResetOfAFileThatIsNotTextIsRefusedAndChangesNothing) {
  const fs::path from = rendered("rendered.json", kWorkerRendered);
  // The explicit length keeps the trailing zero byte, which a plain C string conversion would
  // drop. The byte 0xff cannot occur in valid UTF-8, so the read fails before any JSON parsing.
  write_text(manifest(), std::string("\xff\xfe\x00", 3));
  const auto before = listing();
  auto r = install({"--from", from.string(), "--reset"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[worker] config: cannot read " + manifest().string() +
                       ": stream did not contain valid UTF-8\n");
  EXPECT_EQ(r.out, "");
  std::set<std::string> after = listing();
  // The refused run may leave its empty lock file behind, which the earlier snapshot did not have.
  // Erasing the entry does nothing if it is absent, and a lock file with content would still fail
  // the comparison.
  after.erase("manifest.json.lock=");
  EXPECT_EQ(after, before);
}

TEST_F(InstallManifest, ResetRefusesToOverwriteAnArchive) {
  write_text(manifest(), "{\"old\": true}");
  const fs::path from = rendered("rendered.json", kWorkerRendered);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The worker picks its own second, so the names for ten seconds are taken in advance: starting
  // at 1000, suffixes 1000 to 1009 exist. The run must start archiving within that span for the
  // collision to happen.
  for (long long s = now; s < now + 10; ++s) {
    write_text(dir_ / ("manifest.json.before-reset." + std::to_string(s)), "older archive");
  }
  const auto before = listing();
  auto r = install({"--from", from.string(), "--reset"});
  EXPECT_EQ(r.status, 1);
  // The pattern has to match the whole of stderr, and the line break inside the raw string stands
  // for the final newline of the message.
  EXPECT_THAT(
      r.err,
      ::testing::MatchesRegex(
          R"(\[worker\] config: archive already exists: .*/manifest\.json\.before-reset\.[0-9]+
)"));
  EXPECT_EQ(r.out, "");
  std::set<std::string> after = listing();
  after.erase("manifest.json.lock=");
  EXPECT_EQ(after, before);
}

TEST_F(InstallManifest, MergeKeepsTheNodeEnvironmentUnlessTheInstallerOwnsIt) {
  // Differs from the rendered manifest in each respect checked below: dataRoot is in both,
  // containerName only here, B in both and A only here.
  const std::string previous =
      R"({"image":"","dataRoot":"/old","containerName":"mine","env":{"A":"old","B":"old"}})";
  const fs::path from = rendered("rendered.json", kWorkerRendered);
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
  };
  // A key named by --own-env is taken from the rendered manifest alone, so owning A removes it, as
  // the rendered file has none. Without ownership A stays at "old", while B is "new" in every case
  // because rendered values win. Empty parts of the list are skipped, a repeated option replaces
  // the earlier one (only C is owned, so A stays), and names are not trimmed, so " A" does not
  // match A.
  const Case cases[] = {
      {{"--own-env", "A"}, {{"B", "new"}}},
      {{}, {{"A", "old"}, {"B", "new"}}},
      {{"--own-env", ",A,,B,"}, {{"B", "new"}}},
      {{"--own-env", "A", "--own-env", "C"}, {{"A", "old"}, {"B", "new"}}},
      {{"--own-env", " A"}, {{"A", "old"}, {"B", "new"}}},
  };
  for (const auto& c : cases) {
    // Each case starts again from the same previous manifest, since the run before it replaced the
    // file with its merged result.
    write_text(manifest(), previous);
    std::vector<std::string> args = {"--from", from.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = install(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Manifest merged = file_manifest(manifest());
    EXPECT_EQ(merged.env, c.env) << ::testing::PrintToString(c.extra);
    // The rendered manifest names no container, so the node's name survives, whereas its dataRoot
    // replaces the node's "/old".
    EXPECT_EQ(merged.container_name, "mine");
    EXPECT_EQ(merged.data_root, "/data");
    EXPECT_EQ(r.out, R"({"ok":true,"merged":true,"manifest":)" +
                         json::dump_compact(core::manifest_to_json(merged)) + "}\n");
  }
}

TEST_F(InstallManifest, MergeWithoutAPreviousManifestInstallsTheRenderedOne) {
  // A schema 1 manifest without a proxy section. Reading it converts it to schema 2, and the port
  // of VLMR_LISTEN_ADDR, 9000 here, becomes the proxy's listen port.
  const std::string v1 =
      R"({"schemaVersion":1,"image":"reg/app:1","mode":"controller","dataRoot":"/d",)"
      R"("env":{"VLMR_LISTEN_ADDR":"0.0.0.0:9000"}})";
  const fs::path from = rendered("rendered.json", v1);
  auto r = install({"--from", from.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true,"merged":false,"manifest":)" + controller_form(v1) + "}\n");
  const Manifest written = file_manifest(manifest());
  EXPECT_EQ(written.schema_version, 2u);
  // Has to stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(written.proxy.has_value());
  EXPECT_EQ(written.proxy->listen_port, 9000);
}

TEST_F(InstallManifest, MergedManifestMustStillBeValid) {
  // The conflict arises only from merging: the app container's name "edge" is kept from this file,
  // and the rendered one calls its proxy container "edge" too. Validation must therefore run on
  // the merged result, before anything is written.
  const std::string previous =
      R"({"image":"reg/app:1","mode":"controller","containerName":"edge","dataRoot":"/d",)"
      R"("proxy":{"listenPort":8200}})";
  write_text(manifest(), previous);
  const fs::path from =
      rendered("rendered.json", R"({"image":"reg/app:2","mode":"controller","dataRoot":"/d",)"
                                R"("proxy":{"containerName":"edge","listenPort":8300}})");
  const auto before = listing();
  auto r = install({"--from", from.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[worker] config: manifest.proxy.containerName must be set and differ from the app "
            "container's\n");
  std::set<std::string> after = listing();
  after.erase("manifest.json.lock=");
  EXPECT_EQ(after, before);
}

TEST_F(InstallManifest, RefusalsChangeNothingOnDisk) {
  write_text(manifest(), R"({"image":"","dataRoot":"/keep"})");
  const fs::path good = rendered("good.json", kWorkerRendered);
  const fs::path missing = inputs_ / "missing.json";
  // Returns the path as a string because the expected messages below quote it.
  auto bad = [&](const char* name, const char* text) { return rendered(name, text).string(); };
  const std::string unknown = bad("unknown.json", R"({"image":"","dataRoot":"/d","bogus":1})");
  const std::string duplicate = bad("dup.json", R"({"image":"","image":"","dataRoot":"/d"})");
  const std::string wrong_type = bad("type.json", R"({"image":"","dataRoot":["/d"]})");
  const std::string bad_kind =
      bad("kind.json", R"({"image":"","dataRoot":"/d","sharedOrigin":{"kind":"s3"}})");
  // The dataRoot is a single space, which must be reported as empty just like a missing path.
  const std::string invalid = bad("invalid.json", R"({"image":"","dataRoot":" "})");
  const std::string no_proxy =
      bad("noproxy.json", R"({"image":"reg/a","mode":"x","dataRoot":"/d"})");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string needs_from =
      "[worker] config: install-manifest needs --from <rendered manifest>\n";
  auto unknown_option = [](const std::string& option) {
    return "[worker] config: unknown install-manifest option '" + option +
           "' (expected: --from <file> [--own-env K1,K2] [--reset])\n";
  };
  auto cannot_read = [](const std::string& file, const std::string& error) {
    return "[worker] config: cannot read the rendered manifest " + file + ": " + error + "\n";
  };
  // Argument errors come first: a final --from without a value is refused although an earlier one
  // was complete, and "--from=file" counts as an unknown option. The columns point into the
  // one-line inputs, for example 19 is the closing quote of the second "image" in the duplicate
  // case. Two of the bad manifests are tried with --reset, which must refuse them before it
  // archives anything.
  const Case cases[] = {
      {{}, needs_from},
      {{"--reset", "--own-env", "A"}, needs_from},
      {{"--from", good.string(), "--from"}, needs_from},
      {{"--from", good.string(), "--bogus"}, unknown_option("--bogus")},
      {{"--bogus", "--from", good.string()}, unknown_option("--bogus")},
      {{"--from=" + good.string()}, unknown_option("--from=" + good.string())},
      {{"--from", missing.string()},
       cannot_read(missing.string(), "No such file or directory (os error 2)")},
      {{"--from", unknown},
       cannot_read(unknown,
                   "unknown field `bogus`, expected one of `schemaVersion`, `image`, "
                   "`containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, "
                   "`dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, "
                   "`env`, `secretsRef`, `ledBinary`, `peerServe`, `eviction`, `externalRental`, "
                   "`proxy` at line 1 column 35")},
      {{"--from", duplicate},
       cannot_read(duplicate, "duplicate field `image` at line 1 column 19")},
      {{"--from", wrong_type},
       cannot_read(wrong_type, "invalid type: sequence, expected a string at line 1 column 23")},
      {{"--reset", "--from", bad_kind},
       cannot_read(bad_kind, "unknown variant `s3`, expected `path` or `nfs` at line 1 column 55")},
      {{"--from", invalid}, "[worker] config: manifest.dataRoot is empty\n"},
      {{"--reset", "--from", no_proxy},
       "[worker] config: a controller manifest declares its proxy container (manifest.proxy, "
       "PRX-84)\n"},
  };
  // Unlike in the other refusal tests, the lock file is not filtered out. These errors have to be
  // found before the lock is taken, so not even manifest.json.lock may appear.
  const auto before = listing();
  for (const auto& c : cases) {
    auto r = install(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(), before) << ::testing::PrintToString(c.args);
  }
}

TEST_F(InstallManifest, UnreadablePreviousManifestStopsAMerge) {
  // The field "retired" is unknown to the parser. A merge cannot tell what to carry over from such
  // a file, so it stops and leaves the file as it was.
  write_text(manifest(), R"({"image":"","dataRoot":"/d","retired":true})");
  const fs::path from = rendered("rendered.json", kWorkerRendered);
  auto r = install({"--from", from.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[worker] config: existing manifest is unreadable at " + manifest().string() +
                       " (unknown field `retired`, expected one of `schemaVersion`, `image`, "
                       "`containerName`, `mode`, `cluster`, `networkMode`, `gpus`, "
                       "`restartPolicy`, `dataRoot`, `cacheDisks`, `sharedOrigin`, "
                       "`sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, "
                       "`peerServe`, `eviction`, `externalRental`, `proxy` at line 1 column 37); "
                       "fix or remove it before reinstalling\n");
  EXPECT_EQ(read_text(manifest()), R"({"image":"","dataRoot":"/d","retired":true})");

  // The manifest's directory does not exist, so the lock file cannot be created and the command
  // fails at that step. The rest of the message is the system's error text, which is left
  // unchecked.
  auto nowhere = run_worker(
      {"install-manifest", "--from", from.string()},
      ProcessOptions{
          .env = {{"VLMR_MANIFEST_PATH", (dir_ / "absent" / "manifest.json").string()}}});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_THAT(nowhere.err,
              ::testing::StartsWith("[worker] config: cannot lock the manifest at " +
                                    (dir_ / "absent" / "manifest.json").string() + ": "));
}

TEST_F(InstallManifest, WaitsForTheManifestLockHeldByAnotherProcess) {
  const fs::path from = rendered("rendered.json", kWorkerRendered);
  // Taken by the test process itself through the core library's lock function, so the child meets
  // a lock held by another process.
  auto lock = core::lock_manifest_file(manifest());
  ASSERT_TRUE(lock.has_value());

  // Atomic because it is read while the installer thread still runs. The result needs no such
  // care, as it is read only after the join.
  std::atomic<bool> done{false};
  ProcessResult result;
  std::thread installer([&] {
    result = install({"--from", from.string()});
    done = true;
  });
  // Gives the child time to start and reach the lock. A slow machine can make this check pass
  // without proving anything, but cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(done.load()) << "install-manifest did not wait for the lock";
  EXPECT_FALSE(fs::exists(manifest()));
  // Must come before the join: the child waits for this lock, and the thread waits for the child.
  lock->release();
  installer.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(manifest()));
}

TEST_F(InstallManifest, ConcurrentInstallsLoseNoUpdate) {
  write_text(manifest(), R"({"image":"","dataRoot":"/data"})");
  constexpr int kInstalls = 6;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<ProcessResult> results(kInstalls);
  for (int i = 0; i < kInstalls; ++i) {
    const fs::path from =
        rendered("r" + std::to_string(i) + ".json",
                 R"({"image":"","dataRoot":"/data","env":{"K)" + std::to_string(i) + R"(":"v"}})");
    // The index and path are captured by value because both change or go out of scope with the
    // loop iteration, while the thread lives on.
    threads.emplace_back([&, i, from] { results[i] = install({"--from", from.string()}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  // Each install adds one key, K0 to K5, and the merge keeps the others. If a process read the
  // previous manifest before holding the lock, it would write back a stale copy and a key would be
  // missing here.
  std::map<std::string, std::string> expected;
  for (int i = 0; i < kInstalls; ++i) expected["K" + std::to_string(i)] = "v";
  EXPECT_EQ(file_manifest(manifest()).env, expected);
}

// The worker runs under a file-size limit smaller than the new manifest: with SIGXFSZ at its
// default the process dies in the middle of the write (a crash), with it ignored the write fails.
TEST_F(InstallManifest, CrashOrFailureDuringTheWriteKeepsThePreviousManifest) {
  const std::string previous = R"({"image":"","dataRoot":"/previous"})";
  // One hundred entries of about 50 bytes each make roughly 5 KB of environment, well over the
  // 1024-byte limit set below, so the write is cut off partway.
  std::string big_env;
  for (int i = 0; i < 100; ++i) {
    big_env += (i ? "," : "") + std::string("\"KEY_") + std::to_string(i) + "\":\"" +
               std::string(40, 'v') + "\"";
  }
  const fs::path from =
      rendered("big.json", R"({"image":"","dataRoot":"/data","env":{)" + big_env + "}}");

  struct Case {
    const char* name;
    bool ignore_sigxfsz;
    bool reset;
    int status;
  };
  // A child killed by a signal is reported as 128 plus the signal number, which is 153 where
  // SIGXFSZ is 25. With the signal ignored the write returns an error, and the worker ends with
  // its ordinary status 1.
  const Case cases[] = {
      {"crash while merging", false, false, 128 + SIGXFSZ},
      {"crash while resetting", false, true, 128 + SIGXFSZ},
      {"failure while merging", true, false, 1},
      {"failure while resetting", true, true, 1},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, such as the lock file or a partial file of a killed
    // process, so the name check below sees only this case's files.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    write_text(manifest(), previous);
    // The limits are set by prlimit, which then becomes the worker, so they bind the child and not
    // the test. A core size of 0 keeps the crash cases from leaving a core dump.
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=1024", "--core=0",   worker_exe(),
                                     "install-manifest", "--from",       from.string()};
    if (c.reset) argv.push_back("--reset");
    // An ignored signal stays ignored across exec, so setting it in the test process just before
    // the launch passes it to the worker. It is put back to the default right after, otherwise the
    // following cases would inherit it as well.
    if (c.ignore_sigxfsz) ::signal(SIGXFSZ, SIG_IGN);
    auto r = run_process(argv, options());
    if (c.ignore_sigxfsz) ::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(read_text(manifest()), previous) << c.name;
    // Checked only when the worker survives the failed write, since a killed process reports
    // nothing and cannot clean up its partial file.
    if (c.ignore_sigxfsz) {
      EXPECT_THAT(r.err, ::testing::StartsWith("[worker] config: cannot persist manifest at " +
                                               manifest().string() + ": write "))
          << c.name;
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        names.insert(entry.path().filename());
      }
      // After a failed write only the manifest and its lock file may remain, so the partly written
      // file has to be removed.
      EXPECT_EQ(names, (std::set<std::string>{"manifest.json", "manifest.json.lock"})) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::testing
