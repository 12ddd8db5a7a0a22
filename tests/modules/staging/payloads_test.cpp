/*
 * Checks how the JSON payloads of the staging commands are read and then validated. Text goes
 * through json::from_text, and the tests compare the filled record or the exact error message, so
 * a changed wording fails here. Reading settles shape, types, number ranges and repeated keys.
 * Rules about values, such as a positive limit or a well-formed repository id, belong to the check
 * functions, which take a record that has already been read.
 */
#include "modules/staging/payloads.hpp"

#include <string>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "util/binder.hpp"

namespace velmora::staging {
namespace {

// Gives the reader's message, or the marker "<read>" when the text was accepted, so that an
// unexpected success fails the comparison with a readable value.
template <class T>
std::string error_of(const std::string& text) {
  auto read = json::from_text<T>(text);
  if (read) return "<read>";
  return read.error().message;
}

constexpr const char* kPayloadsModel = R"({"hfRepo":"org/name","source":"hf","downloadable":true})";

// `extra` lands just before the closing brace, so it must be empty or start with a comma.
// Repeating a key that is already written here is how several duplicate-field cases are made.
std::string stage_request(const std::string& extra) {
  return std::string(R"({"model":)") + kPayloadsModel +
         R"(,"targetStorage":"primary","operationId":"op-1")" + extra + "}";
}

TEST(StagePayloads, FullStageRequestReadsEveryField) {
  // The unknown key somethingNew must be skipped together with its nested value. maxBytesPerSecond
  // is the largest u64, which a reader going through a double or a signed integer could not keep
  // exactly.
  auto read = json::from_text<StageResourcesPayload>(R"({
    "model": {"hfRepo": "org/name", "source": "hf", "downloadable": false,
              "revision": "0123456789abcdef0123456789abcdef01234567", "ggufFile": "q4.gguf",
              "manifest": {"version": 1, "files": [{"path": "a", "sha256": "bb", "size": 3}],
                           "total_size": 3, "root_sha256": "cc"}},
    "engine": {"dockerImage": "vllm:1",
               "source": {"host": "10.0.0.9", "port": 7443, "grant": "t", "servingNodeId": "n9"}},
    "hfToken": "hf_x",
    "sourcePlan": {"files": []},
    "directDownload": true,
    "targetStorage": "shared",
    "operationId": "op-7",
    "maxBytesPerSecond": 18446744073709551615,
    "maxConnections": 4,
    "somethingNew": {"ignored": [1, 2]}})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const StageResourcesPayload& p = *read;
  EXPECT_EQ(p.model.hf_repo, "org/name");
  EXPECT_FALSE(p.model.downloadable);
  EXPECT_EQ(p.model.gguf_file, "q4.gguf");
  ASSERT_TRUE(p.model.manifest.has_value());
  EXPECT_EQ(p.model.manifest->files.at(0).size, 3u);
  ASSERT_TRUE(p.engine.has_value());
  EXPECT_EQ(p.engine->docker_image, "vllm:1");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p.engine->source, (LanRegistrySource{"10.0.0.9", 7443, "t", "n9"}));
  EXPECT_EQ(p.hf_token, "hf_x");
  ASSERT_TRUE(p.source_plan.has_value());
  EXPECT_TRUE(p.direct_download);
  EXPECT_EQ(p.target_storage, TargetStorage::kShared);
  EXPECT_EQ(p.operation_id, "op-7");
  EXPECT_EQ(p.max_bytes_per_second, 18446744073709551615u);
  EXPECT_EQ(p.max_connections, 4u);
  // The log name is capitalised, unlike the JSON spelling `shared`, so the two are not
  // interchangeable.
  EXPECT_EQ(target_storage_log_name(p.target_storage), "Shared");
}

