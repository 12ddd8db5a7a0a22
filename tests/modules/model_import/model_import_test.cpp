/*
 * Drives the model-import module through its four commands, sending JSON text through a module kit
 * and comparing the replies, error texts included, word for word. Fixtures write small hub
 * repositories into temporary folders and probe them through the module; the probe's answer then
 * goes back as the `expected` plan of an import or delete payload. Import tests hold the
 * repository's target lock so that an import stays pending while other commands are sent, then
 * release it, cancel it or shut the module down. Delete tests compare the folder tree before and
 * after. Tests that build a kit set VLMR_ENGINE_RUNTIME first, because the module's status depends
 * on it.
 */
#include "modules/model_import/model_import.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "module/gate.hpp"
#include "modules/cache/roots.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/operation.hpp"
#include "modules/model_import/probe.hpp"
#include "modules/model_import/target_lock.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;
using json::OJson;

// A kit whose primary cache is a folder of its own, and a hub repository in another temporary
// folder, outside every cache root, as an operator's download folder would be.
struct ImportModuleFixture {
  testing::ModuleKit kit;
  testing::TempDir source_dir;
  // Shared by the host and config(), so a direct analysis and a probe command work with the same
  // cache roots.
  cache::CacheEnvironment environment;
  fs::path repo;

  ImportModuleFixture() {
    fs::create_directories(kit.dir() / "cache");
    environment.cache_host_path = (kit.dir() / "cache").string();
    // The host receives a copy made here, so cache_host_path has to be set before this line; a
    // later change to `environment` would reach config() but not the module.
    kit.host().provide(std::make_shared<cache::CacheEnvironment>(environment));
    repo = testing::write_hub_repo(source_dir.path() / "hub", "org/tiny",
                                   {{"config.json", R"({"hidden_size":8})"},
                                    {"model.safetensors", std::string(64, 'w')},
                                    {"tokenizer.json", "{}"}});
  }

  // Lets a test call analyse_import_source itself with the kit's own paths, to get the answer a
  // command is then measured against.
  ImportCacheConfig config() const {
    return ImportCacheConfig{std::nullopt, kit.dir() / "manifest.json", environment};
  }

  // Takes the payload as raw text, so a test can send arrays, missing keys or wrong types that a
  // typed payload could not express.
  OJson command(std::string_view type, std::string_view payload) {
    return kit.command_text(std::string(type), payload);
  }
};

// The same response written and read back by the binder's own rules.
ProbeModelFolderResponse import_module_read_back(const OJson& written) {
  // Goes through text instead of binding the object directly, so writing and parsing are covered
  // too. A failed read is recorded, and a default response is returned so that the caller's
  // comparison can still run.
  auto read = json::from_text<ProbeModelFolderResponse>(written.dump());
  EXPECT_TRUE(read) << (read ? "" : read.error().to_string());
  return read ? *read : ProbeModelFolderResponse{};
}

// The second mode is refused with a reason, so a response built from these carries both forms of
// availability.
ProbeModes import_module_modes() {
  return ProbeModes{ModeAvailability::yes(), ModeAvailability::no("source is on another device"),
                    ModeAvailability::yes()};
}

// A response with one unit of every kind and every optional field given.
ProbeModelFolderResponse import_module_full_response() {
  ProbeModelFolderResponse response;
  response.kind = ModelFolderKind::kHubCache;
  response.canonical_path = "/data/hub";
  response.repo_count = 2;
  // The sum of the three units below: 1024 + 3000 + 72 = 4096.
  response.total_bytes = 4096;
  // The delete cases of the binding test rely on this value: a referenced source is what makes
  // them end in the read-only refusal.
  response.source_ownership = SourceOwnership::kReferenced;
  response.suggested_slug = "tiny";
  response.modes = import_module_modes();
  response.repositories.push_back(ProbeRepository{"org/tiny",
                                                  "main-rev",
                                                  1024,
                                                  "models--org--tiny",
                                                  {"repo:org/tiny"},
                                                  true,
                                                  import_module_modes()});
  // Other tests address the units by position: units[1] is the GGUF unit from which they remove
  // `shard_count`, so the order of these three calls matters.
  response.units.emplace_back(
      RepositoryUnit{"repo:org/tiny", "org/tiny", 1024, import_module_modes(), "org/tiny", "rev"});
  // The unit's 3000 bytes are the 2900 and the 100 given near the end.
  response.units.emplace_back(GgufQuantUnit{"gguf:org/q:Q4_K_M", "Q4_K_M", 3000,
                                            import_module_modes(), "org/q", "rev2", "Q4_K_M", 2900,
                                            100, 2});
  response.units.emplace_back(RawWeightsUnit{"raw:tiny", "tiny", 72, import_module_modes()});
  return response;
}

// ---- the module as the registry sees it ------------------------------------------------------

