/*
 * Turns a harness found on this host, or else downloaded, into a verified private copy ready to
 * run. prepare_harness leads: it refuses without a key, reads the local source on the blocking
 * pool, downloads only when there is no local one, then runs verify and stage in one blocking step
 * over the same bytes in memory. Once read, the source file can change without affecting the run,
 * and nothing reaches a stage directory before its signature has passed. Errors travel up as
 * finished texts.
 */
#include "modules/bench/harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "lib.hpp"
#include "modules/bench/file_names.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

// The trailing dash matters: it keeps the plain name and staged copies
// ("gpu-velmora-bench.verified.…") from counting as versioned harnesses.
constexpr std::string_view kVersionedPrefix = "gpu-velmora-bench-";
constexpr std::string_view kSignatureSuffix = ".minisig";

// The executable and its signature are kept together in memory, so verification and staging work
// on one fixed pair.
struct HarnessSource {
  std::string bytes;
  std::string signature;
};

std::expected<std::string, std::string> read_harness(const std::filesystem::path& path) {
  std::expected<std::string, util::IoError> bytes =
      util::read_file(path, core::kReleaseExecutableCap);
  if (!bytes) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", path.string(), bytes.error().system_message()));
  }
  return std::move(*bytes);
}

// The harness of this host, when there is one: VLMR_BENCH_BIN, else the plain name in the
// harness directory, else the greatest versioned name there (build ids begin with a time stamp).
std::optional<std::filesystem::path> local_harness_path(const HarnessInputs& inputs) {
  const std::filesystem::path dir =
      core::env_string("VLMR_BENCH_DIR").value_or(inputs.default_harness_dir.string());
  const std::filesystem::path plain = dir / kHarnessName;
  // Only a regular file counts, so a directory of that name does not hide the versioned harnesses
  // beside it.
  if (std::expected<struct stat, int> st = util::stat_path(plain); st && S_ISREG(st->st_mode)) {
    return plain;
  }
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  // A directory that cannot be opened counts as having no harness, which sends prepare_harness to
  // the download.
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> candidates;
  // A failed increment turns the iterator into the end iterator, so the loop usually stops before
  // its own check sees the error; the test of ec after the loop catches that case and discards the
  // partial list.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (util::is_utf8(name) && name.starts_with(kVersionedPrefix) &&
        !name.ends_with(kSignatureSuffix)) {
      candidates.push_back(it->path());
    }
  }
  if (ec || candidates.empty()) return std::nullopt;
  // All candidates share one directory, so comparing whole paths compares their names as text:
  // "…-20250102" wins over "…-20250101".
  return *std::max_element(candidates.begin(), candidates.end());
}