TEST(StagePayloads, AbsentAndNullOptionalsMeanNotGivenAndDefaultsApply) {
  // Only the required fields are given, which makes this record the baseline for the null case
  // below.
  auto minimal = json::from_text<StageResourcesPayload>(stage_request(""));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_FALSE(minimal->engine.has_value());
  EXPECT_FALSE(minimal->hf_token.has_value());
  EXPECT_FALSE(minimal->source_plan.has_value());
  EXPECT_FALSE(minimal->direct_download);
  EXPECT_FALSE(minimal->max_bytes_per_second.has_value());
  EXPECT_FALSE(minimal->max_connections.has_value());
  EXPECT_FALSE(minimal->model.manifest.has_value());
  EXPECT_FALSE(minimal->model.revision.has_value());

  // An explicit null in an optional field must read like a missing key, and comparing whole
  // records also catches a stray change in another field. directDownload is left out because it is
  // a plain boolean, for which null is an error.
  auto nulls = json::from_text<StageResourcesPayload>(
      stage_request(R"(,"engine":null,"hfToken":null,"sourcePlan":null,"maxBytesPerSecond":null,)"
                    R"("maxConnections":null)"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().to_string();
  EXPECT_EQ(*nulls, *minimal);
}

TEST(StagePayloads, KeyOrderDoesNotMatter) {
  // Both the outer object and the nested model are written in the opposite order in the second
  // text, so neither level may depend on the order of its keys.
  auto forward = json::from_text<StageResourcesPayload>(
      R"({"model":{"hfRepo":"o/n","source":"s","downloadable":true},"targetStorage":"primary",)"
      R"("operationId":"x","maxConnections":2})");
  auto backward = json::from_text<StageResourcesPayload>(
      R"({"maxConnections":2,"operationId":"x","targetStorage":"primary",)"
      R"("model":{"downloadable":true,"source":"s","hfRepo":"o/n"}})");
  ASSERT_TRUE(forward.has_value());
  ASSERT_TRUE(backward.has_value());
  EXPECT_EQ(*forward, *backward);
}

TEST(StagePayloads, StageRequestErrorTexts) {
  struct Case {
    // Owns its text, because many cases are put together at run time.
    std::string json;
    const char* message;
  };
  // The wording separates two failures. An integer out of range is an invalid value: -4 for a u64,
  // or 70000 for a u16, which ends at 65535. A number written as floating point is an invalid type
  // even when it is whole, as 4.0 is, and it is printed as parsed, so 1e6 appears as 1000000.0.
  // Storage names are matched with their letter case. The second `model` is reported as a
  // duplicate, not for the fields its empty object lacks.
  const Case cases[] = {
      {R"({"model":{"hfRepo":"o/n","source":"s"},"targetStorage":"primary","operationId":"x"})",
       "missing field `downloadable`"},
      {std::string(R"({"model":)") + kPayloadsModel + R"(,"operationId":"x"})",
       "missing field `targetStorage`"},
      {std::string(R"({"model":)") + kPayloadsModel +
           R"(,"targetStorage":"Primary","operationId":"x"})",
       "unknown variant `Primary`, expected `primary` or `shared`"},
      {stage_request(R"(,"directDownload":null)"), "invalid type: null, expected a boolean"},
      {stage_request(R"(,"maxConnections":4.0)"),
       "invalid type: floating point `4.0`, expected u64"},
      {stage_request(R"(,"maxConnections":-4)"), "invalid value: integer `-4`, expected u64"},
      {stage_request(R"(,"maxBytesPerSecond":1e6)"),
       "invalid type: floating point `1000000.0`, expected u64"},
      {stage_request(R"(,"operationId":"y")"), "duplicate field `operationId`"},
      {stage_request(R"(,"engine":{"source":null})"), "missing field `dockerImage`"},
      {stage_request(R"(,"engine":{"dockerImage":"i","source":{"host":"h","port":70000,)"
                     R"("grant":"g","servingNodeId":"n"}})"),
       "invalid value: integer `70000`, expected u16"},
      {stage_request(R"(,"engine":{"dockerImage":"i","source":{"host":"h","port":1,"grant":"g"}})"),
       "missing field `servingNodeId`"},
      {stage_request(R"(,"hfToken":false)"), "invalid type: boolean `false`, expected a string"},
      // A key repeated one level down is caught as well.
      {R"({"model":{"hfRepo":"o/n","hfRepo":"o/m","source":"s","downloadable":true},)"
       R"("targetStorage":"primary","operationId":"x"})",
       "duplicate field `hfRepo`"},
      {stage_request(R"(,"sourcePlan":{"files":[{"relPath":"a","sizeBytes":-1,"sources":[],)"
                     R"("integrity":{"algorithm":"sha256","digest":"d"}}]})"),
       "invalid value: integer `-1`, expected u64"},
      {stage_request(R"(,"model":{})"), "duplicate field `model`"},
      {R"({"targetStorage":"primary","operationId":"x"})", "missing field `model`"},
  };
  for (const Case& c : cases) {
    // The failing JSON is printed, since the table's rows have no names.
    EXPECT_EQ(error_of<StageResourcesPayload>(c.json), c.message) << c.json;
  }
}

TEST(StagePayloads, CancelRequestAndItsPurgeCheck) {
  auto plain =
      json::from_text<StageControlCommand>(R"({"operationId":"x","targetStorage":"shared"})");
  ASSERT_TRUE(plain.has_value());
  // A missing purge key reads as false, and then no repoId is needed.
  EXPECT_FALSE(plain->purge);
  EXPECT_TRUE(check_stage_control(*plain).has_value());

  // A purge without a repoId, missing or null, still reads without error. Only check_stage_control
  // refuses it, so a caller has to run the check before acting on the command.
  for (const char* repo : {"", R"(,"repoId":null)"}) {
    auto purge = json::from_text<StageControlCommand>(
        std::string(R"({"operationId":"x","targetStorage":"primary","purge":true)") + repo + "}");
    ASSERT_TRUE(purge.has_value());
    EXPECT_EQ(check_stage_control(*purge).error(), "repoId is required when purge is true");
  }
  auto with_repo = json::from_text<StageControlCommand>(
      R"({"operationId":"x","targetStorage":"primary","purge":true,"repoId":"o/n"})");
  ASSERT_TRUE(with_repo.has_value());
  EXPECT_TRUE(check_stage_control(*with_repo).has_value());

  // purge may be left out but may not be null: its default covers a missing key only.
  EXPECT_EQ(error_of<StageControlCommand>(R"({"operationId":"x","targetStorage":"primary",)"
                                          R"("purge":null})"),
            "invalid type: null, expected a boolean");
}

TEST(StagePayloads, LimitsUpdateAndItsCheck) {
  constexpr const char* kLimitsMessage =
      "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
  struct Case {
    const char* json;
    const char* error;  // nullptr: read and accepted
  };
  // A missing or null maxBytesPerSecond is accepted, while maxConnections must be present. Zero is
  // a readable u64, so both zero rows pass the reader and are refused by check_stage_limits with
  // one shared message.
  const Case cases[] = {
      {R"({"operationId":"x","maxBytesPerSecond":null,"maxConnections":2})", nullptr},
      {R"({"operationId":"x","maxConnections":1})", nullptr},
      {R"({"operationId":"x","maxBytesPerSecond":1,"maxConnections":1})", nullptr},
      {R"({"operationId":"x","maxBytesPerSecond":0,"maxConnections":2})", kLimitsMessage},
      {R"({"operationId":"x","maxBytesPerSecond":null,"maxConnections":0})", kLimitsMessage},
      {R"({"operationId":"x","maxBytesPerSecond":5})", "missing field `maxConnections`"},
      {R"({"operationId":"x","maxConnections":null})", "invalid type: null, expected u64"},
      {R"({"operationId":"x","maxConnections":4.0})",
       "invalid type: floating point `4.0`, expected u64"},
  };
  for (const Case& c : cases) {
    auto read = json::from_text<StageOperationLimits>(c.json);
    // Takes the error of whichever stage fails first and stays empty when both accept. The check
    // runs only on a record that was read, and a nullptr in the table is compared as the empty
    // string.
    std::string outcome;
    if (!read) {
      outcome = read.error().message;
    } else if (auto checked = check_stage_limits(*read); !checked) {
      outcome = checked.error();
    }
    EXPECT_EQ(outcome, c.error ? c.error : "") << c.json;
  }
}

TEST(StagePayloads, ExtendSourcesReadsTheListInOrder) {
  auto read = json::from_text<ExtendStageSourcesPayload>(
      R"({"sources":[{"kind":"upstream","url":"u"},{"kind":"origin"}],"operationId":"x"})");
  ASSERT_TRUE(read.has_value());
  // The comparison depends on position: upstream was listed first and must stay first.
  EXPECT_EQ(read->sources,
            (std::vector<ModelSourceRef>{model_source::Upstream{"u"}, model_source::Origin{}}));
  EXPECT_EQ(error_of<ExtendStageSourcesPayload>(R"({"operationId":"x"})"),
            "missing field `sources`");
  // Without `kind` the reader cannot tell which source type to build, so a url alone is not taken
  // as an upstream.
  EXPECT_EQ(error_of<ExtendStageSourcesPayload>(R"({"operationId":"x","sources":[{"url":"u"}]})"),
            "missing field `kind`");
}

TEST(StagePayloads, InferencePressureResolution) {
  struct Case {
    const char* json;
    bool throttled;
    std::optional<std::uint64_t> floor;
  };
  // The one throttled row has the exact mode name and a floor above zero. Rows missing either fall
  // back to strict and lose their floor as well: 1048576 with mode `strict` resolves to no floor,
  // and so does a floor of 0.
  const Case cases[] = {
      {R"({"active":true,"mode":"throttled"})", false, std::nullopt},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":null})", false, std::nullopt},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":1048576})", true, 1048576},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":0})", false, std::nullopt},
      {R"({"active":true,"mode":"strict","floorBytesPerSecond":1048576})", false, std::nullopt},
      {R"({"active":true,"mode":"Throttled","floorBytesPerSecond":1048576})", false, std::nullopt},
      {R"({"active":false,"mode":"gentle","floorBytesPerSecond":5})", false, std::nullopt},
      {R"({"active":true,"floorBytesPerSecond":5})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = json::from_text<InferencePressure>(c.json);
    // Every row must read, including `gentle` and `Throttled`. The mode is kept as plain text, and
    // an unknown name is settled when it is resolved, not reported as an error.
    ASSERT_TRUE(read.has_value()) << c.json;
    const ResolvedPressure resolved = resolve_inference_pressure(*read);
    // Falling back to strict does not switch the pressure off; active passes through as it was
    // sent.
    EXPECT_EQ(resolved.active, read->active) << c.json;
    EXPECT_EQ(resolved.throttled, c.throttled) << c.json;
    EXPECT_EQ(resolved.mode(), c.throttled ? "throttled" : "strict") << c.json;
    EXPECT_EQ(resolved.floor_bytes_per_second, c.floor) << c.json;
  }
  auto defaulted = json::from_text<InferencePressure>(R"({"active":true})");
  ASSERT_TRUE(defaulted.has_value());
  // A missing mode becomes strict while reading, before any resolving. A null mode is an error, as
  // checked below.
  EXPECT_EQ(defaulted->mode, "strict");

  EXPECT_EQ(error_of<InferencePressure>(R"({"mode":"strict"})"), "missing field `active`");
  EXPECT_EQ(error_of<InferencePressure>(R"({"active":true,"mode":null})"),
            "invalid type: null, expected a string");
}