TEST(ModelImportModule, OwnsItsFourCommandsInOrderAndNamesForeignOnes) {
  // Declared before the kit, so the variable is already unset while the kit is built and stays so
  // until the kit is gone.
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  testing::ModuleKit kit;
  const ModelImportModule module;
  EXPECT_EQ(
      std::vector<std::string_view>(module.commands().begin(), module.commands().end()),
      (std::vector<std::string_view>{"cmd:probe_model_folder", "cmd:import_model_folder",
                                     "cmd:delete_model_folder_units", "cmd:cancel_model_import"}));
  // Asks the kit's own registry, which holds a different instance from the local `module`, so this
  // checks the registration and not just the command list.
  EXPECT_EQ(kit.registry()->owner_of("cmd:probe_model_folder")->name(), "model_import");
  // Calling handle() directly skips the lookup by owner, so the answer is the module's own refusal
  // of a command outside its list.
  auto foreign = kit.rt().block_on(module.handle("cmd:host_led", json::Value(), kit.context()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(),
            "capability unavailable: model_import owns no command cmd:host_led");
}

TEST(ModelImportModule, StatusDependsOnTheEngineRuntime) {
  struct RuntimeCase {
    std::optional<std::string> runtime;
    bool available;
    std::string_view detail;
  };
  // `Process` here and `process` further down are both refused, so the comparison does not depend
  // on the case of the letters. A runtime that is unset counts as available.
  const RuntimeCase cases[] = {
      {std::nullopt, true, "local model-folder import available"},
      {"docker", true, "local model-folder import available"},
      {"Process", false, "local model import unavailable in process runtime"},
  };
  for (const RuntimeCase& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", c.runtime);
    // A new kit for each case, built after the variable is set, so no state read under the
    // previous runtime can carry over.
    testing::ModuleKit kit;
    const core::ModuleStatus status = ModelImportModule().status(*kit.context());
    EXPECT_EQ(status.name, "model_import");
    EXPECT_EQ(status.available, c.available);
    EXPECT_EQ(status.detail, c.detail);
  }

  // The dispatch refuses every command of the module in the process runtime, payload unread.
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");
  testing::ModuleKit kit;
  const OJson refused = kit.command_text("cmd:probe_model_folder", R"({"path":"/data/models"})");
  EXPECT_EQ(refused["success"], false);
  // The refusal is the module's name followed by the same detail text that status() gave for the
  // process runtime above.
  EXPECT_EQ(refused["error"],
            "capability unavailable: model_import — local model import unavailable in process "
            "runtime");
}

// ---- payloads --------------------------------------------------------------------------------

TEST(ModelImportProbe, PathProblemsAreBadPayloads) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportModuleFixture f;
  struct PathCase {
    std::string_view payload;
    std::string_view error;
  };
  // The positional form `["..."]` is bound like the object form and meets the same path checks.
  // `\t` sits in a raw literal, so the JSON parser turns it into a tab, and a path of nothing but
  // blanks counts as missing. `/data/../x` is refused for its `..` alone, although it would
  // resolve to an absolute path.
  const PathCase cases[] = {
      {R"({"path":"/data/../x"})", "bad payload: path traversal ('..') is not allowed"},
      {R"(["/data/models/.."])", "bad payload: path traversal ('..') is not allowed"},
      {R"({"path":""})", "bad payload: path is required"},
      {R"({"path":"  \t"})", "bad payload: path is required"},
      {R"({"path":"data/models"})", "bad payload: path must be absolute"},
      {R"({"path":"/data","extra":1})", "bad payload: unknown field `extra`, expected `path`"},
      {R"({})", "bad payload: missing field `path`"},
      {R"({"path":7})", "bad payload: invalid type: integer `7`, expected a string"},
      {R"(["/a","/b"])", "bad payload: invalid length 2, expected fewer elements in array"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const OJson reply = f.command("cmd:probe_model_folder", c.payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
}

TEST(ModelImportCommands, PayloadsBindBeforeTheirChecks) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportModuleFixture f;
  // The full response names two repositories but holds one: it binds, and the plan check refuses.
  const std::string expected =
      json::dump_compact(probe_response_json(import_module_full_response()));
  // Getting this text proves that binding succeeded: a wrong key, type or variant is answered with
  // its own message before the plan is examined.
  const std::string plan_refused =
      "bad payload: expected Hugging Face repository plan is inconsistent";
  const std::string import_payload =
      R"({"operationId":"op-1","path":"/data/hub","mode":"copy","slug":null,)"
      R"("expectedRootSha256":"ab","expected":)" +
      expected + R"(,"selectedUnitIds":["raw:tiny"]})";
  // Cancelling an id that is not running is a success with `stopped` false, not an error.
  const OJson not_running = {{"operationId", "op-1"}, {"stopped", false}};
  struct BindCase {
    std::string_view type;
    std::string payload;
    std::string error;  // empty: answered with `data`
    // Compared only when `error` is empty, so refused cases can leave it out.
    OJson data = nullptr;
  };
  // The positional payload lists the fields in the order the unknown-field message names them,
  // with null standing for the digest in fifth place. An empty selection still gets the plan
  // refusal, so the plan is checked before the selection. Deleting with the same inconsistent plan
  // reports the read-only source instead, so there ownership is checked before consistency. For
  // operationId, blanks count as no characters, and 129 is one above the limit of 128.
  const BindCase cases[] = {
      {"cmd:import_model_folder", import_payload, plan_refused},
      // slug and expectedRootSha256 may be left out.
      {"cmd:import_model_folder",
       R"({"operationId":"op-1","path":"/data/hub","mode":"link","expected":)" + expected +
           R"(,"selectedUnitIds":[]})",
       plan_refused},
      {"cmd:import_model_folder",
       R"(["op-1","/data/hub","move","tiny",null,)" + expected + R"(,["raw:tiny"]])", plan_refused},
      {"cmd:import_model_folder",
       R"({"operationId":"op-1","path":"/data/hub","mode":"hardlink","expected":)" + expected +
           R"(,"selectedUnitIds":[]})",
       "bad payload: unknown variant `hardlink`, expected one of `link`, `move`, `copy`"},
      {"cmd:import_model_folder",
       R"({"operationId":"op-1","path":"/data/hub","mode":"copy","selectedUnitIds":[]})",
       "bad payload: missing field `expected`"},
      {"cmd:import_model_folder",
       R"({"operationId":"op-1","path":"/data/hub","mode":"copy","expected":)" + expected +
           R"(,"selectedUnitIds":[],"force":true})",
       "bad payload: unknown field `force`, expected one of `operationId`, `path`, `mode`, "
       "`slug`, `expectedRootSha256`, `expected`, `selectedUnitIds`"},
      {"cmd:delete_model_folder_units",
       R"({"path":"/data/hub","expected":)" + expected + R"(,"selectedUnitIds":["raw:tiny"]})",
       "bad payload: referenced cache sources are read-only"},
      {"cmd:delete_model_folder_units",
       R"({"path":"/data/hub","expected":)" + expected +
           R"(,"selectedUnitIds":["raw:tiny"],"force":true})",
       "bad payload: unknown field `force`, expected one of `path`, `expected`, "
       "`selectedUnitIds`"},
      {"cmd:cancel_model_import", R"({"operationId":"op-1"})", "", not_running},
      {"cmd:cancel_model_import", R"(["op-1"])", "", not_running},
      {"cmd:cancel_model_import", R"({"operationId":"op-1","path":"/x"})",
       "bad payload: unknown field `path`, expected `operationId`"},
      {"cmd:cancel_model_import", R"({"operationId":5})",
       "bad payload: invalid type: integer `5`, expected a string"},
      {"cmd:cancel_model_import", R"({"operationId":" \t"})",
       "bad payload: operationId must contain 1 to 128 characters"},
      {"cmd:cancel_model_import", OJson{{"operationId", std::string(129, 'o')}}.dump(),
       "bad payload: operationId must contain 1 to 128 characters"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const OJson reply = f.command(c.type, c.payload);
    // An empty expected error marks the cases that must succeed.
    if (c.error.empty()) {
      EXPECT_EQ(reply["success"], true) << reply.dump();
      EXPECT_EQ(reply["data"], c.data);
    } else {
      EXPECT_EQ(reply["success"], false);
      EXPECT_EQ(reply["error"], c.error);
    }
  }
}

TEST(ModelImportPayloads, ImportPayloadKeepsEveryFieldAndTheEchoedProbe) {
  const ProbeModelFolderResponse response = import_module_full_response();
  // All seven fields are given, the optional slug and digest included, so a field that the binder
  // dropped would show up below.
  const std::string text = R"({"operationId":"op-1","path":"/data/hub","mode":"move",)"
                           R"("slug":"tiny","expectedRootSha256":"ab","expected":)" +
                           probe_response_json(response).dump() +
                           R"(,"selectedUnitIds":["repo:org/tiny","raw:tiny"]})";
  auto bound = json::from_text<ImportModelFolderPayload>(text);
  // Stops the test on failure, since the lines below dereference the bound value.
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(bound->operation_id, "op-1");
  EXPECT_EQ(bound->path, "/data/hub");
  EXPECT_EQ(bound->mode, ImportMode::kMove);
  EXPECT_EQ(bound->slug, "tiny");
  EXPECT_EQ(bound->expected_root_sha256, "ab");
  EXPECT_EQ(bound->expected, response);
  // The order has to survive binding: an import repeated under the same operationId with its units
  // reordered counts as a different plan.
  EXPECT_EQ(bound->selected_unit_ids, (std::vector<std::string>{"repo:org/tiny", "raw:tiny"}));
}

TEST(ModelImportPayloads, TheProbeAnswerReadsBackAsWritten) {
  const ProbeModelFolderResponse full = import_module_full_response();
  EXPECT_EQ(import_module_read_back(probe_response_json(full)), full);

  // Keys this worker does not know, at every level of the answer, are passed over.
  OJson extended = probe_response_json(full);
  // The commands refuse unknown keys at the top level of their own payload; the echoed probe
  // answer is read leniently, so a caller may send it back with notes added.
  extended["controllerNote"] = "seen";
  extended["repositories"][0]["extra"] = 1;
  extended["units"][1]["extra"] = {1, 2};
  extended["modes"]["link"]["extra"] = nullptr;
  EXPECT_EQ(import_module_read_back(extended), full);

  // An absent or null suggestedSlug and reason read as none.
  ProbeModelFolderResponse bare = full;
  bare.suggested_slug.reset();
  // Both JSON variants below remove the reason and also turn `available` to true, so `move` must
  // read back as a plain yes().
  bare.modes.move = ModeAvailability::yes();
  OJson absent = probe_response_json(full);
  absent.erase("suggestedSlug");
  absent["modes"]["move"].erase("reason");
  absent["modes"]["move"]["available"] = true;
  EXPECT_EQ(import_module_read_back(absent), bare);
  // The same two values, this time present but null, must give the same result as leaving the keys
  // out.
  OJson null = probe_response_json(full);
  null["suggestedSlug"] = nullptr;
  null["modes"]["move"]["reason"] = nullptr;
  null["modes"]["move"]["available"] = true;
  EXPECT_EQ(import_module_read_back(null), bare);

  struct MissingCase {
    std::vector<std::string> at;  // object keys or array indices leading to the removed key
    std::string key;
    std::string_view error;
  };
  // Keys are spelt as they are written in JSON: `shard_count` inside a unit has an underscore,
  // unlike the camel-case keys of the objects around it.
  const MissingCase cases[] = {
      {{}, "canonicalPath", "missing field `canonicalPath`"},
      {{}, "units", "missing field `units`"},
      {{"repositories", "0"}, "rootFullyListed", "missing field `rootFullyListed`"},
      {{"units", "1"}, "shard_count", "missing field `shard_count`"},
      {{"modes", "copy"}, "available", "missing field `available`"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.key);
    OJson written = probe_response_json(full);
    // A pointer, because it is moved one level down per step. For {"units", "1"} it goes from the
    // whole answer to the array and then to its second element, where `shard_count` is erased.
    OJson* at = &written;
    for (const std::string& step : c.at) {
      // An array needs a numeric index, so the step text is converted only when the current level
      // is an array.
      at = at->is_array() ? &(*at)[std::stoul(step)] : &(*at)[step];
    }
    at->erase(c.key);
    // Bound without a command around it, so the error lacks the `bad payload:` prefix seen in the
    // command replies.
    auto read = json::bind<ProbeModelFolderResponse>(json::parse(written.dump()).value());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

// ---- the probe -------------------------------------------------------------------------------

TEST(ModelImportProbe, AnswersTheAnalysisOfTheFolder) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportModuleFixture f;
  // The expected answer comes from the analysis function itself, so the test checks that the
  // command passes the analysis on unchanged and does not repeat its details.
  auto analysis = analyse_import_source(f.repo.native(), f.config(), ImportCancelCheck{});
  ASSERT_TRUE(analysis) << analysis.error();
  const OJson expected = probe_response_json(analysis->response);
  EXPECT_EQ(expected["kind"], "hub_repository");
  // The fixture's path may lead through a link in the temporary folder, so it is made canonical
  // before the comparison.
  EXPECT_EQ(expected["canonicalPath"], fs::canonical(f.repo).native());

  // dump() adds the quotes and escapes the path, so the result can be joined into the JSON texts
  // below.
  const std::string path = OJson(f.repo.native()).dump();
  const OJson by_key = f.command("cmd:probe_model_folder", R"({"path":)" + path + "}");
  ASSERT_EQ(by_key["success"], true) << by_key.dump();
  EXPECT_EQ(by_key["data"], expected);
  const OJson by_position = f.command("cmd:probe_model_folder", "[" + path + "]");
  EXPECT_EQ(by_position["data"], expected) << by_position.dump();

  // A manifest that cannot be loaded leaves the analysis without one; it is no failure.
  testing::write_text(f.kit.dir() / "manifest.json", "{ not a manifest");
  const OJson unreadable = f.command("cmd:probe_model_folder", R"({"path":)" + path + "}");
  EXPECT_EQ(unreadable["data"], expected) << unreadable.dump();
}

TEST(ModelImportProbe, TheAnalysisFailureIsTheCommandsWordForWord) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportModuleFixture f;
  const fs::path missing = f.source_dir.path() / "nowhere";
  auto analysis = analyse_import_source(missing.native(), f.config(), ImportCancelCheck{});
  ASSERT_FALSE(analysis);
  // The path is absolute and has no `..`, so it passes the payload checks and the failure comes
  // from the analysis.
  const OJson reply = f.command("cmd:probe_model_folder", OJson{{"path", missing.native()}}.dump());
  EXPECT_EQ(reply["success"], false);
  // Compared whole, so the command may not add a prefix or reword the analysis error.
  EXPECT_EQ(reply["error"], analysis.error());
}

// ---- running imports -------------------------------------------------------------------------

// A hub repository of two GGUF quantisations, probed by the module itself, and the session's
// module instance for the commands a test must keep running while it sends others.
struct ImportRunFixture : ImportModuleFixture {
  fs::path quants;
  // The probe's `data` as it came back, sent again unchanged as the plan of each import.
  OJson expected;
  // In the order of the probe's units; tests swap the two entries to get a different plan.
  std::vector<std::string> unit_ids;
  // Not owned: it points at the instance in the kit's registry and is valid as long as the kit.
  // Tests need this very instance, because its imports() holds the operations that the commands
  // register.
  const ModelImportModule* module = nullptr;

  ImportRunFixture() {
    quants = testing::write_hub_repo(source_dir.path() / "quants", "org/quants",
                                     {{"config.json", R"({"hidden_size":8})"},
                                      {"tiny-Q4_K_M.gguf", std::string(64, 'q')},
                                      {"tiny-Q8_0.gguf", std::string(96, 'e')}});
    // Named with its class because dump() returns a std::string, which converts both to a
    // string_view and to an OJson and so fits both overloads of command().
    const OJson probed = ImportModuleFixture::command("cmd:probe_model_folder",
                                                      OJson{{"path", quants.native()}}.dump());
    EXPECT_EQ(probed["success"], true) << probed.dump();
    expected = probed["data"];
    for (const OJson& unit : expected["units"]) unit_ids.push_back(unit["id"]);
    // One unit per GGUF file; the tests index entries 0 and 1 without checking again.
    EXPECT_EQ(unit_ids.size(), 2u);
    // The registry hands out the general module type; the cast gives null if the command belonged
    // to some other module, which the next check reports.
    module =
        dynamic_cast<const ModelImportModule*>(kit.registry()->owner_of("cmd:import_model_folder"));
    EXPECT_NE(module, nullptr);
  }

  // The path is the probe's canonical one, because an import refuses any other spelling. The slug
  // is left out, since a hub import does not accept one.
  OJson payload(std::string_view operation_id, std::vector<std::string> selected) const {
    return OJson{{"operationId", operation_id},
                 {"path", expected["canonicalPath"]},
                 {"mode", "copy"},
                 {"expected", expected},
                 {"selectedUnitIds", std::move(selected)}};
  }
  OJson payload(std::string_view operation_id) const { return payload(operation_id, unit_ids); }

  // Declaring this overload hides the inherited one that takes text, which is why the
  // using-declaration below brings it back.
  OJson command(std::string_view type, const OJson& payload) {
    return kit.command_text(std::string(type), payload.dump());
  }
  using ImportModuleFixture::command;

  // Starts a command of the module as its own task and returns once it has taken its first step:
  // its checks and its admission, which never wait.
  util::TaskHandle<core::ModuleResult> start(std::string_view type, const OJson& payload) {
    // Blocks for the first step only. The returned handle belongs to a task that may still be
    // waiting, so the caller later collects it with finish() or aborts it.
    return kit.rt().block_on(import_run_first_step(module, std::string(type),
                                                   json::from_ordered(payload), kit.context()));
  }

  // A static coroutine that takes its arguments by value, so its frame owns them across the
  // suspension below instead of referring to the caller's temporaries.
  static util::Task<util::TaskHandle<core::ModuleResult>> import_run_first_step(
      const ModelImportModule* module, std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) {
    // The command and the post below must share this executor: the order between them comes from
    // its queue, and with another one the post could resume before the command had begun.
    const boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
    util::TaskHandle<core::ModuleResult> handle = util::spawn_on(
        strand, module->handle(std::move(type), std::move(payload), std::move(context)),
        "import command");
    // Runs after the command's first step, which was queued on this strand before it.
    co_await boost::asio::post(strand, boost::asio::use_awaitable);
    co_return handle;
  }

  // Two layers of result are unwrapped: the outer one tells whether the task ran to its end, the
  // inner one is the command's own answer or error. A task that was aborted or lost becomes a
  // module error, so callers have one type to examine.
  core::ModuleResult finish(const util::TaskHandle<core::ModuleResult>& command) {
    auto joined = kit.rt().block_on(command.join());
    EXPECT_TRUE(joined) << joined.error().to_string();
    if (!joined) return std::unexpected(core::ModuleError::other("command did not end"));
    return std::move(*joined);
  }

  // The outcome `operation` holds now: the stand-in stored here counts only when it had none.
  ImportOutcome published(const std::shared_ptr<ImportOperation>& operation) {
    // Without this, waiting on an operation that had published nothing would block the test; with
    // it, the placeholder message comes back and the caller's comparison fails. It settles the
    // operation for good, so call it only where an outcome should already exist.
    operation->finish(std::unexpected(
        std::make_shared<const ImportError>(ImportError{"no outcome published yet"})));
    return kit.rt().block_on(operation->outcome());
  }

  // Its running() count shows how many imports were admitted and have not yet given their place
  // back.
  core::Gate& gate() { return kit.host().gate("model_import"); }
};

// The repository's target held by the test, as another writer would: an import of it waits.
struct ImportRunTargetHold {
  // Declared before the guard, so the guard is destroyed first, while the lock it belongs to still
  // exists.
  std::shared_ptr<ModelTargetLock> lock;
  std::optional<ModelTargetGuard> guard;

  explicit ImportRunTargetHold(core::ModuleHost& host) {
    // Taken from the same host the module runs in. A registry of the test's own would hand out an
    // unrelated lock, and the import would not wait.
    lock = lock_model_target(*host.service_or_default<ModelTargetLockRegistry>(),
                             ModelTarget{"org/quants", false});
    guard = lock->try_lock();
    // An ASSERT cannot be used in a constructor, so a lock that was not obtained is recorded here
    // and the test goes on.
    EXPECT_TRUE(guard);
  }
};

// Also accepts a result that holds an answer, so it can be used in a message without first
// checking which of the two it is.
std::string import_run_error(const core::ModuleResult& result) {
  return result ? "(answered " + result->dump() + ")" : result.error().to_string();
}

TEST(ModelImportRun, ARefusedImportRegistersNothing) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportRunFixture f;
  // With the target held, an import that slipped past the checks would wait there instead of
  // finishing and leaving no trace in the counts below.
  ImportRunTargetHold hold(f.kit.host());
  struct RefusedCase {
    std::string_view name;
    std::function<void(OJson&)> change;
    std::string_view error;
  };
  // The path is compared as text: one added `/` names the same folder and is still refused. The
  // unit of 64 times `a` has the length of a real id, so only its absence from the plan makes it
  // wrong.
  const RefusedCase cases[] = {
      {"extra key", [](OJson& p) { p["priority"] = 1; },
       "bad payload: unknown field `priority`, expected one of `operationId`, `path`, `mode`, "
       "`slug`, `expectedRootSha256`, `expected`, `selectedUnitIds`"},
      {"slug on a hub import", [](OJson& p) { p["slug"] = "quants"; },
       "bad payload: Hugging Face imports require their probed repository plan and no slug"},
      {"path other than the canonical one",
       [](OJson& p) { p["path"] = p["path"].get<std::string>() + "/"; },
       "bad payload: path must equal the canonical path returned by the preflight"},
      {"unit not probed", [](OJson& p) { p["selectedUnitIds"].push_back(std::string(64, 'a')); },
       "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so exactly one thing is wrong with it.
    OJson payload = f.payload("op-refused");
    c.change(payload);
    const OJson reply = f.command("cmd:import_model_folder", payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
    // A refusal must come before registration and admission, or the id would stay taken and the
    // gate's place would be lost to later imports.
    EXPECT_EQ(f.module->imports()->size(), 0u);
    EXPECT_EQ(f.gate().running(), 0u);
    // Cancel looks the id up as a caller would, and also finds nothing to stop.
    const OJson cancel = f.command("cmd:cancel_model_import", OJson{{"operationId", "op-refused"}});
    EXPECT_EQ(cancel["data"], (OJson{{"operationId", "op-refused"}, {"stopped", false}}))
        << cancel.dump();
  }
}

TEST(ModelImportRun, ARepeatedImportJoinsTheRunningOneAndOthersAreRefused) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportRunFixture f;
  // Optional, so that the hold can be released in the middle of the test and not only at its end.
  std::optional<ImportRunTargetHold> hold(std::in_place, f.kit.host());
  // "slug": null is no slug.
  OJson payload = f.payload("op-1");
  payload["slug"] = nullptr;
  auto first = f.start("cmd:import_model_folder", payload);
  auto second = f.start("cmd:import_model_folder", payload);
  // Two commands with the same id and the same plan share one registered operation and one place
  // in the gate.
  EXPECT_EQ(f.module->imports()->size(), 1u);
  EXPECT_EQ(f.gate().running(), 1u);

  // The same two units in the other order: the order of the selection is part of what makes two
  // plans equal.
  const OJson reordered =
      f.command("cmd:import_model_folder", f.payload("op-1", {f.unit_ids[1], f.unit_ids[0]}));
  EXPECT_EQ(reordered["error"],
            "model import operation op-1 is already running with a different plan");
  // The plan is the same but the id is new, and it is refused while op-1 runs instead of being
  // queued behind it.
  const OJson other = f.command("cmd:import_model_folder", f.payload("op-2"));
  EXPECT_EQ(other["error"], "model import operation op-1 is already active on this node");
  EXPECT_EQ(f.gate().running(), 1u);

  // Has to come before the finish() calls: both commands wait for the import, and the import waits
  // for this target.
  hold.reset();
  const core::ModuleResult first_answer = f.finish(first);
  const core::ModuleResult second_answer = f.finish(second);
  ASSERT_TRUE(first_answer) << import_run_error(first_answer);
  ASSERT_TRUE(second_answer) << import_run_error(second_answer);
  EXPECT_EQ((*first_answer)["operationId"], "op-1");
  EXPECT_EQ((*first_answer)["status"], "completed") << first_answer->dump();
  // The joined command gets the very answer of the first one, not a second import's result.
  EXPECT_EQ(*second_answer, *first_answer);
}

TEST(ModelImportRun, CancelAnswersOnceTheImportHasEnded) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportRunFixture f;
  const OJson unknown = f.command("cmd:cancel_model_import", OJson{{"operationId", "op-x"}});
  EXPECT_EQ(unknown["data"], (OJson{{"operationId", "op-x"}, {"stopped", false}}));

  // Stays held to the end of the test, so the import can end only through the cancel.
  ImportRunTargetHold hold(f.kit.host());
  // A key this worker does not know inside the echoed probe answer is passed over.
  OJson payload = f.payload("op-1");
  payload["expected"]["controllerNote"] = "approved";
  auto import = f.start("cmd:import_model_folder", payload);
  // The shared pointer keeps the operation alive for the checks below, whether or not the module
  // still lists it once the import has ended.
  const std::shared_ptr<ImportOperation> operation = f.module->imports()->find("op-1");
  ASSERT_NE(operation, nullptr);

  const OJson cancel = f.command("cmd:cancel_model_import", OJson{{"operationId", "op-1"}});
  EXPECT_EQ(cancel["data"], (OJson{{"operationId", "op-1"}, {"stopped", true}})) << cancel.dump();
  EXPECT_TRUE(operation->cancelled());
  // Read without giving the import more time: cancel answers only after the import has ended, so
  // its outcome must already be there. An earlier answer would show up as the placeholder message.
  const ImportOutcome outcome = f.published(operation);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error()->message, kImportCancelledText);

  // The command that started the import is still waiting and must fail with the message and code
  // of the published outcome, so a cancel is reported alike on both sides.
  const core::ModuleResult answer = f.finish(import);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), core::ModuleError::Kind::Failed);
  EXPECT_EQ(answer.error().message(), kImportCancelledText);
  EXPECT_EQ(answer.error().code(), outcome.error()->code);
}

