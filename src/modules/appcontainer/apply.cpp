#include "modules/appcontainer/apply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "modules/appcontainer/host_paths.hpp"
#include "modules/host/policy.hpp"
#include "modules/proxycontainer/proxy.hpp"
#include "util/child.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::string_view kApplyTarget = "gpu_velmora_worker::appcontainer";
constexpr std::string_view kDefaultAppDataRoot = "/var/lib/gpu-velmora";
constexpr std::string_view kClaimCodeName = "VLMR_CLAIM_CODE";
constexpr std::string_view kDatabaseUrlName = "DATABASE_URL";
constexpr std::string_view kFatalMarker = "[controller] FATAL:";
// A secret is a token or a password; anything bigger is not one.
constexpr std::size_t kMaxSecretBytes = 1024 * 1024;
// The secrets' env files, in the runtime directory.
constexpr std::string_view kEnvFileFolder = "app-secrets";
constexpr std::string_view kEnvFileSuffix = ".env";

// How often a waiting apply looks whether it should give up its wait for the lock.
constexpr std::chrono::milliseconds kLockPoll{100};

std::timed_mutex& apply_mutex() {
  static std::timed_mutex mutex;
  return mutex;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

fs::path with_suffix(const fs::path& dir, std::string_view suffix) {
  fs::path path = dir;
  path += std::string(suffix);
  return path;
}

// Whether `path` lies in `root` or below, judged on the normalised texts: the host reads the
// database at the path the container uses, which is the same file only inside the bind mount.
bool lies_under(const fs::path& path, const fs::path& root) {
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // the trailing "" of "a/b/"
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

const std::string* env_value(const core::Manifest& manifest, std::string_view name) {
  auto it = manifest.env.find(std::string(name));
  return it == manifest.env.end() ? nullptr : &it->second;
}

// The app's embedded database as the apply sees it.
struct Database {
  bool external = false;
  fs::path dir;
  bool present = false;  // holds PG_VERSION
};

std::expected<Database, std::string> locate_database(const core::Manifest& manifest) {
  Database db;
  if (env_value(manifest, kDatabaseUrlName) != nullptr ||
      manifest.secrets_ref.contains(std::string(kDatabaseUrlName))) {
    db.external = true;
    return db;
  }
  if (const std::string* pgdata = env_value(manifest, "VLMR_PGDATA")) {
    db.dir = *pgdata;
  } else {
    const std::string* root = env_value(manifest, "VLMR_DATA_ROOT");
    db.dir = fs::path(root != nullptr ? *root : std::string(kDefaultAppDataRoot)) / "pgdata";
  }
  if (!lies_under(db.dir, manifest.data_root)) {
    return std::unexpected(fmt::format(
        "the embedded database {} is not under the bind-mounted data root {}: the host cannot "
        "copy it",
        db.dir.string(), manifest.data_root));
  }
  std::error_code ec;
  db.present = fs::is_regular_file(db.dir / "PG_VERSION", ec);
  return db;
}

// One secret as the container gets it: the value is the file's content, trimmed.
struct Secret {
  std::string name;
  std::string value;
};

// Why docker's env file cannot carry `secret`, when it cannot. The file holds one NAME=VALUE per
// line and no quoting: a line break would end the value and start another variable, a name
// holding "=" or white space is read as another name, a line beginning with "#" is a comment,
// and the client refuses a file that is not UTF-8.
std::optional<std::string> env_file_refusal(const Secret& secret) {
  const std::string_view name = secret.name;
  if (name.empty() || name.starts_with('#') ||
      name.find_first_of("= \t\n\r\v\f\0"sv) != std::string_view::npos || !util::is_utf8(name)) {
    return fmt::format("its name \"{}\" cannot be a variable of docker's env file", name);
  }
  if (secret.value.find_first_of("\n\r"sv) != std::string::npos) {
    return std::string(
        "its value holds a line break, and docker's env file carries one line per variable");
  }
  if (secret.value.find('\0') != std::string::npos) {
    return std::string("its value holds a NUL byte, which no environment variable can");
  }
  if (!util::is_utf8(secret.value)) {
    return std::string("its value is not UTF-8 text, which docker's env file must be");
  }
  return std::nullopt;
}

// Every secret, read whole and trimmed, and refused when docker's env file cannot carry it. A
// claim code that is not there (yet) is no error: the node runs without one.
std::expected<std::vector<Secret>, std::string> read_secrets(const core::Manifest& manifest) {
  std::vector<Secret> secrets;
  std::vector<std::string> failures;
  for (const auto& [name, file] : manifest.secrets_ref) {
    auto content = util::read_file(file, kMaxSecretBytes + 1);
    if (!content) {
      if (name == kClaimCodeName && content.error().is_not_found()) continue;
      failures.push_back(fmt::format("{} ({}): {}", name, file, content.error().system_message()));
      continue;
    }
    if (content->size() > kMaxSecretBytes) {
      failures.push_back(fmt::format("{} ({}): larger than {} bytes", name, file, kMaxSecretBytes));
      continue;
    }
    secrets.push_back({name, std::string(core::trim_white_space(*content))});
  }
  if (!failures.empty()) {
    return std::unexpected(fmt::format("cannot read secret files: {}", fmt::join(failures, "; ")));
  }
  for (const Secret& secret : secrets) {
    if (auto refusal = env_file_refusal(secret)) {
      return std::unexpected(fmt::format("cannot pass the secret {} ({}) to the container: {}",
                                         secret.name, manifest.secrets_ref.at(secret.name),
                                         *refusal));
    }
  }
  return secrets;
}

// The secrets of one "docker create", in docker's env file: neither on the client's command line,
// which any local user reads in /proc, nor in the client's environment, where a secret named
// DOCKER_HOST, DOCKER_CONFIG, HOME or LD_PRELOAD would change how the client itself runs. The file
// lives in a folder of the runtime directory that only the worker's user may enter, is created
// exclusively with mode 0600 and is removed when this is dropped, whatever the call's outcome.
// Used under the apply lock, which keeps other applies out of the folder.
class SecretEnvFile {
 public:
  static std::expected<SecretEnvFile, std::string> write(const fs::path& runtime_dir,
                                                         const std::vector<Secret>& secrets);

  SecretEnvFile(SecretEnvFile&& other) noexcept
      : dir_(std::move(other.dir_)),
        name_(std::exchange(other.name_, {})),
        path_(std::move(other.path_)) {}
  SecretEnvFile& operator=(SecretEnvFile&&) = delete;
  SecretEnvFile(const SecretEnvFile&) = delete;
  ~SecretEnvFile() {
    if (!name_.empty()) (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  }

  const fs::path& path() const { return path_; }

 private:
  SecretEnvFile(util::UniqueFd dir, std::string name, fs::path path)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)) {}

  util::UniqueFd dir_;
  std::string name_;
  fs::path path_;
};

// Files of an apply that was killed before it could remove its own: they hold secrets.
void remove_leftover_env_files(int dir_fd) {
  DIR* stream = util::duplicate_dir_stream(dir_fd);
  if (stream == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(kEnvFileSuffix)) names.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : names) (void)::unlinkat(dir_fd, name.c_str(), 0);
}

