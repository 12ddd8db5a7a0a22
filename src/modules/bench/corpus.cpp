/*
 * Finds or fetches the prompt corpus of a run and names the directory that holds it. The pinned
 * digest decides: a local file counts only if its hash matches, and a download is hashed before
 * any of it reaches disk. Hashing and file writes go to the blocking pool, while the download is
 * awaited in the coroutine itself. Candidate directories are tried in the same order for reading
 * and for writing, and failures come back as text.
 */
#include "modules/bench/corpus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "modules/bench/file_names.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

// Upper-case hex fails here, so the caller lowers the digest first; later comparisons with
// computed hashes are plain string compares.
bool is_sha256_hex(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A copy that is already here: the first directory whose file has the digest. Other files under
// the name are left as they are.
std::optional<std::filesystem::path> cached_copy(const std::vector<std::filesystem::path>& dirs,
                                                 const std::string& name,
                                                 const std::string& digest) {
  for (const std::filesystem::path& dir : dirs) {
    // A missing or unreadable file gives an error and is passed over like one with another digest,
    // so the search goes on to the next directory.
    std::expected<std::string, util::IoError> got = util::sha256_file(dir / name);
    if (got && *got == digest) return dir;
  }
  return std::nullopt;
}

// Puts the downloaded corpus into the first directory that takes it, by rename, so a reader sees
// the old file or the whole new one.
std::expected<std::filesystem::path, std::string> store(
    const std::vector<std::filesystem::path>& dirs, const std::string& name,
    const std::string& bytes) {
  // Process id, time and a counter keep simultaneous downloads of one corpus apart.
  const std::string suffix = unique_file_suffix();
  // Holds the latest failure: each directory that fails overwrites it, so the caller sees the last
  // one's reason, and this first text only when the list is empty.
  std::string pending = "no corpus dir candidate";
  for (const std::filesystem::path& dir : dirs) {
    if (std::expected<void, util::IoError> made = util::create_directories(dir); !made) {
      pending = fmt::format("cannot create {}: {}", dir.string(), made.error().system_message());
      continue;
    }
    const std::filesystem::path temporary = dir / fmt::format("{}.tmp-{}", name, suffix);
    // O_EXCL fails on an existing name, so the bytes go only into a file created here. It lies in
    // the target directory because rename cannot cross filesystems.
    util::UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::expected<void, util::IoError> written =
        file ? util::write_all(file.get(), bytes, "")
             : std::unexpected(util::IoError::from_errno(""));
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    if (written && ::fsync(file.get()) != 0)
      written = std::unexpected(util::IoError::from_errno(""));
    file.reset();
    if (!written) {
      (void)::unlink(temporary.c_str());
      pending =
          fmt::format("cannot write {}: {}", temporary.string(), written.error().system_message());
      continue;
    }
    if (::rename(temporary.c_str(), (dir / name).c_str()) != 0) {
      // Saved first, since the unlink may overwrite errno.
      const int err = errno;
      (void)::unlink(temporary.c_str());
      pending =
          fmt::format("cannot move corpus into {}: {}", dir.string(), util::errno_message(err));
      continue;
    }
    // The new name should survive a crash; the corpus is in place either way.
    (void)util::sync_directory(dir);
    return dir;
  }
  return std::unexpected(std::move(pending));
}

}  // namespace

// The profile becomes part of a path and a URL, so slashes and dots must not pass: "chat_v2" is
// accepted, "../x" is not. The empty test is needed because all_of is true on an empty range.
bool is_corpus_profile(std::string_view profile) {
  return !profile.empty() && std::all_of(profile.begin(), profile.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

CorpusInputs corpus_inputs(const std::filesystem::path& state_dir) {
  CorpusInputs inputs;
  inputs.release_base = core::release_endpoint_url();
  if (std::optional<std::string> dir = core::env_string("VLMR_BENCH_CORPUS_DIR")) {
    inputs.dirs = {std::filesystem::path(*dir)};
  } else {
    // Order matters: a node that cannot write to the first directory stores into the second, and a
    // later run finds the copy there.
    inputs.dirs = {"/var/lib/gpu-velmora/prompt-corpus", state_dir / "prompt-corpus"};
  }
  return inputs;
}

util::Task<std::expected<std::filesystem::path, std::string>> prepare_corpus(std::string profile,
                                                                             CorpusSpec spec,
                                                                             CorpusInputs inputs) {
  // Lowered once for all the comparisons that follow, while the error below quotes the digest as
  // it was sent.
  const std::string digest = util::to_lower_ascii(spec.sha256);
  if (!is_sha256_hex(digest)) {
    co_return std::unexpected(
        fmt::format("controller sent a malformed corpus sha256 ({})", spec.sha256));
  }
  if (!is_corpus_profile(profile)) {
    co_return std::unexpected(fmt::format("invalid corpus profile name ({})", profile));
  }
  const std::string name = profile + ".jsonl";

  // Works on copies, because the directories are needed again for storing.
  auto looking = util::spawn_blocking(
      [dirs = inputs.dirs, name, digest] { return cached_copy(dirs, name, digest); });
  if (std::optional<std::filesystem::path> cached = co_await std::move(looking)) {
    co_return std::move(*cached);
  }
  // Checked only after the lookup, so a node without an endpoint can still run on a corpus that is
  // already staged.
  if (!inputs.release_base) {
    co_return std::unexpected(fmt::format(
        "corpus {} not staged locally and no controller release endpoint to fetch it from", name));
  }
  // Without a size the cap is 64 MiB. Where size_t has 32 bits, the min below keeps the cast from
  // wrapping: 2^32 + 1 would otherwise become 1.
  const std::uint64_t cap = spec.size.value_or(kDefaultCorpusCap);
  auto fetching = core::download_release_file(
      fmt::format("{}/corpus/{}", *inputs.release_base, name),
      static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX)), inputs.download);
  std::expected<std::string, std::string> bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  auto storing = util::spawn_blocking(
      [dirs = std::move(inputs.dirs), name, digest,
       bytes = std::move(*bytes)]() -> std::expected<std::filesystem::path, std::string> {
        const std::string got = util::sha256_hex(bytes);
        // Compared before store runs, so a divergent download is never written and cannot replace
        // a file already under that name.
        if (got != digest) {
          return std::unexpected(fmt::format(
              "corpus {} download hash mismatch (expected {}, got {}) — refusing to bench on a "
              "divergent corpus",
              name, digest, got));
        }
        return store(dirs, name, bytes);
      });
  co_return co_await std::move(storing);
}

}  // namespace velmora::bench