TEST(ModelImportRun, AnAbandonedCommandLeavesItsImportRunning) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportRunFixture f;
  ImportRunTargetHold hold(f.kit.host());
  auto import = f.start("cmd:import_model_folder", f.payload("op-1"));
  const std::shared_ptr<ImportOperation> operation = f.module->imports()->find("op-1");
  ASSERT_NE(operation, nullptr);
  import.abort();
  // The join reports the abort, which confirms that the command's task is gone before the
  // operation is examined.
  auto joined = f.kit.rt().block_on(import.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());

  // Aborting ends only the task that was waiting for the answer. The operation is not marked
  // cancelled, can still be found by its id and keeps its place in the gate.
  EXPECT_FALSE(operation->cancelled());
  EXPECT_EQ(f.module->imports()->find("op-1"), operation);
  EXPECT_EQ(f.gate().running(), 1u);
  // The import can still be stopped by its id although nobody awaits its answer. This also ends it
  // before the fixture is taken down, since the held target would keep it waiting.
  const OJson cancel = f.command("cmd:cancel_model_import", OJson{{"operationId", "op-1"}});
  EXPECT_EQ(cancel["data"], (OJson{{"operationId", "op-1"}, {"stopped", true}})) << cancel.dump();
}

TEST(ModelImportRun, ShutdownCancelsEveryImportAndWaitsForIt) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  ImportRunFixture f;
  ImportRunTargetHold hold(f.kit.host());
  auto import = f.start("cmd:import_model_folder", f.payload("op-1"));
  const std::shared_ptr<ImportOperation> operation = f.module->imports()->find("op-1");
  ASSERT_NE(operation, nullptr);

  // The target is still held, so shutdown can return only if its cancellation reaches an import
  // that is waiting for the lock.
  f.kit.rt().block_on(f.module->shutdown());
  EXPECT_TRUE(operation->cancelled());
  // As after a cancel, the outcome must already be published when shutdown returns.
  const ImportOutcome outcome = f.published(operation);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error()->message, kImportCancelledText);
  // The waiting command still gets its answer after shutdown instead of being left pending.
  const core::ModuleResult answer = f.finish(import);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), kImportCancelledText);
}