std::expected<SecretEnvFile, std::string> SecretEnvFile::write(const fs::path& runtime_dir,
                                                               const std::vector<Secret>& secrets) {
  const fs::path folder = runtime_dir / kEnvFileFolder;
  auto failed = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("cannot write the secrets' env file in {}: {}", folder.string(), why));
  };
  auto root = util::open_directory(runtime_dir);
  if (!root) return failed(root.error().system_message());
  // A link in the folder's place is refused, never followed.
  auto dir = util::create_directories_below(root->get(), fs::path(kEnvFileFolder), runtime_dir);
  if (!dir) return failed(dir.error().system_message());
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return failed(util::errno_message());
  if (st.st_uid != ::geteuid()) return failed("the folder belongs to another user");
  if (::fchmod(dir->get(), 0700) != 0) return failed(util::errno_message());
  remove_leftover_env_files(dir->get());

  std::string name = fmt::format("create-{}{}", ::getpid(), kEnvFileSuffix);
  util::UniqueFd file(::openat(dir->get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return failed(util::errno_message());
  fs::path path = folder / name;
  SecretEnvFile created(std::move(*dir), std::move(name), std::move(path));
  std::string text;
  for (const Secret& secret : secrets) text += fmt::format("{}={}\n", secret.name, secret.value);
  if (auto written = util::write_all(file.get(), text, created.path_.string()); !written) {
    return failed(written.error().system_message());
  }
  return created;
}

std::string gpus_argument(const core::Gpus& gpus) {
  if (const auto* text = std::get_if<std::string>(&gpus)) return *text == "none" ? "" : *text;
  const auto& indices = std::get<std::vector<std::uint32_t>>(gpus);
  if (indices.empty()) return "";
  return fmt::format("device={}", fmt::join(indices, ","));
}

// The line of the container's last words that says why the app gave up, when there is one.
std::optional<std::string> fatal_line(std::string_view logs) {
  std::optional<std::string> found;
  while (!logs.empty()) {
    const std::size_t end = logs.find('\n');
    const std::string_view line = logs.substr(0, end);
    if (line.find(kFatalMarker) != std::string_view::npos) found = std::string(util::trim(line));
    logs.remove_prefix(end == std::string_view::npos ? logs.size() : end + 1);
  }
  return found;
}

std::string name_not_back(std::string_view old_name, std::string_view why) {
  return fmt::format("\nthe previous container {} could not take its name back: {}", old_name, why);
}

// What one apply did, for the rollback.
struct Previous {
  bool exists = false;
  bool running = false;
};

struct Snapshot {
  Database db;
  fs::path path;  // ".pre-update"
};

class Apply {
 public:
  Apply(const DockerCli& docker, const core::Manifest& manifest, const fs::path& runtime_dir,
        SnapshotChoice choice, const ApplySteps& steps)
      : docker_(docker),
        manifest_(manifest),
        runtime_dir_(runtime_dir),
        choice_(choice),
        steps_(steps),
        name_(manifest.container_name),
        old_name_(name_ + "-old"),
        failed_name_(name_ + "-failed") {}

  std::expected<json::OJson, std::string> run();

 private:
  std::expected<void, std::string> check_inputs() const;
  // The database step: none, or the database with what to report about it.
  std::expected<void, std::string> plan_database(const ContainerState& serving);
  std::expected<void, std::string> take_snapshot(const Database& db);
  // Gives the previous container its name back and starts it when it ran; the reason when that
  // failed.
  std::optional<std::string> restore_previous() const;
  // `failure`, and when the previous container could not be brought back, why.
  std::string with_previous_back(std::string failure) const;
  // The failure of the new container after the previous one was moved aside.
  std::string roll_back(std::string failure) const;
  std::string recover_database(const Snapshot& snapshot) const;

  const DockerCli& docker_;
  const core::Manifest& manifest_;
  const fs::path& runtime_dir_;
  SnapshotChoice choice_;
  const ApplySteps& steps_;
  const std::string name_;
  const std::string old_name_;
  const std::string failed_name_;

  Previous previous_;
  bool database_step_ = false;
  std::optional<Database> embedded_;  // an embedded database that exists, under the data root
  std::optional<std::string> skipped_;
  std::optional<Snapshot> snapshot_;
  std::string probe_note_;
};

// The data root is created and bind-mounted read-write as written: it is judged by the node's
// path policy where it would be created, before it is, so that "/" or a folder of "/etc" is
// neither made nor handed to the app.
std::expected<void, std::string> check_data_root(const std::string& data_root) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("refusing dataRoot {}: {}", data_root, why));
  };
  auto text = model_import::check_host_path_text(data_root);
  if (!text) return refused(text.error().message());
  auto place = model_import::resolve_host_path(*text);
  if (!place) return refused(place.error());
  const model_import::PolicyDecision decision = model_import::browse_scope_policy(*place);
  if (decision.verdict != model_import::BrowseVerdict::kSelectable) return refused(decision.reason);
  return {};
}

