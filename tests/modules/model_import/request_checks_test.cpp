/*
 * Pins down which model import requests are accepted and which exact message refuses the others.
 * Two builders produce requests that pass, one for a hub cache and one for a raw folder, and a
 * table of cases bends a fresh copy of one of them before handing it to check_import_payload.
 * Because a request repeats the same facts in its units, its repositories and its selection, a
 * change often has to touch several places so that only the intended rule breaks. A second test
 * calls validate_import_request directly with no import mode, to show which rules remain then.
 */
#include "modules/model_import/request_checks.hpp"

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "modules/model_import/plan.hpp"
#include "support/hub_repos.hpp"

namespace velmora::model_import {
namespace {

using testing::kHubRevision;

// Equals 9007199254740991, the largest single size the cases expect to pass; one byte more is
// refused.
constexpr std::uint64_t kChecksMaxSafe = (std::uint64_t{1} << 53) - 1;
// A well-formed lowercase digest that no builder gives to a unit, so it serves both as an unknown
// unit id and as a valid root digest. The parentheses matter: with braces the string would hold
// just two characters.
const std::string kChecksDigest(64, 'c');

// Every mode is open by default, so a case about modes closes only the one it needs.
const ProbeModes kChecksAllModes{ModeAvailability::yes(), ModeAvailability::yes(),
                                 ModeAvailability::yes()};

// The id depends on repository, revision and key, so calling this again with the same repository
// and key gives the same id. The builders rely on that to fill the units, the repository lists and
// the selection consistently.
std::string checks_quant_id(std::string_view repo, std::string_view key) {
  return import_unit_id("gguf_quant", repo, kHubRevision, key);
}

// Splits the size into two parts that add up to it, for example 1000 into 990 and 10. The size
// must be at least 10, or the unsigned subtraction wraps around.
GgufQuantUnit checks_quant(std::string_view repo, std::string_view key, std::uint64_t bytes) {
  return GgufQuantUnit{checks_quant_id(repo, key),
                       std::string(key),
                       bytes,
                       kChecksAllModes,
                       std::string(repo),
                       kHubRevision,
                       std::string(key),
                       bytes - 10,
                       10,
                       1};
}

// A hub cache as the probe answers it: "org/a" in two GGUF quantisations, "org/b" whole.
ImportModelFolderPayload checks_hub_payload() {
  // The numbers have to agree with each other: 1000 + 1200 gives the 2200 of org/a, and 2200 + 800
  // gives the total of 3000.
  ProbeModelFolderResponse expected;
  expected.kind = ModelFolderKind::kHubCache;
  expected.canonical_path = "/data/hub";
  expected.repo_count = 2;
  expected.total_bytes = 3000;
  expected.source_ownership = SourceOwnership::kExternal;
  expected.modes = kChecksAllModes;
  // The order of the units is part of the contract with the cases, which address them by index: 0
  // and 1 belong to org/a, 2 is the whole of org/b.
  expected.units.emplace_back(checks_quant("org/a", "Q4_K_M", 1000));
  expected.units.emplace_back(checks_quant("org/a", "Q8_0", 1200));
  // One id shared by the unit, the list of its repository and the selection; the three must stay
  // equal for the plan to match.
  const std::string whole_b = import_unit_id("repository", "org/b", kHubRevision, "");
  expected.units.emplace_back(
      RepositoryUnit{whole_b, "org/b", 800, kChecksAllModes, "org/b", kHubRevision});
  expected.repositories.push_back(
      ProbeRepository{"org/a",
                      kHubRevision,
                      2200,
                      "models--org--a",
                      {checks_quant_id("org/a", "Q4_K_M"), checks_quant_id("org/a", "Q8_0")},
                      true,
                      kChecksAllModes});
  expected.repositories.push_back(ProbeRepository{
      "org/b", kHubRevision, 800, "models--org--b", {whole_b}, true, kChecksAllModes});

  ImportModelFolderPayload payload;
  payload.operation_id = "op-1";
  payload.path = "/data/hub";
  payload.mode = ImportMode::kCopy;
  // Takes one of the two org/a units and all of org/b. The unit left out is what lets cases try an
  // unselected unit and a move of only part of a repository.
  payload.selected_unit_ids = {checks_quant_id("org/a", "Q4_K_M"), whole_b};
  payload.expected = std::move(expected);
  return payload;
}

// A raw folder as the probe answers it: no repository, one unit.
ImportModelFolderPayload checks_raw_payload() {
  ProbeModelFolderResponse expected;
  expected.kind = ModelFolderKind::kRawWeights;
  expected.canonical_path = "/data/My Llama";
  // A raw plan passes with a count of 0 or 1, while 2 is refused; the repository list itself stays
  // empty.
  expected.repo_count = 0;
  // Must equal the size of the single unit below, since the raw plan is refused when the two
  // differ.
  expected.total_bytes = 72;
  expected.suggested_slug = "my-llama";
  expected.modes = kChecksAllModes;
  // Kept as a separate string because it is still needed for the selection after the unit has
  // taken its copy.
  const std::string id = import_unit_id("raw_weights", "/data/My Llama", "", "");
  expected.units.emplace_back(RawWeightsUnit{id, "my-llama", 72, kChecksAllModes});

  ImportModelFolderPayload payload;
  payload.operation_id = "op-raw";
  payload.path = "/data/My Llama";
  payload.mode = ImportMode::kLink;
  payload.slug = "my-llama";
  payload.selected_unit_ids = {id};
  payload.expected = std::move(expected);
  return payload;
}

// One hub repository holding `count` quantisations, all selected.
ImportModelFolderPayload checks_many_units(std::size_t count) {
  // Starts from the hub request to keep its path, mode and operation id, then replaces everything
  // that depends on the units.
  ImportModelFolderPayload payload = checks_hub_payload();
  ProbeModelFolderResponse& expected = payload.expected;
  expected.units.clear();
  // Keeps org/a and drops org/b, whose only unit has just been removed.
  expected.repositories.resize(1);
  expected.repositories[0].unit_ids.clear();
  payload.selected_unit_ids.clear();
  for (std::size_t i = 0; i < count; ++i) {
    GgufQuantUnit unit = checks_quant("org/a", "Q" + std::to_string(i), 100);
    // The id is copied to both lists before the unit is moved into the plan; afterwards its
    // strings could no longer be relied on.
    expected.repositories[0].unit_ids.push_back(unit.id);
    payload.selected_unit_ids.push_back(unit.id);
    expected.units.emplace_back(std::move(unit));
  }
  expected.repo_count = 1;
  // Both sums follow the count, 204800 bytes for 2048 units, so that at 2049 the number of units
  // is the only thing wrong.
  expected.repositories[0].size_bytes = 100 * count;
  expected.total_bytes = 100 * count;
  return payload;
}

// Gives write access to the copy mode of whichever kind of unit is held; copy is the mode the hub
// request asks for. The reference dies when the variant is assigned another kind of unit.
ModeAvailability& checks_copy_of(ProbeImportUnit& unit) {
  // The spelled-out return type is needed: without it the lambda would return a copy and the
  // change would be lost.
  return std::visit([](auto& u) -> ModeAvailability& { return u.modes.copy; }, unit);
}

// Works like checks_copy_of, for the id. Changing an id here leaves the repository lists and the
// selection as they were, so the caller must update those too if they should still match.
std::string& checks_id_of(ProbeImportUnit& unit) {
  return std::visit([](auto& u) -> std::string& { return u.id; }, unit);
}

// Selects the builder that supplies the request before the change is applied.
enum class ChecksBase { kHub, kRaw };

// One row of the table. The name and error are views, so they must refer to literals or constants
// that outlive the table.
struct PayloadCase {
  std::string_view name;
  ChecksBase base;
  // Receives the whole request by reference and may adjust it or replace it entirely, as the cases
  // with 2048 and 2049 units do.
  std::function<void(ImportModelFolderPayload&)> change;
  // Empty: accepted.
  std::string_view error;
};

constexpr std::string_view kChecksOperationId = "operationId must contain 1 to 128 characters";
// Shared by all the ways a hub plan can contradict itself: counts, sums, sizes, revisions, source
// paths and repositories without units.
constexpr std::string_view kChecksHubPlan = "expected Hugging Face repository plan is inconsistent";
constexpr std::string_view kChecksRawPlan = "raw weights require one anonymous expected repository";
// Also the answer for a unit larger than kChecksMaxSafe, not just for malformed or repeated ids.
constexpr std::string_view kChecksUnitIds =
    "expected import unit ids must be unique lowercase sha256 digests";
constexpr std::string_view kChecksSelection =
    "selectedUnitIds must be a non-empty unique subset of the preflight units";
constexpr std::string_view kChecksMismatch =
    "expected import units do not match their repositories";
// One message covers two faults, a slug and a root digest, as neither may accompany a hub import.
constexpr std::string_view kChecksHubSlug =
    "Hugging Face imports require their probed repository plan and no slug";
constexpr std::string_view kChecksSlugRule =
    "slug must already be normalized by the private model rule";
constexpr std::string_view kChecksRootDigest =
    "expectedRootSha256 must be a lowercase sha256 digest";

using P = ImportModelFolderPayload;

// Built once on first use and handed out as const, so the rows cannot be altered between runs. A
// few rows break two rules on purpose: the message they expect fixes which check comes first.
const std::vector<PayloadCase>& checks_cases() {
  static const std::vector<PayloadCase> cases = {
      {"hub as probed", ChecksBase::kHub, [](P&) {}, ""},
      {"raw as probed, repoCount 0", ChecksBase::kRaw, [](P&) {}, ""},
      {"raw with repoCount 1", ChecksBase::kRaw, [](P& p) { p.expected.repo_count = 1; }, ""},

      {"operationId of 128 bytes", ChecksBase::kHub,
       [](P& p) { p.operation_id = std::string(128, 'o'); }, ""},
      {"operationId of 129 bytes", ChecksBase::kHub,
       [](P& p) { p.operation_id = std::string(129, 'o'); }, kChecksOperationId},
      {"operationId of 40 three-byte characters", ChecksBase::kHub,
       [](P& p) {
         p.operation_id.clear();
         // Each character takes three bytes in UTF-8, so 40 of them make 120 bytes, still within
         // 128.
         for (int i = 0; i < 40; ++i) p.operation_id += "\u20ac";
       },
       ""},
      {"operationId of blanks", ChecksBase::kHub, [](P& p) { p.operation_id = " \t\u3000 "; },
       kChecksOperationId},
      {"operationId empty", ChecksBase::kHub, [](P& p) { p.operation_id.clear(); },
       kChecksOperationId},

      {"path blank", ChecksBase::kHub, [](P& p) { p.path = "  "; }, "path is required"},
      {"path relative", ChecksBase::kHub, [](P& p) { p.path = "data/hub"; },
       "path must be absolute"},
      // Refused before the (here also broken) plan is looked at.
      {"path going up", ChecksBase::kHub,
       [](P& p) {
         p.path = "/data/../hub";
         // Changed together with the path, so the two remain equal and the comparison with the
         // canonical path cannot be what refuses the request.
         p.expected.canonical_path = "/data/../hub";
         p.expected.repositories.clear();
       },
       "path traversal ('..') is not allowed"},
      {"path with a component of three dots", ChecksBase::kHub,
       [](P& p) {
         // Three dots form an ordinary directory name; only a component of exactly two dots goes
         // up. Both paths change so that they still agree.
         p.path = "/data/.../hub";
         p.expected.canonical_path = "/data/.../hub";
       },
       ""},
      {"path not the canonical path", ChecksBase::kHub, [](P& p) { p.path = "/data/hub/"; },
       "path must equal the canonical path returned by the preflight"},
      {"path not the canonical path, before the plan", ChecksBase::kHub,
       [](P& p) {
         // Breaks the path and the plan at once; the path message is expected, so the paths are
         // compared before the plan is examined.
         p.path = "/data/other";
         p.expected.repositories.clear();
       },
       "path must equal the canonical path returned by the preflight"},

      {"hub without repositories", ChecksBase::kHub,
       [](P& p) {
         p.expected.repositories.clear();
         p.expected.repo_count = 0;
       },
       kChecksHubPlan},
      {"hub repoCount off", ChecksBase::kHub, [](P& p) { p.expected.repo_count = 3; },
       kChecksHubPlan},
      {"hub totalBytes off", ChecksBase::kHub, [](P& p) { p.expected.total_bytes = 3001; },
       kChecksHubPlan},
      {"hub sizes overflowing 64 bits", ChecksBase::kHub,
       [](P& p) {
         // The largest 64-bit value plus 1 wraps to 0, which is just the total given here. A plain
         // unsigned sum would therefore find the plan consistent.
         p.expected.repositories[0].size_bytes = std::numeric_limits<std::uint64_t>::max();
         p.expected.repositories[1].size_bytes = 1;
         p.expected.total_bytes = 0;
       },
       kChecksHubPlan},
      {"hub repository size past 2^53 - 1", ChecksBase::kHub,
       [](P& p) {
         p.expected.repositories[0].size_bytes = kChecksMaxSafe + 1;
         // The total still equals the sum of the two repositories, leaving the size of the first
         // as the value out of range.
         p.expected.total_bytes = kChecksMaxSafe + 1 + 800;
       },
       kChecksHubPlan},
      {"hub repository size of 2^53 - 1", ChecksBase::kHub,
       [](P& p) {
         p.expected.repositories[0].size_bytes = kChecksMaxSafe;
         // The total lies 800 above the limit and is still accepted, so the limit applies to a
         // repository and not to the sum. The units of org/a keep their 2200 bytes, so their sizes
         // are not held against that of the repository either.
         p.expected.total_bytes = kChecksMaxSafe + 800;
       },
       ""},
      {"hub hfRepo blank", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[1].hf_repo = " \n"; }, kChecksHubPlan},
      {"hub revision of 39 digits", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].revision.pop_back(); }, kChecksHubPlan},
      {"hub revision not hexadecimal", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].revision[5] = 'g'; }, kChecksHubPlan},
      {"hub revision of 64 upper-case digits", ChecksBase::kHub,
       [](P& p) {
         const std::string revision(64, 'F');
         p.expected.repositories[1].revision = revision;
         // The unit must follow its repository, or the request would be refused for a mismatch
         // instead. The id still derives from the old revision and the request passes, so ids are
         // not recomputed from the fields.
         std::get<RepositoryUnit>(p.expected.units[2]).revision = revision;
       },
       ""},
      {"hub repository without units", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[1].unit_ids.clear(); }, kChecksHubPlan},
      {"hub source path going up", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].source_relative_path = "../models--org--a"; },
       kChecksHubPlan},
      {"hub source path absolute", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].source_relative_path = "/models--org--a"; },
       kChecksHubPlan},
      {"hub source path with an empty component", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].source_relative_path = "a//b"; }, kChecksHubPlan},
      {"hub source path empty, the probed folder itself", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].source_relative_path = ""; }, ""},
      {"hub source path \".\"", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].source_relative_path = "."; }, ""},

      {"raw with a repository", ChecksBase::kRaw,
       [](P& p) { p.expected.repositories = checks_hub_payload().expected.repositories; },
       kChecksRawPlan},
      {"raw with repoCount 2", ChecksBase::kRaw, [](P& p) { p.expected.repo_count = 2; },
       kChecksRawPlan},
      {"raw with two units", ChecksBase::kRaw,
       [](P& p) {
         RawWeightsUnit second = std::get<RawWeightsUnit>(p.expected.units[0]);
         // A different id keeps the second unit from being a mere duplicate; the number of units
         // is what the case is about.
         second.id = kChecksDigest;
         p.expected.units.emplace_back(second);
       },
       kChecksRawPlan},
      {"raw with a repository unit", ChecksBase::kRaw,
       [](P& p) {
         // Copied first, because assigning the new unit destroys the old one together with its id.
         // The size stays at 72, so the total still fits and the kind of unit is at fault.
         const std::string id = checks_id_of(p.expected.units[0]);
         p.expected.units[0] = RepositoryUnit{id, "x", 72, kChecksAllModes, "org/x", kHubRevision};
       },
       kChecksRawPlan},
      {"raw unit size not totalBytes", ChecksBase::kRaw, [](P& p) { p.expected.total_bytes = 73; },
       kChecksRawPlan},

      // The repository still lists its unit, so that the plan itself fits.
      {"no units", ChecksBase::kHub, [](P& p) { p.expected.units.clear(); },
       "expected import units must contain 1 to 2048 entries"},
      {"2048 units", ChecksBase::kHub, [](P& p) { p = checks_many_units(2048); }, ""},
      {"2049 units", ChecksBase::kHub, [](P& p) { p = checks_many_units(2049); },
       "expected import units must contain 1 to 2048 entries"},
      {"unit id in upper case", ChecksBase::kHub,
       [](P& p) {
         std::string& id = checks_id_of(p.expected.units[2]);
         // The cast to unsigned char is required, since std::toupper is undefined for negative
         // values other than EOF.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The repository and the selection take the same upper-case id, so all three places agree
         // and only its spelling is wrong.
         p.expected.repositories[1].unit_ids = {id};
         p.selected_unit_ids[1] = id;
       },
       kChecksUnitIds},
      {"unit id of 63 digits", ChecksBase::kRaw,
       [](P& p) {
         checks_id_of(p.expected.units[0]).pop_back();
         // Shortened in the selection as well, so that it still names the existing unit.
         p.selected_unit_ids[0].pop_back();
       },
       kChecksUnitIds},
      {"unit id repeated", ChecksBase::kHub,
       [](P& p) {
         checks_id_of(p.expected.units[1]) = checks_id_of(p.expected.units[0]);
         // The repository now lists the same id twice, which alone would be a mismatch. The
         // message about ids is expected, so uniqueness is checked before the lists are compared.
         p.expected.repositories[0].unit_ids[1] = checks_id_of(p.expected.units[0]);
       },
       kChecksUnitIds},
      {"unit size past 2^53 - 1", ChecksBase::kRaw,
       [](P& p) {
         std::get<RawWeightsUnit>(p.expected.units[0]).size_bytes = kChecksMaxSafe + 1;
         // Raised along with the unit, because a differing total would already be refused as an
         // inconsistent raw plan.
         p.expected.total_bytes = kChecksMaxSafe + 1;
       },
       kChecksUnitIds},

      {"nothing selected", ChecksBase::kHub, [](P& p) { p.selected_unit_ids.clear(); },
       kChecksSelection},
      {"a unit selected twice", ChecksBase::kHub,
       [](P& p) { p.selected_unit_ids.push_back(p.selected_unit_ids[0]); }, kChecksSelection},
      {"a unit the probe did not answer", ChecksBase::kHub,
       [](P& p) { p.selected_unit_ids.push_back(kChecksDigest); }, kChecksSelection},

      {"selected unit without the mode, with a reason", ChecksBase::kHub,
       [](P& p) { checks_copy_of(p.expected.units[2]) = ModeAvailability::no("disk is full"); },
       "disk is full"},
      {"selected unit without the mode, without a reason", ChecksBase::kHub,
       [](P& p) {
         // With no reason to pass on, the message falls back to a general one that names the
         // requested mode.
         checks_copy_of(p.expected.units[2]) = ModeAvailability{false, std::nullopt};
       },
       "selected import mode copy is unavailable"},
      {"unselected unit without the mode", ChecksBase::kHub,
       [](P& p) { checks_copy_of(p.expected.units[1]) = ModeAvailability::no("disk is full"); },
       ""},
      {"the first selected unit in plan order gives the reason", ChecksBase::kHub,
       [](P& p) {
         checks_copy_of(p.expected.units[0]) = ModeAvailability::no("first");
         checks_copy_of(p.expected.units[2]) = ModeAvailability::no("last");
         // The selection now begins with org/b, whose reason is "last", yet "first" is expected:
         // the units are searched in plan order, not in the order of selection.
         std::swap(p.selected_unit_ids[0], p.selected_unit_ids[1]);
       },
       "first"},
      {"move of some units of a repository", ChecksBase::kHub,
       [](P& p) { p.mode = ImportMode::kMove; },
       "move requires every import unit of repository org/a"},
      {"move of whole repositories", ChecksBase::kHub,
       [](P& p) {
         p.mode = ImportMode::kMove;
         // Selects both org/a units and nothing of org/b. A move needs complete repositories only
         // among those it touches, so leaving org/b out altogether is allowed.
         p.selected_unit_ids = p.expected.repositories[0].unit_ids;
       },
       ""},
      {"link of some units of a repository", ChecksBase::kHub,
       [](P& p) { p.mode = ImportMode::kLink; }, ""},

      {"unit listed by no repository", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[0].unit_ids.pop_back(); }, kChecksMismatch},
      {"unit listed by two repositories", ChecksBase::kHub,
       [](P& p) {
         // The second org/a unit gains another owner while org/a keeps it; each unit must be
         // listed exactly once.
         p.expected.repositories[1].unit_ids.push_back(p.expected.repositories[0].unit_ids[1]);
       },
       kChecksMismatch},
      {"repository listing a unit twice", ChecksBase::kHub,
       [](P& p) {
         auto& ids = p.expected.repositories[1].unit_ids;
         // Appending an element of the vector to itself is fine even when it reallocates, as
         // push_back is required to handle that.
         ids.push_back(ids[0]);
       },
       kChecksMismatch},
      {"repository listing an unknown unit", ChecksBase::kHub,
       [](P& p) { p.expected.repositories[1].unit_ids = {kChecksDigest}; }, kChecksMismatch},
      {"unit of another repository", ChecksBase::kHub,
       [](P& p) { std::get<GgufQuantUnit>(p.expected.units[1]).hf_repo = "org/b"; },
       kChecksMismatch},
      {"unit of another revision", ChecksBase::kHub,
       [](P& p) { std::get<RepositoryUnit>(p.expected.units[2]).revision = std::string(40, 'e'); },
       kChecksMismatch},
      {"raw unit in a hub plan", ChecksBase::kHub,
       [](P& p) {
         const std::string id = checks_id_of(p.expected.units[2]);
         // Id and size are unchanged, but a raw unit carries no repository or revision that org/b
         // could be matched with.
         p.expected.units[2] = RawWeightsUnit{id, "b", 800, kChecksAllModes};
       },
       kChecksMismatch},

      {"slug on a hub import", ChecksBase::kHub, [](P& p) { p.slug = "tiny"; }, kChecksHubSlug},
      {"root digest on a hub import", ChecksBase::kHub,
       [](P& p) { p.expected_root_sha256 = kChecksDigest; }, kChecksHubSlug},
      {"raw without slug", ChecksBase::kRaw, [](P& p) { p.slug.reset(); },
       "slug is required for raw weights"},
      {"raw slug of 64 bytes", ChecksBase::kRaw, [](P& p) { p.slug = std::string(64, 's'); }, ""},
      {"raw slug of 65 bytes", ChecksBase::kRaw, [](P& p) { p.slug = std::string(65, 's'); },
       kChecksSlugRule},
      {"raw slug not normalized", ChecksBase::kRaw, [](P& p) { p.slug = "My-Llama"; },
       kChecksSlugRule},
      {"raw slug empty", ChecksBase::kRaw, [](P& p) { p.slug = ""; }, kChecksSlugRule},
      {"raw root digest", ChecksBase::kRaw, [](P& p) { p.expected_root_sha256 = kChecksDigest; },
       ""},
      {"raw root digest in upper case", ChecksBase::kRaw,
       [](P& p) { p.expected_root_sha256 = std::string(64, 'C'); }, kChecksRootDigest},
      {"raw root digest of 65 digits", ChecksBase::kRaw,
       [](P& p) { p.expected_root_sha256 = kChecksDigest + "c"; }, kChecksRootDigest},
      {"raw plan checked before the slug", ChecksBase::kRaw,
       [](P& p) {
         p.slug.reset();
         // The total of 1 contradicts the unit of 72 bytes while the slug is missing too; the plan
         // is expected to be reported.
         p.expected.total_bytes = 1;
       },
       kChecksRawPlan},
  };
  return cases;
}