// ---- deleting units --------------------------------------------------------------------------

const std::string kDeleteUnitsQ4 = std::string(64, 'q');
// Differs from the other content in letter and length, so the two files have different digests and
// therefore separate blobs.
const std::string kDeleteUnitsQ8 = std::string(96, 'e');

// Beside the fixture's plain repository, in the same hub folder, two GGUF quantisations of one
// repository sharing a configuration and a projector, each file a link into blobs/ as a download
// leaves it.
struct DeleteUnitsFixture : ImportModuleFixture {
  // The base class has already created this folder for its own repository, so the source folder
  // exists when it is made canonical, and both repositories end up side by side.
  fs::path hub = fs::canonical(source_dir.path()) / "hub";
  fs::path quants;
  // Kept after writing, because keeps() and lost() work out a file's blob name from its content
  // here.
  testing::RepoFiles quant_files = {{"config.json", R"({"hidden_size":8})"},
                                    {"mmproj-f16.gguf", "projector"},
                                    {"tiny-Q4_K_M.gguf", kDeleteUnitsQ4},
                                    {"tiny-Q8_0.gguf", kDeleteUnitsQ8}};

  DeleteUnitsFixture() {
    quants = testing::write_hub_repo(hub, "org/quants", quant_files,
                                     testing::HubRepoOptions{.blob_links = true});
  }