// What can be judged from the manifest alone, before anything on the node is created or changed.
std::expected<void, std::string> check_manifest(const core::Manifest& manifest) {
  if (auto valid = core::validate_manifest(manifest); !valid) return valid;
  if (core::trim_white_space(manifest.image).empty()) {
    return std::unexpected("manifest has no app container image");
  }
  if (auto ok = check_docker_operand("container name", manifest.container_name); !ok) return ok;
  if (auto ok = check_docker_operand("image", manifest.image); !ok) return ok;
  return check_data_root(manifest.data_root);
}

std::expected<void, std::string> Apply::check_inputs() const {
  if (auto ok = check_manifest(manifest_); !ok) return ok;
  std::error_code ec;
  fs::create_directories(manifest_.data_root, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot create dataRoot {}: {}", manifest_.data_root, error_text(ec)));
  }
  // Judged again where it resolves now that it exists: a link put in its place meanwhile.
  if (auto ok = check_bind_mount_source(resolve_allowed_host_path(manifest_.data_root)); !ok) {
    return ok;
  }
  for (const core::CacheDisk& disk : manifest_.cache_disks) {
    if (!fs::exists(disk.host_path, ec)) {
      return std::unexpected(
          fmt::format("cache disk path does not exist: {} (is the disk mounted?)", disk.host_path));
    }
    if (auto ok = check_bind_mount_source(resolve_allowed_host_path(disk.host_path)); !ok) {
      return ok;
    }
  }
  return {};
}

