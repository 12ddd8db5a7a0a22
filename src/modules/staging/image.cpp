/*
 * Finds or fetches the image for an engine in a fixed order: the Docker Engine's own copy under
 * the requested name, the image an alias file points to, a pull from a LAN peer when a source is
 * given, and last a pull from the upstream registry. stage_engine_image drives this chain and
 * collects the text of each failed pull for the final error. The LAN branch must settle the peer's
 * authority first, because the trust folder and the image name are both made from it; only after
 * the pull can it resolve the id, tag the image and write the alias that a later call reads.
 */
#include "modules/staging/image.hpp"

#include <cctype>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config.hpp"
#include "identity.hpp"
#include "module/host.hpp"
#include "modules/appcontainer/image_use.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/registry/images.hpp"
#include "modules/staging/activity.hpp"
#include "modules/staging/peer/grant.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using docker::EngineClient;
using docker::EngineResult;

constexpr std::string_view kStagingImageLogTarget = "staging";
constexpr std::string_view kPhaseSeparator = " \u00b7 ";

// Where the phases of one staging call go: the operation's tracker, else node-level activities.
struct PhaseReporter {
  // Both references are borrowed from the frame of the staging coroutine, so a reporter must not
  // outlive the call that made it.
  const core::ModuleContext& context;
  const std::string& image;
  std::shared_ptr<ProgressTracker> tracker;

  void phase(std::string_view label) const {
    if (tracker) {
      report_progress_phase(*tracker, label);
    } else {
      emit_stage_activity(context, kPullingImagePhase, label, {}, image);
    }
  }

  // Only a tracker shows the pull's own progress.
  docker::PullProgressSink pull_sink() const {
    if (!tracker) return {};
    // The sink holds its own share of the tracker instead of pointing at the reporter, so it stays
    // usable wherever the pull keeps it.
    return [tracker = tracker](const json::Value& record) {
      report_pull_phase(*tracker, format_pull_progress(record));
    };
  }
};

// Every failed inspect counts as absent, whatever its cause, so an Engine error here sends the
// caller on to the next source and does not end the staging.
util::Task<bool> image_present(EngineClient engine, std::string name) {
  auto inspecting = engine.request("GET", "/images/" + docker::path_segment(name) + "/json");
  EngineResult<docker::EngineAnswer> answer = co_await std::move(inspecting);
  co_return answer.has_value();
}

// The alias of `image` when it names `image` exactly; none for a missing or unreadable file.
std::optional<ImageAlias> read_image_alias(const fs::path& path, const std::string& image) {
  constexpr std::size_t kMaxAliasBytes = 64 * 1024;
  auto text = util::read_file(path, kMaxAliasBytes);
  if (!text) return std::nullopt;
  auto alias = json::from_text<ImageAlias>(*text);
  // The file name is only a hash of the reference, so the full text inside is compared too; a file
  // that names another reference is treated like a missing one and leads to a pull.
  if (!alias || alias->canonical != image) return std::nullopt;
  return std::move(*alias);
}

// Replaces the alias file whole; the first step that failed, as its text.
std::expected<void, std::string> persist_image_alias(const fs::path& path,
                                                     const ImageAlias& alias) {
  if (!path.has_parent_path()) return std::unexpected(std::string("alias path has no parent"));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create image alias dir: " + ec.message());
  // The text that went out would no longer equal the reference, so the alias could never match.
  if (!util::is_utf8(alias.canonical)) {
    return std::unexpected(std::string("encode image alias: the reference is not valid UTF-8"));
  }
  const std::string text = json::dump_compact(json::to_json(alias));
  auto written = util::write_file_atomic(path, text);
  // A directory sync that failed counts as success: the alias only saves a later pull, so losing
  // it in a crash costs time and not correctness. The other steps are reported, with the
  // publishing step told apart from the writing before it.
  if (!written && written.error().step != util::WriteStep::kSyncDirectory) {
    const bool published = written.error().step == util::WriteStep::kPublish;
    return std::unexpected((published ? "publish image alias: " : "write image alias: ") +
                           written.error().system_message());
  }
  return {};
}