// Local harness bytes and signature; none when this host has no harness of its own.
std::optional<std::expected<HarnessSource, std::string>> read_local_source(
    const HarnessInputs& inputs) {
  // Three results are possible. No value means no local harness and leads to a download; an error
  // is final, with no download tried; a value holds both parts.
  std::optional<std::filesystem::path> path;
  // An explicit path skips the search and is not checked for existence here, so a wrong one ends
  // in a read error instead of quietly running another harness.
  if (std::optional<std::string> explicit_path = core::env_string("VLMR_BENCH_BIN")) {
    path = std::filesystem::path(*explicit_path);
  } else {
    path = local_harness_path(inputs);
    if (!path) return std::nullopt;
  }
  std::expected<std::string, std::string> bytes = read_harness(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::expected<std::string, std::string> signature = bench_signature_path(*path);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return HarnessSource{std::move(*bytes), std::move(*signature)};
}

// Takes its inputs by value because the coroutine still uses them after it has been suspended; a
// reference could outlive the caller's object. The signature is fetched only after the executable
// has arrived.
util::Task<std::expected<HarnessSource, std::string>> download_source(HarnessInputs inputs) {
  if (!inputs.release_base) {
    co_return std::unexpected(
        std::string("no controller release endpoint to fetch gpu-velmora-bench from"));
  }
  const std::string url = fmt::format("{}/{}", *inputs.release_base, kHarnessName);
  auto fetching = core::download_release_file(url, core::kReleaseExecutableCap, inputs.download);
  std::expected<std::string, std::string> bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto fetching_signature = core::download_release_file(
      fmt::format("{}{}", url, kSignatureSuffix), core::kReleaseSignatureCap, inputs.download);
  std::expected<std::string, std::string> signature = co_await std::move(fetching_signature);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  // The signature came over the network as raw bytes, so it is checked to be text before it is
  // passed on as such.
  if (std::optional<std::string> bad = util::utf8_error(*signature)) {
    co_return std::unexpected(fmt::format("signature not UTF-8: {}", *bad));
  }
  co_return HarnessSource{std::move(*bytes), std::move(*signature)};
}

// Returns the signed build id. The key is dereferenced unchecked, so callers must have made sure
// there is one, as prepare_harness does first.
std::expected<std::string, std::string> verify(const HarnessInputs& inputs,
                                               const HarnessSource& source) {
  std::expected<core::SignedRelease, std::string> signed_by = core::verify_bench_signature(
      *inputs.public_key, source.bytes, source.signature, kHarnessName, inputs.floor_build_id);
  if (signed_by) return std::move(signed_by->build_id);
  // Told apart because the operator's remedy differs: an older harness is genuine, only stale.
  std::expected<core::SignedRelease, std::string> without_floor = core::verify_bench_signature(
      *inputs.public_key, source.bytes, source.signature, kHarnessName, "");
  // The second check only chooses the error text. Both ways out from here are errors, so a harness
  // that passes without the floor is still refused.
  if (without_floor) {
    return std::unexpected(fmt::format(
        "downgrade refused: the controller serves gpu-velmora-bench build {}, older than this "
        "worker (build {}) — the controller runs an older release than its workers (rolled "
        "back?). A worker never runs an older bench: reinstall this worker from the controller's "
        "release, or move the controller back up to the worker's release",
        without_floor->build_id, inputs.floor_build_id));
  }
  // Reports the error of the first check, the one made with the floor.
  return std::unexpected(fmt::format("bench signature verification failed: {}", signed_by.error()));
}

// Decides whether stage goes on to another directory or gives up. Only a failed chmod is final;
// failures to open, write, flush or reopen may be particular to one directory.
enum class StageFailure { kNextDirectory, kFinal };

struct StageError {
  StageFailure failure;
  std::string text;
};

// Writes the verified bytes to a file of our own in `dir`: created new (never through a link,
// never an existing file), flushed, 0700, and reopened read-only before the writable descriptor
// is closed, so the descriptor handed on is the file these bytes went into whatever is put at
// its name later. A failed file is removed.
std::expected<util::UniqueFd, StageError> stage_in(const std::filesystem::path& dir,
                                                   const std::filesystem::path& path,
                                                   std::string_view bytes) {
  auto in_dir = [&](int err) {
    return StageError{
        StageFailure::kNextDirectory,
        fmt::format("cannot stage bench binary in {}: {}", dir.string(), util::errno_message(err))};
  };
  util::UniqueFd writable(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!writable) return std::unexpected(in_dir(errno));
  // Used only once the exclusive open has succeeded, so the unlink aims at a file created here and
  // not at one that was already there. The error is built before the call, so unlink cannot
  // overwrite the errno it reports.
  auto fail = [&](StageError error) {
    (void)::unlink(path.c_str());
    return std::unexpected(std::move(error));
  };
  if (std::expected<void, util::IoError> written = util::write_all(writable.get(), bytes, "");
      !written) {
    return fail(in_dir(written.error().code.value()));
  }
  if (::fsync(writable.get()) != 0) return fail(in_dir(errno));
  // The mode given to open is reduced by the process umask: with umask 0177 the file would start
  // as 0600 and could not be executed. fchmod sets the full 0700.
  if (::fchmod(writable.get(), 0700) != 0) {
    return fail(StageError{StageFailure::kFinal,
                           fmt::format("cannot chmod bench binary: {}", util::errno_message())});
  }
  // Linux refuses to execute a file that is open for writing (ETXTBSY), so the caller gets a
  // read-only descriptor and the writable one closes when this function returns.
  util::UniqueFd readable(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!readable) return fail(in_dir(errno));
  struct stat written_stat{};
  struct stat read_stat{};
  if (::fstat(writable.get(), &written_stat) != 0 || ::fstat(readable.get(), &read_stat) != 0) {
    return fail(in_dir(errno));
  }
  // Device and inode together identify a file. If the name was switched between the two opens they
  // differ, and the attempt fails as EBUSY.
  if (written_stat.st_dev != read_stat.st_dev || written_stat.st_ino != read_stat.st_ino) {
    return fail(in_dir(EBUSY));
  }
  return readable;
}

// Tries the directories in order and returns the first success. If all fail, the caller sees the
// last directory's error, since each failure replaces the pending text.
std::expected<StagedHarness, std::string> stage(const HarnessInputs& inputs,
                                                const std::string& bytes) {
  const std::vector<std::filesystem::path> dirs = harness_stage_dirs(inputs);
  // Sessions staging at the same moment must never share (and so run or delete) one copy.
  const std::string name = fmt::format("{}{}", kStagedHarnessPrefix, unique_file_suffix());
  std::string pending = "no stage dir candidate";
  for (const std::filesystem::path& dir : dirs) {
    if (std::expected<void, util::IoError> made = util::create_directories(dir); !made) {
      pending = fmt::format("cannot create {}: {}", dir.string(), made.error().system_message());
      continue;
    }
    const std::filesystem::path path = dir / name;
    std::expected<util::UniqueFd, StageError> staged = stage_in(dir, path, bytes);
    // The build id stays empty here; prepare_harness fills it in from the verified signature.
    if (staged) return StagedHarness{path, std::move(*staged), {}};
    if (staged.error().failure == StageFailure::kFinal) return std::unexpected(staged.error().text);
    pending = std::move(staged.error().text);
  }
  return std::unexpected(std::move(pending));
}

}  // namespace