std::expected<void, std::string> Apply::plan_database(const ContainerState& serving) {
  if (choice_ == SnapshotChoice::kAutomatic &&
      !(serving.exists && serving.image != manifest_.image)) {
    // No copy, but two containers must never run on one embedded database, not even for the
    // moments before the new one's probe: the previous one is stopped first when there is one.
    auto db = locate_database(manifest_);
    if (db && !db->external && db->present) embedded_ = *db;
    return {};
  }
  database_step_ = true;
  auto db = locate_database(manifest_);
  if (!db) return std::unexpected(std::move(db.error()));
  if (db->external) {
    skipped_ = "an external database is configured (DATABASE_URL): its backups are its operator's";
  } else if (!db->present) {
    skipped_ = fmt::format("no database yet in {}", db->dir.string());
  } else {
    embedded_ = *db;
    if (choice_ == SnapshotChoice::kNo) {
      skipped_ = "the release adds no migration to this database";
      log::info(kApplyTarget,
                "the release adds no database migration: no snapshot before this update (VER-22)",
                {{"database", db->dir.string()}});
      return {};
    }
    snapshot_ = Snapshot{*db, with_suffix(db->dir, ".pre-update")};
    return {};
  }
  log::info(kApplyTarget, "no database snapshot before this update (VER-22)",
            {{"reason", *skipped_}});
  return {};
}

std::expected<void, std::string> Apply::take_snapshot(const Database& db) {
  const fs::path snapshot = with_suffix(db.dir, ".pre-update");
  const fs::path partial = with_suffix(db.dir, ".partial");
  for (const fs::path& stale : {snapshot, partial}) {
    std::error_code ec;
    fs::remove_all(stale, ec);
    if (ec) {
      return std::unexpected(fmt::format("cannot remove {}: {}", stale.string(), error_text(ec)));
    }
  }
  // cp keeps what a database needs (owners, modes, times, links, sparse files) and clones on file
  // systems that can.
  util::ProgramRun copy;
  copy.program = "cp";
  copy.args = {"-a", "--reflink=auto", "--", db.dir.string(), partial.string()};
  copy.limit = steps_.copy_limit;
  copy.merge_error = true;
  auto copied = util::run_program(copy);
  std::optional<std::string> failure;
  if (!copied) {
    switch (copied.error().kind) {
      case util::ProgramFailure::Kind::kTimedOut:
        failure = fmt::format("copy of {} gave up after {}s", db.dir.string(),
                              std::chrono::ceil<std::chrono::seconds>(copy.limit).count());
        break;
      case util::ProgramFailure::Kind::kAborted:
        failure = fmt::format("copy of {} was stopped before its end: the worker is stopping",
                              db.dir.string());
        break;
      case util::ProgramFailure::Kind::kStart:
      case util::ProgramFailure::Kind::kWait:
        failure = fmt::format("cannot run cp: {}", copied.error().error.system_message());
        break;
    }
  } else if (!copied->success()) {
    std::string said(util::trim(util::utf8_lossy(copied->out)));
    failure = fmt::format("copy of {} failed: {}", db.dir.string(),
                          said.empty() ? copied->status.text() : said);
  } else {
    std::error_code ec;
    fs::rename(partial, snapshot, ec);
    if (ec) {
      failure = fmt::format("cannot name the snapshot {}: {}", snapshot.string(), error_text(ec));
    }
  }
  if (failure) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return std::unexpected(std::move(*failure));
  }
  log::info(kApplyTarget, "database snapshot taken before the update (VER-22)",
            {{"snapshot", snapshot.string()}});
  return {};
}

