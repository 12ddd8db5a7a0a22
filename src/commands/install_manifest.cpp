/*
 * Installs a rendered manifest as the node's own, either merged with the one in place or, with
 * --reset, in its stead. The coroutine at the end moves the whole job to util::spawn_blocking;
 * there the options are parsed, the rendered file is loaded and validated, and the manifest lock
 * is taken before the target is read. The reset path archives the old file, writes the new one and
 * lists what was lost, while the merge path validates the combined result before writing. Both
 * return an Installed, whose notes go to standard error and whose summary goes to standard output
 * as JSON.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/commands.hpp"
#include "modules/manifest.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::core {
namespace {

using json::OJson;

// Filled by parse_options. own_env reaches merge_manifest alone, so it has no effect together with
// reset.
struct InstallOptions {
  std::optional<std::string> from;
  bool reset = false;
  std::vector<std::string> own_env;
};

// Empty pieces are dropped and names are not trimmed: "A,,B" gives A and B. For "A," the second
// round starts at 2, equal to the size, finds no comma, adds nothing and moves start to 3, which
// ends the loop. An empty list gives no names.
std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) names.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// A repeated option replaces its earlier value. The argument after --from or --own-env is taken as
// the value whatever it looks like, so "--from --reset" names a file called "--reset" and requests
// no reset. A trailing --from clears the source, which install_manifest then reports as missing.
std::expected<InstallOptions, WorkerError> parse_options(std::span<const std::string> args) {
  InstallOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "--from") {
      options.from = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (arg == "--reset") {
      options.reset = true;
    } else if (arg == "--own-env") {
      options.own_env = has_next ? split_names(args[++i]) : std::vector<std::string>{};
    } else {
      return std::unexpected(WorkerError::config(
          fmt::format("unknown install-manifest option '{}' (expected: --from <file> [--own-env "
                      "K1,K2] [--reset])",
                      arg)));
    }
  }
  return options;
}

std::uint64_t unix_seconds() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// For manifest.json at second 1700000000 the name is "manifest.json.before-reset.1700000000". It
// stays in the target's directory, since neither a hard link nor a rename can cross file systems.
// Two resets within one second get the same name, and archive_previous then refuses the second.
std::filesystem::path archive_path_for(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !util::is_utf8(name)) name = "manifest.json";
  return target.parent_path() / fmt::format("{}.before-reset.{}", name, unix_seconds());
}

struct Installed {
  OJson summary;
  std::string notes;  // standard-error lines
};

// Makes `archive` a second name of the previous manifest without taking it away from `target`,
// so that a crash before the fresh manifest is in place still leaves the node a complete
// manifest. A file system without hard links gets the plain move instead. Never replaces an
// existing archive.
std::expected<void, WorkerError> archive_previous(const std::filesystem::path& target,
                                                  const std::filesystem::path& archive) {
  int rc = ::link(target.c_str(), archive.c_str());
  if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP)) {
    // RENAME_NOREPLACE gives the move the same EEXIST failure that link has for an existing
    // archive. If this call fails too, its errno replaces the one from link, and the checks below
    // report that.
    rc = ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE);
  }
  if (rc == 0) return {};
  if (errno == EEXIST) {
    return std::unexpected(
        WorkerError::config(fmt::format("archive already exists: {}", archive.string())));
  }
  // errno is captured before the paths are formatted, because those calls may change it.
  const auto error = util::IoError::from_errno("");
  return std::unexpected(WorkerError::config(fmt::format(
      "cannot archive {} as {}: {}", target.string(), archive.string(), error.system_message())));
}

// Two names are the same file when device and inode both match. lstat looks at a symbolic link
// itself, not at what it points to, and a name that cannot be examined counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// After a failed write the target holds either the previous file still (the archive is a second
// name of it, and renaming one link over another would do nothing) or, when only the final
// directory sync failed, the fresh one.
void restore_archive(const std::filesystem::path& target, const std::filesystem::path& archive) {
  if (same_file(archive, target)) {
    ::unlink(archive.c_str());
  } else {
    ::rename(archive.c_str(), target.c_str());
  }
}

// What the loader itself accepts of a manifest; a larger file is not one to keep a copy of.
constexpr std::size_t kMaxPreviousManifestBytes = 16 << 20;

// The order is read, archive, compare, write, so a failure in the first two steps leaves the
// target as it was. The old content is checked for UTF-8 here but is not passed through
// load_manifest, which merge_manifest insists on. The caller holds the manifest lock.
std::expected<Installed, WorkerError> reset_manifest(const std::filesystem::path& target,
                                                     const Manifest& rendered) {
  std::optional<std::string> previous_text;
  if (auto text = util::read_file(target, kMaxPreviousManifestBytes)) {
    if (!util::is_utf8(*text)) {
      return std::unexpected(WorkerError::config(
          fmt::format("cannot read {}: stream did not contain valid UTF-8", target.string())));
    }
    previous_text = std::move(*text);
  } else if (!text.error().is_not_found()) {
    return std::unexpected(WorkerError::config(
        fmt::format("cannot read {}: {}", target.string(), text.error().system_message())));
  }

  // Stays empty when there was no previous manifest. Later steps use that to decide whether there
  // is something to restore, to compare or to name in the summary.
  std::optional<std::filesystem::path> archive;
  if (previous_text) {
    archive = archive_path_for(target);
    if (auto archived = archive_previous(target, *archive); !archived) {
      return std::unexpected(std::move(archived.error()));
    }
  }

  std::vector<std::string> lost;
  // Works on the text read earlier, so it does not matter whether archiving linked the old file or
  // moved it away.
  if (archive) lost = lost_on_reset(*previous_text, rendered);

  if (auto written = write_manifest(rendered, target); !written) {
    if (archive) restore_archive(target, *archive);
    return std::unexpected(WorkerError::config(fmt::format(
        "cannot persist manifest at {}: {}", target.string(), written.error().to_string())));
  }

  Installed out;
  out.summary = OJson::object();
  out.summary["ok"] = true;
  out.summary["reset"] = true;
  // JSON null tells the reader of the summary that no previous manifest existed.
  out.summary["archive"] = archive ? OJson(archive->string()) : OJson(nullptr);
  out.summary["lost"] = lost;
  out.summary["manifest"] = manifest_to_json(rendered);

  out.notes = archive
                  ? fmt::format("[worker] previous manifest archived at {}\n", archive->string())
                  : "[worker] no previous manifest; the fresh one is written\n";
  if (lost.empty()) {
    out.notes += "[worker] nothing from the previous manifest is lost\n";
  } else {
    out.notes += fmt::format(
        "[worker] NOT carried over (recover them from the archive, then set them again from the "
        "UI): {}\n",
        fmt::join(lost, ", "));
  }
  return out;
}

// A missing target is a first installation and takes the rendered manifest unchanged. Any other
// load error stops here, so that a manifest that could not be understood is not overwritten. The
// notes stay empty on this path.
std::expected<Installed, WorkerError> merge_manifest(const std::filesystem::path& target,
                                                     const Manifest& rendered,
                                                     std::span<const std::string> own_env) {
  Manifest merged;
  bool found = false;
  if (auto previous = load_manifest(target)) {
    merged = merge_installed_manifest(*previous, rendered, own_env);
    found = true;
  } else if (previous.error().is_not_found()) {
    merged = rendered;
  } else {
    return std::unexpected(WorkerError::config(
        fmt::format("existing manifest is unreadable at {} ({}); fix or remove it before "
                    "reinstalling",
                    target.string(), previous.error().message)));
  }
  // The caller validated the rendered manifest alone; the combination with the installed one is
  // new and has to pass as well before it reaches the disk.
  if (auto valid = validate_manifest(merged); !valid) {
    return std::unexpected(WorkerError::config(valid.error()));
  }
  if (auto written = write_manifest(merged, target); !written) {
    return std::unexpected(WorkerError::config(fmt::format(
        "cannot persist manifest at {}: {}", target.string(), written.error().to_string())));
  }
  Installed out;
  out.summary = OJson::object();
  out.summary["ok"] = true;
  // False on a first installation, when there was nothing to merge with.
  out.summary["merged"] = found;
  out.summary["manifest"] = manifest_to_json(merged);
  return out;
}

CommandOutcome install_manifest(std::span<const std::string> args) {
  auto options = parse_options(args);
  if (!options) return std::unexpected(std::move(options.error()));
  if (!options->from) {
    return std::unexpected(
        WorkerError::config("install-manifest needs --from <rendered manifest>"));
  }
  const std::filesystem::path target = manifest_path();

  // The source is loaded and validated before the lock is taken, so a bad file is refused without
  // touching the target or making others wait.
  auto rendered = load_manifest(*options->from);
  if (!rendered) {
    return std::unexpected(WorkerError::config(fmt::format(
        "cannot read the rendered manifest {}: {}", *options->from, rendered.error().message)));
  }
  if (auto valid = validate_manifest(*rendered); !valid) {
    return std::unexpected(WorkerError::config(valid.error()));
  }

  // The lock object lives until this function returns, which puts the read of the old manifest and
  // the write of the new one under one lock. Taken any later, a change by another lock holder
  // between the two could be lost.
  auto lock = lock_manifest_file(target);
  if (!lock) {
    return std::unexpected(WorkerError::config(fmt::format(
        "cannot lock the manifest at {}: {}", target.string(), lock.error().to_string())));
  }
  auto installed = options->reset ? reset_manifest(target, *rendered)
                                  : merge_manifest(target, *rendered, options->own_env);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Notes and summary use separate streams so that standard output carries just the JSON line and
  // can be parsed directly.
  write_out(stderr, installed->notes);
  write_out(stdout, json::dump_compact(installed->summary) + "\n");
  return {};
}

}  // namespace

util::Task<CommandOutcome> install_manifest_command(std::span<const std::string> args) {
  // The job owns a copy of the arguments, and it and its awaitable are named locals: GCC 12
  // destroys a capturing temporary inside a co_await expression twice.
  auto job = [owned = std::vector<std::string>(args.begin(), args.end())]() -> CommandOutcome {
    // An exception thrown during the installation, for example by an allocation or a path
    // conversion, becomes an ordinary config error and is reported like the others.
    try {
      return install_manifest(owned);
    } catch (const std::exception& e) {
      return std::unexpected(
          WorkerError::config(fmt::format("install-manifest failed: {}", e.what())));
    }
  };
  auto installing = util::spawn_blocking(std::move(job));
  CommandOutcome outcome = co_await std::move(installing);
  co_return outcome;
}

}  // namespace velmora::core