TEST(StagePayloads, DescribeModelFilesRefusesUnknownKeys) {
  // Unlike the stage request, which skips keys it does not know, this one refuses them and names
  // the keys it accepts.
  EXPECT_EQ(error_of<DescribeModelFilesPayload>(R"({"hfRepo":"o/n","revision":"r","path":"a"})"),
            "unknown field `path`, expected `hfRepo` or `revision`");
  EXPECT_EQ(error_of<DescribeModelFilesPayload>(R"({"hfRepo":"o/n"})"), "missing field `revision`");
}

TEST(StagePayloads, DescribeModelFilesChecksRepositoryThenRevision) {
  constexpr const char* kRepo = "hfRepo must be a complete safe repository id";
  constexpr const char* kRevision = "revision must be an exact 40- or 64-character hexadecimal id";
  // Exactly 40 digits, so cutting one off or adding one gives the lengths 39 and 41 on either side
  // of the limit.
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string repo;
    std::string revision;
    const char* error;  // nullptr: accepted
  };
  // Only the lengths 40 and 64 pass, with hex digits of either case; 39 letters and a `g` have the
  // right length but a wrong digit. The repository needs exactly one slash with a name on both
  // sides, so a bare `name` fails here, although the writable-id check further down accepts an id
  // such as gpt2.
  const Case cases[] = {
      {"org/name", rev40, nullptr},
      {"Org-1/my.model_v2", std::string(64, 'f'), nullptr},
      {"org/name", "0123456789ABCDEF0123456789ABCDEF01234567", nullptr},
      {"org/name", rev40.substr(0, 39), kRevision},
      {"org/name", rev40 + "0", kRevision},
      {"org/name", std::string(63, 'a'), kRevision},
      {"org/name", std::string(39, 'a') + "g", kRevision},
      {"org/name", "", kRevision},
      {"name", rev40, kRepo},
      {"a/b/c", rev40, kRepo},
      {"/name", rev40, kRepo},
      {"org/", rev40, kRepo},
      {"org/..", rev40, kRepo},
      {"./name", rev40, kRepo},
      {"org/my name", rev40, kRepo},
      {"org/na\xc3\xafve", rev40, kRepo},
      {"org\\x/name", rev40, kRepo},
      // Both wrong: the repository is named first.
      {"bad", "bad", kRepo},
  };
  for (const Case& c : cases) {
    auto checked = check_describe_model_files(DescribeModelFilesPayload{c.repo, c.revision});
    // Success and a nullptr in the table both become the empty string, so one comparison serves
    // accepted and refused rows.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error ? c.error : "")
        << c.repo << " @ " << c.revision;
  }
}