std::optional<std::string> Apply::restore_previous() const {
  if (!previous_.exists) return std::nullopt;
  auto renamed = docker_.run({"rename", old_name_, name_}, "docker rename failed");
  if (!renamed) return renamed.error();
  if (previous_.running) {
    auto started = docker_.run({"start", name_}, "docker start failed");
    if (!started) return started.error();
  }
  return std::nullopt;
}

std::string Apply::with_previous_back(std::string failure) const {
  if (auto lost = restore_previous()) failure += name_not_back(old_name_, *lost);
  return failure;
}

std::string Apply::recover_database(const Snapshot& snapshot) const {
  auto outcome = [](std::string_view name, std::string text) {
    return fmt::format("\ndatabase recovery (VER-22): {} — {}", name, text);
  };
  const fs::path& db = snapshot.db.dir;
  const fs::path aside = with_suffix(db, ".after-failed-update");
  if (!previous_.running) {
    return outcome("previous_container_stopped",
                   fmt::format("the previous container is back, stopped as it was; the snapshot "
                               "stays at {}",
                               snapshot.path.string()));
  }
  const ProbeOutcome on_migrated = steps_.probe(manifest_, name_);
  if (on_migrated.healthy) {
    return outcome("previous_image_on_migrated_database",
                   fmt::format("the previous image serves the migrated database ({}); the "
                               "snapshot stays at {}, unused",
                               db.string(), snapshot.path.string()));
  }
  // The snapshot is never moved in under a database that may still be open.
  if (auto stopped = docker_.stop(name_); !stopped || !stopped->ok) {
    return outcome(
        "rollback_failed",
        fmt::format("the previous image failed on the migrated database ({}) and could not be "
                    "stopped to restore the snapshot ({}); the snapshot stays at {}",
                    on_migrated.text, stopped ? stopped->reason() : stopped.error(),
                    snapshot.path.string()));
  }
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) {
    return outcome("rollback_failed",
                   fmt::format("cannot remove {}: {}", aside.string(), error_text(ec)));
  }
  fs::rename(db, aside, ec);
  if (ec) {
    return outcome("rollback_failed",
                   fmt::format("cannot set the migrated database aside: {}", error_text(ec)));
  }
  fs::rename(snapshot.path, db, ec);
  if (ec) {
    std::string text = fmt::format("cannot move the snapshot into place: {}", error_text(ec));
    std::error_code back;
    fs::rename(aside, db, back);
    if (back) text += fmt::format("; the migrated database stays at {}", aside.string());
    return outcome("rollback_failed", std::move(text));
  }
  (void)docker_.call({"start", name_});
  const ProbeOutcome on_snapshot = steps_.probe(manifest_, name_);
  if (on_snapshot.healthy) {
    return outcome(
        "snapshot_restored",
        fmt::format("the previous image failed on the migrated database ({}); the snapshot was "
                    "restored and it serves ({}) — writes since the snapshot are lost, the "
                    "migrated database is kept at {}",
                    on_migrated.text, on_snapshot.text, aside.string()));
  }
  return outcome("rollback_failed",
                 fmt::format("the previous image fails on the migrated database ({}) and on the "
                             "restored snapshot ({}); the migrated database is kept at {}",
                             on_migrated.text, on_snapshot.text, aside.string()));
}