// Loads this worker's identity, names the LAN image and writes the peer's trust files (the
// Engine pulls from it over mutual TLS only): the LAN image's name, or the failure's text.
std::expected<std::string, std::string> prepare_lan_pull(const std::string& authority,
                                                         const docker::ImageReference& reference) {
  auto identity = link::load_identity(link::identity_dir());
  if (!identity) return std::unexpected("load worker identity: " + identity.error().to_string());
  // The name is built before any file is written, so a repository that is too long for the
  // encoding leaves no trust folder behind.
  auto lan_image = lan_image_name(authority, reference);
  if (!lan_image) return lan_image;
  // The authority has passed lan_registry_authority, so it holds no path separator and ends in a
  // port, which makes this a direct child of the certificate folder. Docker looks up a registry's
  // trust files in a folder named host:port.
  const fs::path dir = docker_certs_dir() / authority;
  const std::pair<std::string_view, const std::string*> files[] = {
      {"ca.crt", &identity->ca_pem},
      {"client.cert", &identity->cert_pem},
      {"client.key", &identity->key_pem},
  };
  // The flag is true for the private key alone. A failure part way leaves the earlier files in
  // place; the next LAN pull writes all three again.
  for (const auto& [name, content] : files) {
    auto written = link::write_trust_file(dir / name, *content, name == "client.key");
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return lan_image;
}

// The pull from the LAN peer, tagged and remembered: the image id, or the failure's text.
util::Task<std::expected<std::string, std::string>> pull_from_lan(
    std::shared_ptr<const core::ModuleContext> context, EngineClient engine, std::string image,
    LanRegistrySource source, docker::PullProgressSink sink) {
  // A host that cannot form an authority ends the LAN attempt here, before the identity is read or
  // a file is written.
  auto authority = lan_registry_authority(source.host, source.port);
  if (!authority) co_return std::unexpected(std::move(authority.error()));
  const docker::ImageReference reference = docker::parse_image_reference(image);
  auto preparing = util::spawn_blocking(
      [authority = *authority, reference] { return prepare_lan_pull(authority, reference); });
  std::expected<std::string, std::string> lan_image = co_await std::move(preparing);
  if (!lan_image) co_return std::unexpected(std::move(lan_image.error()));

  const docker::PullArguments pull = docker::canonical_image_reference(*lan_image);
  // The pull arguments and the sink are not moved from, because the retry below needs them again.
  auto pulling = docker::pull_image(engine, pull, registry_pull_credentials(source.grant), sink);
  std::optional<std::string> failure = co_await std::move(pulling);
  // Only a refused grant earns a second try, and only one: the refused grant is exchanged for a
  // fresh one and the same pull runs again. If the exchange fails, its error replaces that of the
  // pull.
  if (failure && pull_refused_grant(*failure)) {
    auto refresh = new_peer_grant_refresh(source.serving_node_id, "registry", std::nullopt,
                                          std::nullopt, source.grant);
    auto refreshing = refresh_peer_grant(std::move(refresh), context, source.grant);
    std::expected<std::string, std::string> grant = co_await std::move(refreshing);
    if (!grant) co_return std::unexpected(std::move(grant.error()));
    auto retrying =
        docker::pull_image(engine, pull, registry_pull_credentials(std::move(*grant)), sink);
    failure = co_await std::move(retrying);
  }
  // Covers both attempts: the text is the first pull's when there was no retry, else the second's.
  if (failure) co_return std::unexpected(fmt::format("pull {}: {}", *lan_image, *failure));

  // The LAN name contains the peer's address, so the image is resolved to its id, which stays the
  // same whichever peer served it.
  auto inspecting =
      engine.request_json("GET", "/images/" + docker::path_segment(*lan_image) + "/json");
  EngineResult<json::Value> inspected = co_await std::move(inspecting);
  if (!inspected) {
    co_return std::unexpected("inspect pulled LAN image: " +
                              docker::docker_error_text(inspected.error()));
  }
  const json::Value* id_value = inspected->find("Id");
  const std::string* id = id_value != nullptr ? id_value->if_string() : nullptr;
  if (id == nullptr || id->empty()) {
    co_return std::unexpected(std::string("pulled LAN image has no immutable id"));
  }

  // The Engine refuses a tag that carries a digest; a digest reference is found again through
  // its alias instead.
  if (!reference.is_digest) {
    // Tagging the id with the requested name lets image_present find the image directly at the
    // next call, without the alias.
    const docker::PullArguments canonical = docker::canonical_image_reference(image);
    auto tagging = engine.request("POST", "/images/" + docker::path_segment(*id) + "/tag",
                                  {{"repo", canonical.image}, {"tag", canonical.tag}});
    EngineResult<docker::EngineAnswer> tagged = co_await std::move(tagging);
    if (!tagged) {
      co_return std::unexpected("tag canonical image: " +
                                docker::docker_error_text(tagged.error()));
    }
  }

  auto persisting = util::spawn_blocking(
      [path = image_aliases_dir(context->runtime_dir, image), alias = ImageAlias{image, *id}] {
        return persist_image_alias(path, alias);
      });
  std::expected<void, std::string> persisted = co_await std::move(persisting);
  if (!persisted) {
    // The image is already in the Engine, so a lost alias does not fail the staging. For a digest
    // reference, which got no tag, it means that a later call has to pull again.
    log::warn(kStagingImageLogTarget, "could not persist LAN image alias",
              {{"image", image}, {"error", persisted.error()}});
  }
  co_return *id;
}

}  // namespace

