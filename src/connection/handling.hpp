// What the worker does with each text frame the controller sends during a session: the verdict
// on its registration, the credentials handed over by the acknowledgement, the answers that
// other parts of the worker wait for, and one command task per command.
//
// This is the only place that interprets controller-to-worker messages; everything else only
// sends. Frames that are not envelopes are dropped without a word.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "connection/session.hpp"
#include "module.hpp"
#include "module/gate.hpp"
#include "module/registry.hpp"
#include "util/binder.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::link {

// Written at most once per session; the session ends with it.
using OutcomeSlot = std::optional<SessionOutcome>;

// The session state a frame may touch. The references must outlive the call.
struct MessageTargets {
  std::shared_ptr<const core::ModuleRegistry> registry;
  std::shared_ptr<core::ModuleContext> context;
  // Where command tasks go: the session closes it (aborting them) when it ends.
  core::Gate* commands = nullptr;
  OutcomeSlot* outcome = nullptr;
  // Where the acknowledgement's credentials are written.
  std::filesystem::path identity_dir;
};

// Handles one text frame. Never waits for a command: each "cmd:" message becomes a task of its
// own (util::spawn on the caller's executor) adopted by the command gate. Answers to the
// modules' questions go to the context's host. The acknowledgement's
// file writes run on the blocking pool, in order, before this returns. Only
// "controller:register_rejected" writes the outcome slot. Run it from the session's task.
util::Task<void> handle_controller_message(std::string text, MessageTargets targets);

// Trims every trailing "/"; an empty result (or none) clears the process-wide release base.
void set_release_base(std::optional<std::string> base);

// "wss://host:port/ws/worker" for a controller address (any form controller_endpoint_url
// takes); "wss://invalid.localhost:0/ws/worker" when it does not parse.
std::string controller_ws_url(std::string_view address);

// ---- records read from controller payloads ------------------------------------------------

struct ControllerRegisterAckPayload {
  std::optional<std::string> data_gateway_cert;
  std::optional<std::string> data_token;
  std::optional<std::string> model_transfer_token;
  std::optional<std::string> metrics_scrape_token;
  std::optional<std::string> release_base;
};

struct ControllerRegisterRejectedPayload {
  std::optional<std::string> type;
  std::optional<std::string> reason;
  std::optional<std::string> leader_addr;
  std::optional<std::string> expected_revision;
  std::optional<std::string> received_revision;
  std::optional<std::string> release_base;
  std::optional<std::string> build_id;
};

// Bumped whenever the acknowledgement stored new data-gateway credentials (data token, server
// certificate, metrics-scrape token) or a new model-transfer token; the listeners reload their
// files when the version moves.
util::Watch<std::uint64_t>& gateway_credentials_changed();
util::Watch<std::uint64_t>& model_transfer_credentials_changed();

}  // namespace velmora::link

template <>
struct velmora::json::Record<velmora::link::ControllerRegisterAckPayload> {
  using T = velmora::link::ControllerRegisterAckPayload;
  static constexpr std::string_view kName = "ControllerRegisterAckPayload";
  static constexpr auto kFields = std::make_tuple(
      field("dataGatewayCert", &T::data_gateway_cert), field("dataToken", &T::data_token),
      field("modelTransferToken", &T::model_transfer_token),
      field("metricsScrapeToken", &T::metrics_scrape_token),
      field("releaseBase", &T::release_base));
};

template <>
struct velmora::json::Record<velmora::link::ControllerRegisterRejectedPayload> {
  using T = velmora::link::ControllerRegisterRejectedPayload;
  static constexpr std::string_view kName = "ControllerRegisterRejectedPayload";
  static constexpr auto kFields = std::make_tuple(
      field("type", &T::type), field("reason", &T::reason), field("leader_addr", &T::leader_addr),
      field("expectedRevision", &T::expected_revision),
      field("receivedRevision", &T::received_revision), field("releaseBase", &T::release_base),
      field("buildId", &T::build_id));
};
