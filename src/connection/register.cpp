/*
 * Builds the JSON that describes this node to its controller, and gathers some of the values that
 * go into it. The payload functions only format what they are given; the hand-over, key and
 * capability helpers further down read files, create keys or look up ports. Where a builder here
 * tests an optional value, absence leaves the key out instead of sending null. The certificate
 * request has to be made before the capabilities, because the gateway port may be announced only
 * together with a request that was built.
 */
#include "connection/register.hpp"

#include <system_error>
#include <utility>

#include "config.hpp"
#include "gateway/credentials.hpp"
#include "gateway/serve/data_gateway.hpp"
#include "gateway/serve/limits.hpp"
#include "handover/store.hpp"
#include "util/binder.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::link {
namespace {

constexpr std::string_view kRegisterLogTarget = "gpu_velmora_worker::connection";
constexpr std::string_view kDataGatewayKeyName = "data_gateway_key.pem";

// Lengths count UTF-16 code units, not bytes: "é" costs one unit although it takes two bytes in
// UTF-8, and an emoji outside the basic plane costs two.
std::string cut(std::string_view text, std::size_t units) {
  return util::truncate_utf16(text, units);
}

// Cuts a copy, so the caller's facts keep their full texts. The limit is wider than that of the
// payload's own host name: 300 units stay whole here but are cut to 253 there.
json::OJson server_info_value(const HostFacts& facts) {
  HostFacts cut_facts = facts;
  cut_facts.hostname = cut(facts.hostname, kMaxServerInfoTextUnits);
  cut_facts.os = cut(facts.os, kMaxServerInfoTextUnits);
  cut_facts.arch = cut(facts.arch, kMaxServerInfoTextUnits);
  // The pointers let the loop write back into the copy; an absent text stays absent.
  for (auto* member : {&cut_facts.cpu_model, &cut_facts.gpu_vendor, &cut_facts.gpu_driver}) {
    if (*member) *member = cut(**member, kMaxServerInfoTextUnits);
  }
  return json::to_json(cut_facts);
}

json::OJson capabilities_value(const RegisterCapabilities& caps) {
  json::OJson value = json::OJson::object();
  value["docker"] = caps.docker;
  if (caps.engine_runtime) value["engineRuntime"] = *caps.engine_runtime;
  if (caps.fat_image_digest) value["fatImageDigest"] = *caps.fat_image_digest;
  if (caps.engine_image_digest) value["engineImageDigest"] = *caps.engine_image_digest;
  value["gpuCount"] = caps.gpu_count;
  // The flag and the port are written together or not at all, so dataGateway is true or missing,
  // never false.
  if (caps.data_gateway_port) {
    value["dataGateway"] = true;
    value["dataGatewayPort"] = *caps.data_gateway_port;
  }
  value["modelTransferPort"] = caps.model_transfer_port;
  if (caps.containerd_image_store) value["containerdImageStore"] = *caps.containerd_image_store;
  return value;
}

}  // namespace

json::OJson node_labels_value(const std::map<std::string, std::string>& labels) {
  json::OJson value = json::OJson::object();
  std::size_t kept = 0;
  // std::map orders keys byte-wise already.
  for (const auto& [key, text] : labels) {
    // The limit counts labels kept, not labels looked at: a skipped key uses up no place. Of 40
    // valid labels the first 32 in key order are sent.
    if (kept == kMaxLabels) break;
    // A key of 63 units passes and one of 64 is dropped. Cutting it instead could make two keys
    // equal, and one label would overwrite the other.
    if (key.empty() || util::utf16_len(key) >= kMaxLabelKeyUnits) continue;
    value[key] = cut(text, kMaxRegisterTextUnits);
    ++kept;
  }
  return value;
}

json::OJson register_payload(const RegisterInputs& in) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = in.node_id;
  payload["installationId"] = in.installation_id;
  payload["hostname"] = cut(in.host.hostname, kMaxRegisterTextUnits);
  // An empty display name is treated like a missing one, and the host name takes its place.
  const bool named = in.display_name && !in.display_name->empty();
  payload["displayName"] = cut(named ? *in.display_name : in.host.hostname, kMaxRegisterTextUnits);
  payload["version"] = in.build.build_id;
  payload["buildInfo"] = core::build_info_to_value(in.build);
  payload["capabilities"] = capabilities_value(in.capabilities);
  payload["serverInfo"] = server_info_value(in.host);
  payload["labels"] = node_labels_value(in.labels);
  if (in.controller) {
    payload["controllerHost"] = in.controller->host;
    payload["controllerPort"] = in.controller->port;
  }
  if (in.data_host) payload["dataHost"] = *in.data_host;
  if (in.data_gateway_csr) payload["dataGatewayCsr"] = *in.data_gateway_csr;
  // Each key is tested on its own because partial sets are normal: a replacement whose record does
  // not match sends its generation alone.
  const HandoverRegistration& h = in.handover;
  if (h.generation) payload["handoverGeneration"] = *h.generation;
  if (h.previous_gateway_port) payload["handoverPreviousGatewayPort"] = *h.previous_gateway_port;
  if (h.started_at_ms) payload["handoverStartedAtMs"] = *h.started_at_ms;
  if (h.abort_generation) payload["handoverAbortGeneration"] = *h.abort_generation;
  if (h.replacement_gateway_port) {
    payload["handoverReplacementGatewayPort"] = *h.replacement_gateway_port;
  }
  return payload;
}

