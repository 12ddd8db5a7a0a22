// A run's prompt corpus: a file pinned by its SHA-256 that must lie in a local corpus directory
// before the run starts, taken from a cached copy when one matches, else downloaded from the
// controller's release files. Corpus files stay as cached copies for later runs.
//
// prepare_corpus waits on downloads and runs its file work on the blocking pool: call it from a
// task. Two preparations of the same corpus at once are safe: each writes a temporary file of its
// own and renames it into place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release_files.hpp"
#include "util/task.hpp"

namespace velmora::bench {

inline constexpr std::uint64_t kDefaultCorpusCap = 67108864;

// How the controller pins a run's corpus.
struct CorpusSpec {
  std::string sha256;                 // hex, any letter case
  std::optional<std::uint64_t> size;  // the download's cap when given
};

struct CorpusInputs {
  std::optional<std::string> release_base;  // release_endpoint_url()
  // VLMR_BENCH_CORPUS_DIR alone when set, else "/var/lib/gpu-velmora/prompt-corpus" and
  // "<state dir>/prompt-corpus".
  std::vector<std::filesystem::path> dirs;
  core::ReleaseDownloadOptions download;
};

CorpusInputs corpus_inputs(const std::filesystem::path& state_dir);

// A name of lower-case letters, digits and "_", not empty.
bool is_corpus_profile(std::string_view profile);

// The directory holding "<profile>.jsonl" with the pinned digest. Errors are the texts the run's
// failure quotes after "corpus staging: ".
util::Task<std::expected<std::filesystem::path, std::string>> prepare_corpus(std::string profile,
                                                                             CorpusSpec spec,
                                                                             CorpusInputs inputs);

}  // namespace velmora::bench