std::string Apply::roll_back(std::string failure) const {
  log::warn(kApplyTarget, "update rollback (VER-22)",
            {{"container", name_}, {"previous", previous_.exists}});
  if (auto lost = restore_previous()) {
    // Without its name back the previous container cannot be probed or restarted here; say so and
    // leave the database as the failed release left it.
    return failure + name_not_back(old_name_, *lost);
  }
  if (!snapshot_) return failure;
  return failure + recover_database(*snapshot_);
}

std::expected<json::OJson, std::string> Apply::run() {
  if (auto ok = check_inputs(); !ok) return std::unexpected(std::move(ok.error()));
  // Read before anything changes: a missing secret must not cost the serving container.
  auto secrets = read_secrets(manifest_);
  if (!secrets) return std::unexpected(std::move(secrets.error()));

  if (!docker_.image_present(manifest_.image)) {
    if (auto pulled = docker_.pull(manifest_.image); !pulled)
      return std::unexpected(pulled.error());
  }
  ContainerState serving = docker_.inspect(name_);
  if (!serving.exists) {
    // An apply cut short after it moved the previous container aside (the worker stopped, and
    // with it the rollback's docker calls) left it under the "-old" name, which is removed below:
    // that apply's rollback is finished first. Whether it ran before that apply is not known; it
    // keeps the state it is in.
    if (const ContainerState aside = docker_.inspect(old_name_); aside.exists) {
      log::warn(kApplyTarget, "an interrupted apply left the previous container aside",
                {{"container", old_name_}, {"running", aside.running}});
      auto renamed = docker_.run({"rename", old_name_, name_}, "docker rename failed");
      if (!renamed) return std::unexpected(renamed.error());
      serving = aside;
    }
  }
  docker_.remove(old_name_);
  docker_.remove(failed_name_);
  if (auto planned = plan_database(serving); !planned) {
    return std::unexpected(std::move(planned.error()));
  }

  // Written before the previous container is moved, so that a failure here changes nothing.
  std::optional<SecretEnvFile> env_file;
  std::vector<std::string> secret_names;
  if (!secrets->empty()) {
    auto written = SecretEnvFile::write(runtime_dir_, *secrets);
    if (!written) return std::unexpected(std::move(written.error()));
    env_file.emplace(std::move(*written));
    for (const Secret& secret : *secrets) secret_names.push_back(secret.name);
  }

  if (serving.exists) {
    auto renamed = docker_.run({"rename", name_, old_name_}, "docker rename failed");
    if (!renamed) return std::unexpected(renamed.error());
    previous_ = {true, serving.running};
  }

  std::vector<std::string> args = app_create_arguments(manifest_, runtime_dir_, secret_names,
                                                       env_file ? env_file->path() : fs::path());
  auto created = docker_.run(std::move(args), "docker create failed");
  env_file.reset();
  if (!created) return std::unexpected(with_previous_back(created.error()));

  if (previous_.exists && previous_.running &&
      (embedded_ || manifest_.network_mode == "host" || !manifest_.ports.empty())) {
    // Whatever way a stop fails (an error of the engine, no end within its bound, the worker
    // stopping), the previous container may still run on the database about to be copied or the
    // ports the new one is about to take.
    auto stopped = docker_.stop(old_name_);
    if (!stopped || !stopped->ok) {
      std::string failure = stopped ? fmt::format("docker stop failed: {}", stopped->reason())
                                    : std::move(stopped.error());
      docker_.remove(name_);
      return std::unexpected(with_previous_back(std::move(failure)));
    }
  }

  if (snapshot_) {
    if (auto taken = take_snapshot(snapshot_->db); !taken) {
      log::warn(kApplyTarget, "database snapshot failed; update refused (VER-22)",
                {{"error", taken.error()}});
      docker_.remove(name_);
      return std::unexpected(with_previous_back(fmt::format(
          "update refused: the database could not be snapshotted before the new release "
          "(VER-22): {}; the previous container is back",
          taken.error())));
    }
  }

  std::optional<std::string> failure;
  if (auto started = docker_.call({"start", name_}); !started || !started->ok) {
    const std::string reason = started ? started->reason() : started.error();
    const std::string logs = docker_.logs_tail(name_);
    const std::optional<std::string> fatal = fatal_line(logs);
    failure = fmt::format("docker start failed: {}{}{}\n{}", reason, fatal ? "\n" : "",
                          fatal.value_or(""), logs);
  } else {
    const ProbeOutcome probe = steps_.probe(manifest_, name_);
    probe_note_ = probe.text;
    if (!probe.healthy) {
      const std::string logs = docker_.logs_tail(name_);
      const std::optional<std::string> fatal = fatal_line(logs);
      failure = fmt::format(
          "new container failed health check: {}{}{}{}\n--- last lines of the container ---\n{}",
          probe.text, fatal ? "\n" : "", fatal.value_or(""), "", logs);
    }
  }
  if (failure) {
    // A new container that may still run is not kept: the previous one is about to start on the
    // same database and ports.
    auto stopped = docker_.stop(name_);
    auto kept = stopped && stopped->ok
                    ? docker_.call({"rename", name_, failed_name_})
                    : std::expected<DockerCall, std::string>(std::unexpect, "not stopped");
    if (kept && kept->ok) {
      *failure += fmt::format(
          "\nthe failed container is kept, stopped, as {0} — full log: docker logs {0} (replaced "
          "by the next apply, removed by vlmr uninstall --purge)",
          failed_name_);
    } else {
      // The serving name must be free for the previous container.
      docker_.remove(name_);
    }
    return std::unexpected(roll_back(std::move(*failure)));
  }

  if (previous_.exists) docker_.remove(old_name_);
  auto proxy = steps_.proxy(manifest_);
  if (!proxy) {
    return std::unexpected(
        fmt::format("the app container is up, but the proxy was not applied: {}", proxy.error()));
  }

  json::OJson report = json::OJson::object();
  report["ok"] = true;
  report["note"] = probe_note_;
  report["container"] = docker_.inspect(name_).to_json();
  if (!database_step_) {
    report["database"] = nullptr;
  } else if (snapshot_) {
    report["database"] = {{"snapshot", snapshot_->path.string()}};
  } else {
    report["database"] = {{"snapshot", nullptr}, {"skipped", skipped_.value_or("")}};
  }
  report["proxy"] = std::move(*proxy);
  return report;
}

}  // namespace