  // The returned object serves as the plan in remove(). It describes the folder at this moment,
  // and several tests change the folder afterwards on purpose.
  OJson probe(const fs::path& path) {
    const OJson reply = command("cmd:probe_model_folder", OJson{{"path", path.native()}}.dump());
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply["data"];
  }
  // Ids are digests, so tests pick a unit by its label: the quantisation name, such as `Q8_0`, or
  // the repository name for a repository taken whole. A missing label is recorded as a failure.
  static std::string unit(const OJson& plan, std::string_view label) {
    for (const OJson& u : plan["units"]) {
      if (u["label"] == label) return u["id"];
    }
    ADD_FAILURE() << "no unit " << label;
    return {};
  }
  // Copies the canonical path out of the plan, because the command refuses a path that differs
  // from it.
  static OJson payload(const OJson& plan, const std::vector<std::string>& selected) {
    return OJson{
        {"path", plan["canonicalPath"]}, {"expected", plan}, {"selectedUnitIds", selected}};
  }
  // For payloads that a test has altered; the overload below builds a valid one from a plan.
  OJson remove(const OJson& payload) {
    return kit.command_text("cmd:delete_model_folder_units", payload.dump());
  }
  OJson remove(const OJson& plan, const std::vector<std::string>& selected) {
    return remove(payload(plan, selected));
  }