// Every id that passes names its own hub folder and reads back from it; the rest never reach a
// path.
TEST(StagePayloads, WritableRepoIdsNameOneHubFolderEach) {
  // The message is the field name passed to the check followed by the shared rule text, which is
  // why a caller's own field name shows up in it.
  const std::string rule = "model.hfRepo" + std::string(kHubRepoIdRule);
  const std::string dots =
      "model.hfRepo must not contain a \".\" or \"..\" component or a backslash";
  const std::string control = "model.hfRepo must not contain control characters";
  struct Case {
    std::string repo;
    std::string error;  // empty: accepted
  };
  // Hub folder names write the slash as `--`. An id a/b--c and an id a--b/c would then both end in
  // a--b--c, and a-/b and a/-b both in a---b, so a double hyphen or a hyphen next to the slash is
  // refused. The embedded NUL case passes its length, 10, explicitly; without it the string would
  // stop at org/name and be accepted.
  const Case cases[] = {
      {"org/name", ""},
      {"gpt2", ""},
      {"Org-1/my.model_v2", ""},
      {"vlmr/raw-model", ""},
      {"a-b/c.d-e_f", ""},
      {"org/.hidden", ""},
      {"/etc/pwned", rule},
      {"/name", rule},
      {"org/", rule},
      {"", rule},
      {"a/b/c", rule},
      {"org//name", rule},
      {"a/b--c", rule},
      {"a--b/c", rule},
      {"a-/b", rule},
      {"a/-b", rule},
      {"-name", rule},
      {"org/my name", rule},
      {"org/na\xc3\xafve", rule},
      {"../x", dots},
      {"org/..", dots},
      {"org\\x", dots},
      {std::string("org/name\0x", 10), control},
      {"org/na\x01me", control},
  };
  for (const Case& c : cases) {
    auto checked = check_writable_repo_id(c.repo, "model.hfRepo");
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.repo;
    // Only accepted ids are turned into a folder name and back; a refused id has no folder to
    // compare.
    if (checked) {
      EXPECT_EQ(cache::repo_id_from_hub_dir(cache::hub_repo_dir_name(c.repo)), c.repo) << c.repo;
    }
  }

  // A purge clears the folder of its id: one that no stage could have written is refused.
  StageControlCommand purge{.operation_id = "x", .purge = true, .repo_id = "a/b/c"};
  // The purge check applies the same rule under its own field name, so having some repoId is not
  // enough.
  EXPECT_EQ(check_stage_control(purge).error(), "repoId" + std::string(kHubRepoIdRule));
  purge.repo_id = "org/name";
  EXPECT_TRUE(check_stage_control(purge).has_value());
}