std::vector<std::string> app_create_arguments(const core::Manifest& manifest,
                                              const fs::path& runtime_dir,
                                              const std::vector<std::string>& secret_names,
                                              const fs::path& env_file) {
  std::vector<std::string> args = {"create", "--name", manifest.container_name};
  if (manifest.restart_policy != "no") {
    args.insert(args.end(), {"--restart", manifest.restart_policy});
  }
  args.insert(args.end(), {"--network", manifest.network_mode});
  if (std::string gpus = gpus_argument(manifest.gpus); !gpus.empty()) {
    args.insert(args.end(), {"--gpus", std::move(gpus)});
  }
  args.insert(args.end(), {"-v", "/var/run/docker.sock:/var/run/docker.sock"});
  args.insert(args.end(), {"-v", fmt::format("{0}:{0}", runtime_dir.string())});
  args.insert(args.end(), {"-v", fmt::format("{0}:{0}", manifest.data_root)});
  for (const core::CacheDisk& disk : manifest.cache_disks) {
    const bool mapped =
        disk.container_path && !core::trim_white_space(*disk.container_path).empty();
    std::string bind =
        fmt::format("{}:{}", disk.host_path, mapped ? *disk.container_path : disk.host_path);
    if (disk.read_only) bind += ":ro";
    args.insert(args.end(), {"-v", std::move(bind)});
  }
  for (const auto& [name, value] : manifest.env) {
    // docker lays "-e" over the env file; a secret of the same name has the last word.
    if (std::ranges::find(secret_names, name) != secret_names.end()) continue;
    args.insert(args.end(), {"-e", fmt::format("{}={}", name, value)});
  }
  if (!env_file.empty()) args.insert(args.end(), {"--env-file", env_file.string()});
  if (manifest.network_mode != "host") {
    for (const auto& [container_port, host_port] : manifest.ports) {
      args.insert(args.end(), {"-p", fmt::format("{}:{}", host_port, container_port)});
    }
  }
  args.push_back(manifest.image);
  return args;
}

