// The payloads of the model-import commands. Each binds from an object by key or from an array of
// its values in field order. A payload refuses keys it does not know, so that a controller asking
// for something this worker cannot do (a field it would silently drop) is told so; the probe
// answer echoed in "expected" keeps its own rule and ignores them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "modules/model_import/probe_types.hpp"
#include "util/binder.hpp"

namespace velmora::model_import {

struct ProbeModelFolderPayload {
  std::string path;

  friend bool operator==(const ProbeModelFolderPayload&, const ProbeModelFolderPayload&) = default;
};

struct ImportModelFolderPayload {
  std::string operation_id;
  std::string path;
  ImportMode mode = ImportMode::kLink;
  std::optional<std::string> slug;
  std::optional<std::string> expected_root_sha256;
  // The probe answer the operator approved, which the folder must still match.
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;

  friend bool operator==(const ImportModelFolderPayload&,
                         const ImportModelFolderPayload&) = default;
};

struct DeleteModelFolderUnitsPayload {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;

  friend bool operator==(const DeleteModelFolderUnitsPayload&,
                         const DeleteModelFolderUnitsPayload&) = default;
};

struct CancelModelImportPayload {
  std::string operation_id;

  friend bool operator==(const CancelModelImportPayload&,
                         const CancelModelImportPayload&) = default;
};

}  // namespace velmora::model_import

template <>
struct velmora::json::Record<velmora::model_import::ProbeModelFolderPayload> {
  using T = velmora::model_import::ProbeModelFolderPayload;
  static constexpr std::string_view kName = "ProbeModelFolderPayload";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(field("path", &T::path));
};

template <>
struct velmora::json::Record<velmora::model_import::ImportModelFolderPayload> {
  using T = velmora::model_import::ImportModelFolderPayload;
  static constexpr std::string_view kName = "ImportModelFolderPayload";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(
      field("operationId", &T::operation_id), field("path", &T::path), field("mode", &T::mode),
      field("slug", &T::slug), field("expectedRootSha256", &T::expected_root_sha256),
      field("expected", &T::expected), field("selectedUnitIds", &T::selected_unit_ids));
};

template <>
struct velmora::json::Record<velmora::model_import::DeleteModelFolderUnitsPayload> {
  using T = velmora::model_import::DeleteModelFolderUnitsPayload;
  static constexpr std::string_view kName = "DeleteModelFolderUnitsPayload";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields =
      std::make_tuple(field("path", &T::path), field("expected", &T::expected),
                      field("selectedUnitIds", &T::selected_unit_ids));
};

template <>
struct velmora::json::Record<velmora::model_import::CancelModelImportPayload> {
  using T = velmora::model_import::CancelModelImportPayload;
  static constexpr std::string_view kName = "CancelModelImportPayload";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(field("operationId", &T::operation_id));
};