  // The snapshot link of `name` and the blob it leads to, both present.
  bool keeps(const std::string& name) const {
    // is_symlink looks at the link itself and does not follow it. The blob is then checked on its
    // own, under the SHA-256 of the content that was written.
    return fs::is_symlink(quants / "snapshots" / testing::kHubRevision / name) &&
           fs::exists(quants / "blobs" / util::sha256_hex(quant_files.at(name)));
  }
  // Not the opposite of keeps(): a file of which only the link or only the blob is gone satisfies
  // neither, so a half-done deletion fails both checks.
  bool lost(const std::string& name) const {
    // symlink_status does not follow the link. A plain exists() would also be false for a link
    // left dangling after its blob was removed, and would hide that leftover.
    return !fs::exists(fs::symlink_status(quants / "snapshots" / testing::kHubRevision / name)) &&
           !fs::exists(quants / "blobs" / util::sha256_hex(quant_files.at(name)));
  }
};

OJson delete_units_answer(std::vector<std::string> deleted, std::vector<std::string> absent) {
  // The ids are digests, so their sorted order is unrelated to the order in which a test names the
  // units. The absent ids are compared as given; the tests pass at most one.
  std::ranges::sort(deleted);
  return OJson{{"deletedUnitIds", deleted}, {"alreadyAbsentUnitIds", absent}};
}