fs::path image_aliases_dir(const fs::path& data_dir, std::string_view reference) {
  // The path is that of one file, not of a folder. Hashing keeps "/" and ":" of the reference out
  // of the path and gives each name the same length: 64 hex digits and ".json", 69 characters.
  return data_dir / "image-aliases" / (util::sha256_hex(reference) + ".json");
}

docker::RegistryCredentials registry_pull_credentials(std::string grant) {
  return {std::string(kLanRegistryUser), std::move(grant)};
}

std::string format_pull_progress(const json::Value& record) {
  std::string text;
  for (const std::string_view key : {"status", "id", "progress"}) {
    const json::Value* member = record.find(key);
    const std::string* value = member != nullptr ? member->if_string() : nullptr;
    // Missing, non-text and empty members leave no stray separator: status "Downloading", id
    // "a1b2" and an empty progress give "Downloading · a1b2".
    if (value == nullptr || value->empty()) continue;
    if (!text.empty()) text += kPhaseSeparator;
    text += *value;
  }
  return text.empty() ? std::string(kPullLayersLabel) : text;
}

void report_pull_phase(ProgressTracker& tracker, std::string_view text,
                       ProgressClock::time_point now) {
  {
    // Check and stamp share one lock, so of two threads arriving together only one sends. A
    // dropped record does not move the stamp: after a record at 10.0 s, one at 10.4 s is dropped
    // and one at 11.0 s goes out.
    std::lock_guard lock(tracker.mu);
    if (now - tracker.last_emit < std::chrono::seconds(1)) return;
    tracker.last_emit = now;
  }
  emit_byte_progress(tracker, text, std::nullopt, std::nullopt);
}

std::expected<std::string, std::string> lan_registry_authority(std::string_view host,
                                                               std::uint16_t port) {
  // The length is given because the literal contains a NUL, at which a view made without it would
  // end.
  if (host.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(std::string(kInvalidRegistryHost));
  }
  // Any colon marks the host as IPv6, so it must come without a port of its own: "fe80::1" with
  // port 5000 becomes "[fe80::1]:5000".
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::expected<std::string, std::string> lan_repository_name(std::string_view repository) {
  // Each byte becomes two hex digits after the five characters of "vlmr/". A repository of 125
  // bytes gives 5 + 250 = 255 and just fits; one of 126 gives 257 and is refused.
  std::string name = std::string(docker::kLanRepositoryPrefix) + util::hex_lower(repository);
  if (name.size() > kMaxLanRepositoryLength) {
    return std::unexpected(std::string(kLanRepositoryTooLong));
  }
  return name;
}

std::expected<std::string, std::string> lan_image_name(std::string_view authority,
                                                       const docker::ImageReference& reference) {
  auto repository = lan_repository_name(reference.repository);
  if (!repository) return repository;
  return fmt::format("{}/{}{}{}", authority, *repository, reference.is_digest ? "@" : ":",
                     reference.reference);
}

bool pull_refused_grant(std::string_view engine_message) {
  // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  const auto alphanumeric = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t at = engine_message.find("401"); at != std::string_view::npos;
       at = engine_message.find("401", at + 1)) {
    // Both neighbours must be absent or not alphanumeric: "status 401:" matches, while port 4010
    // and a digest with "ab401c" do not. The search then moves on by one, so a later 401 in the
    // same message still counts.
    const bool starts = at == 0 || !alphanumeric(engine_message[at - 1]);
    const bool ends = at + 3 == engine_message.size() || !alphanumeric(engine_message[at + 3]);
    if (starts && ends) return true;
  }
  return util::to_lower_ascii(engine_message).find("unauthorized") != std::string::npos;
}