// Input a hostile or broken controller could send ends in the reader's error, never in a crash or
// a partly filled record.
TEST(StagePayloads, BadInputGivesReaderErrors) {
  // The nesting of 200 arrays sits under a key the reader does not know. Skipping an unknown value
  // must therefore count depth too, or deep input could use up the stack.
  std::string deep =
      stage_request(R"(,"skipped":)" + std::string(200, '[') + std::string(200, ']'));
  auto too_deep = json::from_text<StageResourcesPayload>(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");

  auto surrogate = json::from_text<StageResourcesPayload>(stage_request(R"(,"hfToken":"\ud800")"));
  ASSERT_FALSE(surrogate.has_value());
  EXPECT_FALSE(surrogate.error().message.empty());

  // One more than the largest u64. The number no longer fits an integer and is taken as floating
  // point, so the error speaks of the type and not of the range.
  EXPECT_EQ(error_of<StageResourcesPayload>(
                stage_request(R"(,"maxBytesPerSecond":18446744073709551616)")),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  // One below the smallest signed 64-bit integer, which turns into floating point in the same way;
  // compare -4 above, which stays an integer.
  EXPECT_EQ(error_of<StageOperationLimits>(
                R"({"operationId":"x","maxConnections":-9223372036854775809})"),
            "invalid type: floating point `-9.223372036854776e18`, expected u64");

  std::string huge = R"({"operationId":"x","sources":[)";
  // The first element goes in without a comma, which keeps the text valid JSON. All 200000
  // elements have the wrong type, yet the outcome must be a single short message.
  for (int i = 0; i < 200000; ++i) huge += i == 0 ? "1" : ",1";
  huge += "]}";
  EXPECT_EQ(error_of<ExtendStageSourcesPayload>(huge),
            "invalid type: integer `1`, expected internally tagged enum ModelSourceRef");

  // The repeated key sits two levels down, in engine.source, so the duplicate check must hold in
  // nested records as well.
  EXPECT_EQ(error_of<StageResourcesPayload>(stage_request(
                R"(,"engine":{"dockerImage":"i","source":{"host":"h","host":"h2","port":1,)"
                R"("grant":"g","servingNodeId":"n"}})")),
            "duplicate field `host`");
}

}  // namespace
}  // namespace velmora::staging
