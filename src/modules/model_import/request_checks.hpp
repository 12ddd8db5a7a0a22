// The checks an import or a deletion makes on its payload before it touches anything:
// the operation id, the path, the probe answer the operator approved and the units selected from
// it. The probe answer comes back from the controller, so nothing in it is trusted: a plan whose
// parts do not add up is refused before the folder is looked at again.
//
// Every function is pure and may run on any thread; every failure is a bad payload with the
// text the controller shows.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/probe_types.hpp"

namespace velmora::model_import {

inline constexpr std::size_t kMaxOperationIdBytes = 128;

// Exactly 64 characters of "0"-"9" and "a"-"f".
bool is_lowercase_sha256(std::string_view text);

// At most 128 bytes and something left after trimming white space.
std::expected<void, core::ModuleError> check_operation_id(std::string_view operation_id);

// Whether the repositories, units and totals of `expected` fit together for its kind. Raw weights
// have no repository: their repoCount is 0 as the probe writes it (1 is accepted as well).
std::expected<void, core::ModuleError> check_expected_plan(
    const ProbeModelFolderResponse& expected);

// The units of `expected` and the selection from them. With a mode (an import) every selected
// unit must offer it, and a move takes whole repositories; without one (a deletion) neither rule
// applies.
std::expected<void, core::ModuleError> validate_import_request(
    const ProbeModelFolderResponse& expected, std::span<const std::string> selected_unit_ids,
    std::optional<ImportMode> mode);

// Every check of "cmd:import_model_folder" before registration, in order: operation id, path,
// path against the approved canonical path, plan, units and selection, then the slug and root
// digest rules of the folder's kind.
std::expected<void, core::ModuleError> check_import_payload(
    const ImportModelFolderPayload& payload);

// Every check of "cmd:delete_model_folder_units" before anything is looked at on disk, in order:
// path, path against the approved canonical path, a referenced source (read-only), plan, units
// and selection (no mode).
std::expected<void, core::ModuleError> check_delete_payload(
    const DeleteModelFolderUnitsPayload& payload);

}  // namespace velmora::model_import