json::OJson gpu_inventory_payload(std::string_view node_id, json::OJson gpus) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = std::string(node_id);
  // Anything but an array, null included, is sent as an empty list, so the receiver always finds
  // an array under this key.
  payload["gpus"] = gpus.is_array() ? std::move(gpus) : json::OJson::array();
  return payload;
}

// Serves two roles, told apart by env: a replacement has it, the old worker does not. Each reports
// the other's gateway port: the replacement sends the record's old_gateway_port, the resumed old
// worker sends gateway_port. In any other case the result stays empty.
HandoverRegistration handover_registration(const std::optional<update::HandoverEnv>& env,
                                           const std::filesystem::path& record_path,
                                           std::uint32_t pid) {
  HandoverRegistration out;
  std::optional<update::HandoverRecord> record;
  if (auto read = update::read_handover_record(record_path)) record = std::move(*read);
  if (env) {
    out.generation = env->generation;
    // Generation and token must both match, or a record left by another hand-over would lend its
    // port and start time to this one. The generation from env is announced either way.
    if (record && record->generation == env->generation && record->token == env->token) {
      out.previous_gateway_port = record->old_gateway_port;
      out.started_at_ms = record->created_at_ms;
    }
    // Returns here even without a matching record, so a replacement never reports an abort.
    return out;
  }
  // The old worker after an aborted hand-over: the controller must learn which generation it
  // abandoned, so it stops routing to the replacement's gateway.
  if (record && record->old_pid == pid &&
      update::process_is_same(record->old_pid, record->old_start_ticks) &&
      record->state == update::HandoverState::OldResumed) {
    // The start ticks are checked besides the pid because the system can reuse a pid, and a later
    // worker must not claim an abort that belongs to an earlier process.
    out.started_at_ms = record->created_at_ms;
    out.abort_generation = record->generation;
    out.replacement_gateway_port = record->gateway_port;
  }
  return out;
}

std::optional<std::string> data_gateway_csr(const std::filesystem::path& identity_dir) {
  const std::filesystem::path key_path = identity_dir / kDataGatewayKeyName;
  std::optional<std::string> key_pem = gateway::data_gateway_key_path(identity_dir);
  if (!key_pem) {
    auto generated = generate_key_pair();
    if (!generated) {
      log::error(kRegisterLogTarget, "data-gateway keygen failed",
                 {{"error", generated.error().to_string()}});
      return std::nullopt;
    }
    std::error_code ec;
    // The error_code overload turns a failure into a logged return instead of an exception; a
    // directory that already exists is no error.
    std::filesystem::create_directories(identity_dir, ec);
    if (ec) {
      log::error(kRegisterLogTarget, "data-gateway key persist failed",
                 {{"error", util::IoError{ec, "create " + identity_dir.string()}.to_string()}});
      return std::nullopt;
    }
    // The key must be on disk before a request is built from it. Going on after a failed write
    // could yield a certificate whose private key is lost at the next restart.
    if (auto written = write_secret_file(key_path, generated->key_pem); !written) {
      log::error(kRegisterLogTarget, "data-gateway key persist failed",
                 {{"error", written.error().to_string()}});
      return std::nullopt;
    }
    key_pem = std::move(generated->key_pem);
  }
  auto csr = build_csr_for_key(*key_pem);
  if (!csr) {
    log::error(kRegisterLogTarget, "data-gateway CSR build failed",
               {{"error", csr.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*csr);
}

// Zero stands for "not bound yet": a bound port of 9443 is announced as 9443, while 0 falls back
// to the gateway's own setting.
std::uint16_t announced_gateway_port(std::uint16_t bound_port) {
  return bound_port != 0 ? bound_port : gateway::data_gateway_port();
}

// Without a data_gateway_port the payload carries neither gateway key. The model-transfer port is
// looked up on each call and replaces the struct's default.
RegisterCapabilities registration_capabilities(const core::RegistrationContributions& modules,
                                               std::uint32_t gpu_count,
                                               std::optional<std::uint16_t> data_gateway_port) {
  RegisterCapabilities caps;
  caps.docker = modules.docker;
  caps.engine_runtime = modules.engine_runtime;
  caps.fat_image_digest = modules.fat_image_digest;
  caps.engine_image_digest = modules.engine_image_digest;
  caps.containerd_image_store = modules.containerd_image_store;
  caps.gpu_count = gpu_count;
  caps.data_gateway_port = data_gateway_port;
  caps.model_transfer_port = gateway::model_transfer_port();
  return caps;
}

}  // namespace velmora::link