// Runs the rows one after another and compares the complete message, so any change of wording in
// the checks has to be repeated in the table.
TEST(ModelImportRequestChecks, ImportPayloadRules) {
  for (const PayloadCase& c : checks_cases()) {
    // Adds the name of the row to failures, which would otherwise all point to the same lines
    // below.
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no change leaks into the next one.
    P payload = c.base == ChecksBase::kHub ? checks_hub_payload() : checks_raw_payload();
    c.change(payload);
    auto checked = check_import_payload(payload);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      // Stops the whole test, including the remaining rows, because reading the error of an
      // accepted request would not be valid.
      ASSERT_FALSE(checked);
      // Every refusal has the same kind, whichever rule was broken; only the message tells them
      // apart.
      EXPECT_EQ(checked.error().kind(), core::ModuleError::Kind::BadPayload);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// A deletion names no mode: neither the modes nor the move rule bind it, the rest does.
TEST(ModelImportRequestChecks, WithoutAModeOnlyTheUnitsAndSelectionCount) {
  P payload = checks_hub_payload();
  for (ProbeImportUnit& unit : payload.expected.units) {
    // Closes copy on all units, selected or not; with the copy mode of this request, the check
    // would answer "disk is full".
    checks_copy_of(unit) = ModeAvailability::no("disk is full");
  }
  // Passing no mode leaves nothing to look up in the units. The selection also holds only one of
  // the two org/a units, which a move would not allow.
  EXPECT_TRUE(validate_import_request(payload.expected, payload.selected_unit_ids, std::nullopt));

  // The same unknown id as in the table, to show that the selection must still be a subset of the
  // units when no mode is given.
  payload.selected_unit_ids.push_back(kChecksDigest);
  auto unknown = validate_import_request(payload.expected, payload.selected_unit_ids, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), kChecksSelection);
}

}  // namespace
}  // namespace velmora::model_import