// Records path names and, for files, sizes. A link to a file appears with the size of its target,
// so a lost blob changes the listing even where the link remains.
std::vector<std::string> delete_units_tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.push_back(entry.path().native() +
                      (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : ""));
  }
  // Directory iteration has no fixed order, so two listings can be compared only once sorted.
  std::ranges::sort(entries);
  return entries;
}

TEST(ModelImportDelete, QuantisationsGoOneByOneAndTheRepositoryWithTheLast) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  DeleteUnitsFixture f;
  // The repository folder itself, next to another repository folder.
  const OJson plan = f.probe(f.quants);
  ASSERT_EQ(plan["kind"], "hub_repository");
  const std::string q4 = f.unit(plan, "Q4_K_M");
  const std::string q8 = f.unit(plan, "Q8_0");

  const OJson first = f.remove(plan, {q4});
  ASSERT_EQ(first["success"], true) << first.dump();
  // Only the chosen unit is reported as deleted, and none as absent.
  EXPECT_EQ(first["data"], delete_units_answer({q4}, {}));
  EXPECT_TRUE(f.lost("tiny-Q4_K_M.gguf"));
  // What the other quantisation needs stays with it.
  for (const std::string name : {"tiny-Q8_0.gguf", "config.json", "mmproj-f16.gguf"}) {
    EXPECT_TRUE(f.keeps(name)) << name;
  }

  // The old plan still names the deleted unit. Its absence is not an error, so a caller that
  // missed the first answer can send the same request again.
  const OJson repeated = f.remove(plan, {q4});
  EXPECT_EQ(repeated["data"], delete_units_answer({}, {q4})) << repeated.dump();

  // A new probe lists only the remaining quantisation, which makes the next removal the one that
  // empties the repository.
  const OJson fresh = f.probe(f.quants);
  ASSERT_EQ(fresh["units"].size(), 1u);
  const OJson last = f.remove(fresh, {q8});
  EXPECT_EQ(last["data"], delete_units_answer({q8}, {})) << last.dump();
  // The configuration and projector were kept only for the other quantisation, so they go with it,
  // and the repository folder too. The neighbouring repository in the same hub folder stays.
  EXPECT_FALSE(fs::exists(f.quants));
  EXPECT_TRUE(fs::exists(f.repo));
}

TEST(ModelImportDelete, AFullyListedRepositoryGoesWholeAndItsFolderStays) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  DeleteUnitsFixture f;
  // Probing the folder above `hub` finds both repositories, so a single plan covers a whole
  // repository and a quantisation of another one.
  const OJson plan = f.probe(f.source_dir.path());
  ASSERT_EQ(plan["kind"], "hub_cache");
  const std::string tiny = f.unit(plan, "org/tiny");
  const std::string q4 = f.unit(plan, "Q4_K_M");

  const OJson reply = f.remove(plan, {tiny, q4});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"], delete_units_answer({tiny, q4}, {}));
  EXPECT_FALSE(fs::exists(f.repo));
  // The hub folder outlives the repository removed from it, since it holds the other one.
  EXPECT_TRUE(fs::is_directory(f.hub));
  EXPECT_TRUE(f.lost("tiny-Q4_K_M.gguf"));
  EXPECT_TRUE(f.keeps("tiny-Q8_0.gguf"));
}

TEST(ModelImportDelete, AFolderThatChangedSinceTheProbeKeepsEverything) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  struct ChangedCase {
    std::string_view name;
    std::function<void(const fs::path& snapshot)> change;
    std::string_view error;
  };
  // Seventeen folders, d1 to d17, are one more than the limit of 16. They are empty, so depth
  // alone is enough for a refusal, and the limit is reported instead of the new content.
  const ChangedCase cases[] = {
      {"a file added",
       [](const fs::path& snapshot) { testing::write_text(snapshot / "notes.txt", "new"); },
       "repository org/quants contains new content since the cleanup probe"},
      {"17 nested folders",
       [](const fs::path& snapshot) {
         fs::path deep = snapshot;
         for (int level = 1; level <= 17; ++level) deep /= "d" + std::to_string(level);
         fs::create_directories(deep);
       },
       "source tree exceeds the maximum depth of 16"},
  };
  for (const ChangedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, since each change would otherwise still be there for the next one.
    DeleteUnitsFixture f;
    // The probe has to come before the change; probing afterwards would make the new content part
    // of the plan.
    const OJson plan = f.probe(f.source_dir.path());
    c.change(f.quants / "snapshots" / testing::kHubRevision);
    // Taken after the change, so the comparison below shows only what the refused deletion did.
    const std::vector<std::string> before = delete_units_tree(f.source_dir.path());
    // org/tiny is unchanged and could be deleted on its own. It must stay too, which requires the
    // whole selection to be checked before the first file is removed.
    const OJson reply = f.remove(plan, {f.unit(plan, "org/tiny"), f.unit(plan, "Q4_K_M")});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(delete_units_tree(f.source_dir.path()), before);
  }
}

