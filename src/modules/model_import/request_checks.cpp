/*
 * Checks import and deletion payloads in memory and stops at the first rule that fails.
 * check_import_payload and check_delete_payload are the entry points: both compare the path with
 * the approved one, pass the plan to check_expected_plan for its repository and byte totals, then
 * call validate_import_request for the units and the selection. Matching units to repositories
 * comes last there, because it counts on unit ids already being unique. The sets and maps built on
 * the way hold views into the payload, so it must stay unchanged during a call.
 */
#include "modules/model_import/request_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "modules/host/policy.hpp"
#include "modules/model_import/probe.hpp"
#include "util/text.hpp"

namespace velmora::model_import {
namespace {

using core::ModuleError;
using Checked = std::expected<void, ModuleError>;

// Sizes are compared with `>`, so a size equal to this value still passes.
constexpr std::uint64_t kMaxSafeInteger = kSafeIntegerLimit - 1;
constexpr std::size_t kMaxSlugBytes = 64;

constexpr std::string_view kRawPlanText = "raw weights require one anonymous expected repository";
constexpr std::string_view kHubPlanText = "expected Hugging Face repository plan is inconsistent";
constexpr std::string_view kUnitsMismatchText =
    "expected import units do not match their repositories";

Checked refuse(std::string_view text) {
  return std::unexpected(ModuleError::bad_payload(std::string(text)));
}

// Any kind other than raw weights falls under the hub rules, including one added to the enum
// later.
bool is_hub_kind(ModelFolderKind kind) { return kind != ModelFolderKind::kRawWeights; }

// True for empty text, so the caller has to check the length; upper case passes here, unlike in
// is_lowercase_sha256.
bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// 40 and 64 are the hex lengths of SHA-1 and SHA-256 digests; a branch name or a shortened commit
// id is refused.
bool is_revision(std::string_view revision) {
  return (revision.size() == 40 || revision.size() == 64) && is_hex(revision);
}

// The hub repository and revision a unit belongs to; none for raw weights, which belong to none.
std::optional<std::pair<std::string_view, std::string_view>> unit_repository(
    const ProbeImportUnit& unit) {
  // The returned pair holds views into `unit` and must not outlive it.
  if (const auto* repository = std::get_if<RepositoryUnit>(&unit)) {
    return std::pair<std::string_view, std::string_view>{repository->hf_repo, repository->revision};
  }
  if (const auto* quant = std::get_if<GgufQuantUnit>(&unit)) {
    return std::pair<std::string_view, std::string_view>{quant->hf_repo, quant->revision};
  }
  return std::nullopt;
}

bool raw_plan_fits(const ProbeModelFolderResponse& expected) {
  // A repo_count of 1 still needs an empty repository list; the single unit then has to account
  // for all of total_bytes.
  if (expected.repo_count > 1 || !expected.repositories.empty()) return false;
  if (expected.units.size() != 1) return false;
  const auto* unit = std::get_if<RawWeightsUnit>(&expected.units.front());
  return unit != nullptr && unit->size_bytes == expected.total_bytes;
}

bool hub_repository_fits(const ProbeRepository& repository) {
  if (util::trim_unicode(repository.hf_repo).empty()) return false;
  if (!is_revision(repository.revision)) return false;
  if (repository.size_bytes > kMaxSafeInteger) return false;
  if (repository.unit_ids.empty()) return false;
  // The probe writes "" for a repository that is the probed folder itself.
  const std::string& source = repository.source_relative_path;
  if (source.empty() || source == ".") return true;
  return cache::check_canonical_relative_path(source, "repository source path").has_value();
}

bool hub_plan_fits(const ProbeModelFolderResponse& expected) {
  if (expected.repositories.empty() || expected.repositories.size() != expected.repo_count) {
    return false;
  }
  std::uint64_t total = 0;
  for (const ProbeRepository& repository : expected.repositories) {
    // Tested by subtraction before adding, because the unsigned sum would wrap: with `total` 10
    // below the maximum, a size of 11 is refused here instead of turning the total into 0.
    if (repository.size_bytes > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += repository.size_bytes;
    if (!hub_repository_fits(repository)) return false;
  }
  return total == expected.total_bytes;
}

// Every unit listed by exactly one repository, and by the one it names.
bool units_match_repositories(const ProbeModelFolderResponse& expected) {
  std::map<std::string_view, const ProbeImportUnit*> units;
  // emplace keeps the first of two equal ids, so units.size() counts distinct ids;
  // validate_import_request has refused duplicates by the time it calls this.
  for (const ProbeImportUnit& unit : expected.units) units.emplace(unit_id(unit), &unit);
  std::size_t listed = 0;
  std::set<std::string_view> seen;
  for (const ProbeRepository& repository : expected.repositories) {
    for (const std::string& id : repository.unit_ids) {
      ++listed;
      seen.insert(id);
      auto found = units.find(id);
      if (found == units.end()) return false;
      auto owner = unit_repository(*found->second);
      if (!owner || owner->first != repository.hf_repo || owner->second != repository.revision) {
        return false;
      }
    }
  }
  // For units A and B, listing only A gives listed 1, A twice gives listed 2 but seen 1, and A, B,
  // A gives listed 3; only one listing of each gives 2 and 2.
  return listed == units.size() && seen.size() == units.size();
}

}  // namespace

bool is_lowercase_sha256(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Checked check_operation_id(std::string_view operation_id) {
  // The limit counts bytes, not characters: 65 two-byte characters make 130 bytes and are refused.
  if (operation_id.size() > kMaxOperationIdBytes || util::trim_unicode(operation_id).empty()) {
    return refuse("operationId must contain 1 to 128 characters");
  }
  return {};
}

Checked check_expected_plan(const ProbeModelFolderResponse& expected) {
  if (is_hub_kind(expected.kind)) {
    if (!hub_plan_fits(expected)) return refuse(kHubPlanText);
  } else if (!raw_plan_fits(expected)) {
    return refuse(kRawPlanText);
  }
  return {};
}

Checked validate_import_request(const ProbeModelFolderResponse& expected,
                                std::span<const std::string> selected_unit_ids,
                                std::optional<ImportMode> mode) {
  const std::size_t n = expected.units.size();
  if (n < 1 || n > kMaxImportUnits) {
    return refuse("expected import units must contain 1 to 2048 entries");
  }
  std::set<std::string_view> unit_ids;
  for (const ProbeImportUnit& unit : expected.units) {
    const std::string& id = unit_id(unit);
    // insert reports false for an id already in the set, which is how a repeated unit is caught.
    if (!is_lowercase_sha256(id) || !unit_ids.insert(id).second ||
        unit_size_bytes(unit) > kMaxSafeInteger) {
      return refuse("expected import unit ids must be unique lowercase sha256 digests");
    }
  }

  std::set<std::string_view> selected;
  for (const std::string& id : selected_unit_ids) {
    // The membership test runs first, so only ids of the plan enter `selected`; selecting the same
    // id twice fails on the insert.
    if (!unit_ids.contains(id) || !selected.insert(id).second) {
      return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");
    }
  }
  if (selected.empty()) {
    return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");
  }

  if (mode) {
    for (const ProbeImportUnit& unit : expected.units) {
      // Units left out of the selection may lack the mode without blocking the import.
      if (!selected.contains(unit_id(unit))) continue;
      const ModeAvailability& availability = unit_modes(unit).of(*mode);
      if (availability.available) continue;
      // The reason carried by the plan is preferred; the generic text stands in when it is absent
      // or empty.
      if (availability.reason && !availability.reason->empty()) return refuse(*availability.reason);
      return refuse(fmt::format("selected import mode {} is unavailable", import_mode_name(*mode)));
    }
  }
  if (mode == ImportMode::kMove) {
    for (const ProbeRepository& repository : expected.repositories) {
      const auto is_selected = [&](const std::string& id) { return selected.contains(id); };
      // Refuses only a partial selection: for a repository of three units, none or all three pass,
      // one or two do not. A move renames the whole repository folder, so an unselected unit would
      // be carried along. An absent mode never equals kMove and skips this.
      if (std::ranges::any_of(repository.unit_ids, is_selected) &&
          !std::ranges::all_of(repository.unit_ids, is_selected)) {
        return refuse(
            fmt::format("move requires every import unit of repository {}", repository.hf_repo));
      }
    }
  }

  // Raw weights are exempt because their unit belongs to no repository and would fail the match.
  if (is_hub_kind(expected.kind) && !units_match_repositories(expected)) {
    return refuse(kUnitsMismatchText);
  }
  return {};
}

Checked check_import_payload(const ImportModelFolderPayload& payload) {
  if (auto id = check_operation_id(payload.operation_id); !id) return id;
  if (auto path = check_host_path_text(payload.path); !path) {
    return std::unexpected(std::move(path.error()));
  }
  if (payload.path != payload.expected.canonical_path) {
    return refuse("path must equal the canonical path returned by the preflight");
  }
  if (auto plan = check_expected_plan(payload.expected); !plan) return plan;
  if (auto request =
          validate_import_request(payload.expected, payload.selected_unit_ids, payload.mode);
      !request) {
    return request;
  }

  if (!is_hub_kind(payload.expected.kind)) {
    if (!payload.slug) return refuse("slug is required for raw weights");
    const std::string& slug = *payload.slug;
    // The slug must be a fixed point of private_model_slug: one that the rule would alter is
    // refused rather than silently rewritten.
    if (slug.size() > kMaxSlugBytes || private_model_slug(slug) != slug) {
      return refuse("slug must already be normalized by the private model rule");
    }
    // The digest is optional for raw weights; only its form is checked here, not whether it
    // matches the folder.
    if (payload.expected_root_sha256 && !is_lowercase_sha256(*payload.expected_root_sha256)) {
      return refuse("expectedRootSha256 must be a lowercase sha256 digest");
    }
  } else if (payload.slug || payload.expected_root_sha256) {
    // Either field alone is enough to refuse a hub import.
    return refuse("Hugging Face imports require their probed repository plan and no slug");
  }
  return {};
}

Checked check_delete_payload(const DeleteModelFolderUnitsPayload& payload) {
  if (auto path = check_host_path_text(payload.path); !path) {
    return std::unexpected(std::move(path.error()));
  }
  if (payload.path != payload.expected.canonical_path) {
    return refuse("path must equal the canonical path returned by the cleanup probe");
  }
  // Comes before the plan checks, so a referenced source gets this text even when its plan is
  // inconsistent too.
  if (payload.expected.source_ownership == SourceOwnership::kReferenced) {
    return refuse("referenced cache sources are read-only");
  }
  if (auto plan = check_expected_plan(payload.expected); !plan) return plan;
  // Passing no mode skips the availability and whole-repository rules, so part of a repository may
  // be deleted; the unit, selection and ownership checks still apply.
  return validate_import_request(payload.expected, payload.selected_unit_ids, std::nullopt);
}

}  // namespace velmora::model_import