ApplySteps default_apply_steps(const DockerCli& docker, const AppContainerOptions& options,
                               const ProxyDrains& drains) {
  ApplySteps steps;
  steps.probe = [&docker, times = options.probe](const core::Manifest& manifest,
                                                 std::string_view container) {
    return probe_app_container_health(docker, manifest, container, times);
  };
  steps.proxy = [&docker, times = options.proxy, drains](const core::Manifest& manifest) {
    return apply_proxy_container(docker, manifest, times, drains);
  };
  steps.copy_limit = options.snapshot_copy_limit;
  return steps;
}

AppApplyLock::AppApplyLock(AppApplyLock&& other) noexcept
    : fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}

AppApplyLock::~AppApplyLock() {
  if (!held_) return;
  fd_.reset();
  apply_mutex().unlock();
}

std::expected<AppApplyLock, std::string> lock_app_apply(const fs::path& runtime_dir) {
  const fs::path path = runtime_dir / kApplyLockName;
  auto failed = [&](std::string reason) {
    return std::unexpected(
        fmt::format("cannot lock the app container apply at {}: {}", path.string(), reason));
  };
  std::error_code ec;
  fs::create_directories(runtime_dir, ec);
  if (ec) return failed(error_text(ec));
  // Polled rather than blocked on, so that the worker's stop ends the wait: the apply holding
  // the lock may be minutes into a pull.
  while (!apply_mutex().try_lock_for(kLockPoll)) {
    if (docker_work_stopped()) return failed("the worker is stopping");
  }
  // O_NOFOLLOW: the worker runs as root; a planted link must not make it create files elsewhere.
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    const int err = errno;
    apply_mutex().unlock();
    return failed(std::strerror(err));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      apply_mutex().unlock();
      return failed(std::strerror(err));
    }
    if (docker_work_stopped()) {
      apply_mutex().unlock();
      return failed("the worker is stopping");
    }
    std::this_thread::sleep_for(kLockPoll);
  }
  return AppApplyLock(std::move(fd));
}

std::expected<json::OJson, std::string> apply_app_container(const DockerCli& docker,
                                                            const core::Manifest& manifest,
                                                            const fs::path& runtime_dir,
                                                            SnapshotChoice choice,
                                                            const ApplySteps& steps) {
  return Apply(docker, manifest, runtime_dir, choice, steps).run();
}

namespace {

// An apply under the apply lock, after checks that touch nothing when they fail (not even the
// runtime directory); an update pulls its image first, while holding the lock.
std::expected<json::OJson, std::string> run_locked(const core::Manifest& manifest,
                                                   const fs::path& runtime_dir,
                                                   SnapshotChoice choice, bool pull_first,
                                                   const AppContainerOptions& options,
                                                   const ProxyDrains& drains) {
  if (auto ok = check_manifest(manifest); !ok) return std::unexpected(std::move(ok.error()));
  auto lock = lock_app_apply(runtime_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const DockerCli docker(options.docker);
  if (pull_first) {
    if (auto pulled = docker.pull(manifest.image); !pulled) return std::unexpected(pulled.error());
  }
  return apply_app_container(docker, manifest, runtime_dir, choice,
                             default_apply_steps(docker, options, drains));
}

}  // namespace

std::expected<json::OJson, std::string> run_app_container_apply(const core::Manifest& manifest,
                                                                const fs::path& /*manifest_path*/,
                                                                const fs::path& runtime_dir,
                                                                const AppContainerOptions& options,
                                                                const ProxyDrains& drains) {
  return run_locked(manifest, runtime_dir, SnapshotChoice::kAutomatic, false, options, drains);
}

std::expected<json::OJson, std::string> run_app_container_update(const core::Manifest& manifest,
                                                                 const fs::path& runtime_dir,
                                                                 SnapshotChoice choice,
                                                                 const AppContainerOptions& options,
                                                                 const ProxyDrains& drains) {
  return run_locked(manifest, runtime_dir, choice, true, options, drains);
}

}  // namespace velmora::docker