fs::path docker_certs_dir() {
  // data() serves as a C string only because the view covers a whole literal; a view cut from a
  // longer text would not end in a NUL.
  return core::env_string(kDockerCertsDirEnv.data()).value_or(std::string(kDefaultDockerCertsDir));
}

util::Task<std::expected<std::string, std::string>> stage_engine_image(
    std::shared_ptr<const core::ModuleContext> context, std::string image,
    std::optional<LanRegistrySource> source, std::optional<std::string> operation_id) {
  const docker::EngineAccess access = docker::engine_access(*context->host);
  std::expected<EngineClient, std::string> engine = access.open(*context);
  if (!engine) co_return std::unexpected(std::move(engine.error()));

  // The use is recorded before the lookups, so an image that is already present or found through
  // its alias counts as used just like a pulled one.
  auto marking = util::spawn_blocking([dir = context->runtime_dir, image] {
    docker::record_image_use(dir, image);
    return true;
  });
  co_await std::move(marking);

  auto inspecting = image_present(*engine, image);
  const bool present = co_await std::move(inspecting);
  if (present) co_return image;

  auto reading = util::spawn_blocking([path = image_aliases_dir(context->runtime_dir, image),
                                       image] { return read_image_alias(path, image); });
  std::optional<ImageAlias> alias = co_await std::move(reading);
  if (alias) {
    // The image may have been removed since the alias was written, so its id is checked as well. A
    // stale alias is left in place and the pulls follow; a LAN pull then overwrites it.
    auto inspecting_alias = image_present(*engine, alias->image_id);
    const bool aliased = co_await std::move(inspecting_alias);
    if (aliased) co_return std::move(alias->image_id);
  }

  // Made only now, so a call that finds the image locally shows no phase and creates no tracker.
  PhaseReporter reporter{*context, image, nullptr};
  if (operation_id)
    reporter.tracker = new_progress_tracker(*context, *operation_id, "image", image);

  // Holds one text per source tried, in order: two at most, one when no LAN source was given.
  std::vector<std::string> failures;
  if (source) {
    reporter.phase(kLanPullLabel);
    auto pulling = pull_from_lan(context, *engine, image, *source, reporter.pull_sink());
    std::expected<std::string, std::string> pulled = co_await std::move(pulling);
    if (pulled) {
      // The images event goes out only after a pull, since the lookups above change nothing in the
      // Engine.
      auto emitting = docker::emit_images_event(access, context);
      co_await std::move(emitting);
      co_return std::move(*pulled);
    }
    log::warn(kStagingImageLogTarget, "LAN image pull failed; falling back upstream",
              {{"image", image}, {"error", pulled.error()}});
    failures.push_back("LAN registry: " + pulled.error());
  }

  reporter.phase(kUpstreamPullLabel);
  // A reference without a canonical form is not pulled at all; the reason takes the place of the
  // pull's error in the final message.
  std::expected<std::string, std::string> canonical = docker::canonical_image_reference_text(image);
  if (canonical) {
    auto pulling = docker::pull_image(*engine, docker::canonical_image_reference(image),
                                      std::nullopt, reporter.pull_sink());
    std::optional<std::string> failure = co_await std::move(pulling);
    if (!failure) {
      auto emitting = docker::emit_images_event(access, context);
      co_await std::move(emitting);
      co_return image;
    }
    failures.push_back(fmt::format("upstream registry: pull {}: {}", *canonical, *failure));
  } else {
    failures.push_back("upstream registry: " + canonical.error());
  }
  co_return std::unexpected(
      fmt::format("All engine image sources failed for {}: {}", image, fmt::join(failures, "; ")));
}

}  // namespace velmora::staging