TEST(ModelImportDelete, ARawFolderGoesWholeOnceItIsAsProbed) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  DeleteUnitsFixture f;
  // Placed beside `hub` and not inside it, so the folder is probed as raw weights and the
  // fixture's repositories can serve as bystanders.
  const fs::path raw = fs::canonical(f.source_dir.path()) / "weights";
  fs::create_directories(raw / "tokenizer");
  testing::write_text(raw / "model.safetensors", std::string(48, 'w'));
  testing::write_text(raw / "tokenizer" / "vocab.json", "{}");
  const OJson plan = f.probe(raw);
  ASSERT_EQ(plan["kind"], "raw_weights");
  const std::string id = plan["units"][0]["id"];

  // The file is unknown to the plan; deleting the folder whole would take it along, so the command
  // must refuse.
  testing::write_text(raw / "late.bin", "x");
  const OJson changed = f.remove(plan, {id});
  EXPECT_EQ(changed["error"], "model-folder cleanup source changed since the probe");
  EXPECT_TRUE(fs::exists(raw / "model.safetensors"));

  // With the extra file gone, the old plan is accepted again. Adding and removing a file alters
  // the folder's modification time, so that time does not count as a change.
  fs::remove(raw / "late.bin");
  const OJson removed = f.remove(plan, {id});
  EXPECT_EQ(removed["data"], delete_units_answer({id}, {})) << removed.dump();
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_TRUE(fs::exists(f.repo));
  // The folder no longer exists, yet the request succeeds and lists the unit as already absent,
  // just as with a repeated quantisation.
  const OJson repeated = f.remove(plan, {id});
  EXPECT_EQ(repeated["data"], delete_units_answer({}, {id})) << repeated.dump();
}

TEST(ModelImportDelete, BadPayloadsAreRefusedBeforeTheFolderIsLookedAt) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", std::nullopt);
  DeleteUnitsFixture f;
  const OJson plan = f.probe(f.quants);
  const std::string q4 = f.unit(plan, "Q4_K_M");
  const std::string canonical = plan["canonicalPath"];
  const std::string inconsistent =
      "bad payload: expected Hugging Face repository plan is inconsistent";
  const std::string not_a_subset =
      "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units";
  struct BadCase {
    std::string_view name;
    // Changes a payload that would otherwise be accepted, so the expected error can be traced to
    // this one edit.
    std::function<void(OJson&)> change;
    std::string error;
  };
  // `/../models--org--quants` leads back to the same folder and is refused all the same, with the
  // traversal message and not the canonical-path one. The plan is checked as strictly as the
  // request: this one has a single repository, so a repoCount of 2 contradicts its own list.
  // Switching the kind to raw weights fails because the plan still names a repository.
  const BadCase cases[] = {
      {"path not canonical", [&](OJson& p) { p["path"] = canonical + "/"; },
       "bad payload: path must equal the canonical path returned by the cleanup probe"},
      {"relative path", [](OJson& p) { p["path"] = "hub/models--org--quants"; },
       "bad payload: path must be absolute"},
      {"path going up", [&](OJson& p) { p["path"] = canonical + "/../models--org--quants"; },
       "bad payload: path traversal ('..') is not allowed"},
      {"a mode", [](OJson& p) { p["mode"] = "copy"; },
       "bad payload: unknown field `mode`, expected one of `path`, `expected`, "
       "`selectedUnitIds`"},
      {"no selection key", [](OJson& p) { p.erase("selectedUnitIds"); },
       "bad payload: missing field `selectedUnitIds`"},
      {"referenced source", [](OJson& p) { p["expected"]["sourceOwnership"] = "referenced"; },
       "bad payload: referenced cache sources are read-only"},
      {"repository count", [](OJson& p) { p["expected"]["repoCount"] = 2; }, inconsistent},
      {"total bytes", [](OJson& p) { p["expected"]["totalBytes"] = 1; }, inconsistent},
      {"revision", [](OJson& p) { p["expected"]["repositories"][0]["revision"] = "main"; },
       inconsistent},
      {"repository path escaping",
       [](OJson& p) { p["expected"]["repositories"][0]["sourceRelativePath"] = "../x"; },
       inconsistent},
      {"raw plan with a repository", [](OJson& p) { p["expected"]["kind"] = "raw_weights"; },
       "bad payload: raw weights require one anonymous expected repository"},
      {"unit of another repository", [](OJson& p) { p["expected"]["units"][0]["hf_repo"] = "o/x"; },
       "bad payload: expected import units do not match their repositories"},
      {"unit id in upper case",
       [](OJson& p) {
         std::string id = p["expected"]["units"][0]["id"];
         // toupper is defined only for values that fit an unsigned char, hence the parameter type
         // of the lambda.
         std::ranges::transform(id, id.begin(), [](unsigned char c) { return std::toupper(c); });
         p["expected"]["units"][0]["id"] = id;
       },
       "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {"nothing selected", [](OJson& p) { p["selectedUnitIds"] = OJson::array(); }, not_a_subset},
      {"selected twice",
       [&](OJson& p) {
         // Both entries are valid ids of the plan, so only the rule against duplicates can refuse
         // them.
         p["selectedUnitIds"] = {q4, q4};
       },
       not_a_subset},
      {"selected unknown", [](OJson& p) { p["selectedUnitIds"] = {std::string(64, 'a')}; },
       not_a_subset},
  };
  // Taken once for all the cases, because none of them may change the tree; the comparison after
  // the loop covers them together.
  const std::vector<std::string> before = delete_units_tree(f.source_dir.path());
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    OJson payload = DeleteUnitsFixture::payload(plan, {q4});
    c.change(payload);
    const OJson reply = f.remove(payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  EXPECT_EQ(delete_units_tree(f.source_dir.path()), before);
}

}  // namespace
}  // namespace velmora::model_import