// Leaves the first stage directory, the default harness directory and the download options at
// their defaults.
HarnessInputs harness_inputs(const std::filesystem::path& state_dir) {
  HarnessInputs inputs;
  inputs.public_key = core::update_public_key();
  inputs.floor_build_id = std::string(core::build_id());
  inputs.release_base = core::release_endpoint_url();
  inputs.state_dir = state_dir;
  return inputs;
}

// The override replaces the whole list, so when its directory cannot be used there is no fallback
// to the other two.
std::vector<std::filesystem::path> harness_stage_dirs(const HarnessInputs& inputs) {
  if (std::optional<std::string> exec_dir = core::env_string("VLMR_BENCH_EXEC_DIR")) {
    return {std::filesystem::path(*exec_dir)};
  }
  return {inputs.first_stage_dir, inputs.state_dir};
}

// Despite the name, this returns the signature's text and not a path. An unreadable signature is
// an error in both branches, so a harness never goes on unsigned.
std::expected<std::string, std::string> bench_signature_path(const std::filesystem::path& harness) {
  if (std::optional<std::string> explicit_path = core::env_string("VLMR_BENCH_SIG")) {
    std::expected<std::string, util::IoError> text =
        util::read_file(*explicit_path, core::kReleaseSignatureCap);
    if (!text) {
      return std::unexpected(fmt::format("cannot read signature {}: {}", *explicit_path,
                                         text.error().system_message()));
    }
    return std::move(*text);
  }
  // The suffix is appended to the full name: "/opt/gpu-velmora-bench" is paired with
  // "/opt/gpu-velmora-bench.minisig".
  const std::string path = harness.string() + std::string(kSignatureSuffix);
  std::expected<std::string, util::IoError> text =
      util::read_file(path, core::kReleaseSignatureCap);
  if (!text) {
    return std::unexpected(fmt::format("bench signature {} missing (fail-closed): {}", path,
                                       text.error().system_message()));
  }
  return std::move(*text);
}

util::Task<std::expected<StagedHarness, std::string>> prepare_harness(HarnessInputs inputs) {
  // Tested before anything is read or downloaded; verify relies on it.
  if (!inputs.public_key) {
    co_return std::unexpected(
        std::string("bench execution refused: no signing key embedded (fail-closed)"));
  }
  // The lambda holds its own copy of the inputs, because it runs on another thread.
  auto reading = util::spawn_blocking([inputs] { return read_local_source(inputs); });
  std::optional<std::expected<HarnessSource, std::string>> local = co_await std::move(reading);
  // A placeholder, as the type needs some value; both branches below replace it.
  std::expected<HarnessSource, std::string> source = std::unexpected(std::string());
  if (local) {
    source = std::move(*local);
  } else {
    auto fetching = download_source(inputs);
    source = co_await std::move(fetching);
  }
  if (!source) co_return std::unexpected(std::move(source.error()));

  // Hashing half a gigabyte and writing it out both belong off the I/O threads.
  auto checking = util::spawn_blocking(
      [inputs, source = std::move(*source)]() -> std::expected<StagedHarness, std::string> {
        // Verify must come before stage, and both must use these bytes. Reading the source again
        // in between would let an unchecked file be staged.
        std::expected<std::string, std::string> build_id = verify(inputs, source);
        if (!build_id) return std::unexpected(std::move(build_id.error()));
        std::expected<StagedHarness, std::string> staged = stage(inputs, source.bytes);
        if (staged) staged->build_id = std::move(*build_id);
        return staged;
      });
  std::expected<StagedHarness, std::string> staged = co_await std::move(checking);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return std::move(*staged);
}

}  // namespace velmora::bench
