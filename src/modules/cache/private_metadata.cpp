/*
 * Reads the metadata record of a private repository and returns it only if the record, the request
 * and the files on disk agree. read_private_metadata reads a bounded number of bytes, parses them,
 * validates the values and only then compares the snapshot with the manifest. Each mismatch gives
 * an empty result without a reason; parse_private_metadata is the one step that returns an error
 * text. The validation works on values alone and does not touch the disk.
 */
#include "modules/cache/private_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "util/fs.hpp"

namespace velmora::cache {
namespace {

constexpr std::string_view kPrivateIdPrefix = "vlmr/";
constexpr std::uint64_t kMaxArchitectureNumber = 2147483647;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Accepts the prefix and a slug of 1 to 64 characters that starts and ends with a lower-case
// letter or digit. "vlmr/my-model.v2" passes, while "vlmr/-a", "vlmr/a--b" and "vlmr/a/b" do not.
bool is_private_repo_id(std::string_view repo_id) {
  if (!repo_id.starts_with(kPrivateIdPrefix)) return false;
  const std::string_view slug = repo_id.substr(kPrivateIdPrefix.size());
  // The test for an empty slug must come first, since front() and back() below need at least one
  // character.
  if (slug.empty() || slug.size() > 64) return false;
  if (!is_lower_alnum(slug.front()) || !is_lower_alnum(slug.back())) return false;
  for (char c : slug) {
    if (!is_lower_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return slug.find("--") == std::string_view::npos && slug.find("..") == std::string_view::npos;
}

// Marker files and other worker bookkeeping are named ".vlmr.*"; a manifest naming one could
// overwrite or fake them.
bool has_reserved_component(std::string_view path) {
  // start steps from component to component, so the name matches only at the beginning of one:
  // "a/.vlmr.x" is found on the second round, "a.vlmr.x" is not found at all.
  std::size_t start = 0;
  for (;;) {
    if (path.substr(start).starts_with(".vlmr.")) return true;
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// A number that is absent passes. One that is present must lie between 1 and the maximum, both
// included.
bool architecture_in_range(const PrivateModelArchitecture& arch) {
  const std::array numbers = {&arch.num_attention_heads, &arch.num_key_value_heads,
                              &arch.max_position_embeddings, &arch.hidden_size,
                              &arch.num_hidden_layers};
  for (const auto* number : numbers) {
    if (number->has_value() && (**number < 1 || **number > kMaxArchitectureNumber)) return false;
  }
  return true;
}

// Opened without following a link, so the type and size checked are those of the bytes read.
std::optional<std::string> read_record_bytes(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
  // check below then refuses.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The size is checked before the buffer is allocated, so an oversized file costs no memory. A
  // file of exactly the maximum is accepted.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPrivateMetadataBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file became shorter after fstat. The buffer is then cut to what was read, and the parser
    // decides whether that is still a record.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Compares whole components, so "/hub/repo-x" is not inside "/hub/repo" as a plain prefix test
// would say. The directory itself does not count as inside. Both paths must be canonical, because
// ".." is not resolved here.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end();
}

}  // namespace

std::expected<PrivateModelMetadata, std::string> parse_private_metadata(std::string_view bytes) {
  auto metadata = json::from_text<PrivateModelMetadata>(bytes);
  if (!metadata) return std::unexpected(metadata.error().to_string());
  return std::move(*metadata);
}

json::OJson private_metadata_value(const PrivateModelMetadata& metadata) {
  return json::to_json(metadata);
}

std::optional<PrivateModelMetadata> read_private_metadata(const std::filesystem::path& repo_dir,
                                                          std::string_view repo_id,
                                                          std::string_view expected_revision) {
  const auto bytes = read_record_bytes(repo_dir / kPrivateMetadataFile);
  if (!bytes) return std::nullopt;
  auto metadata = parse_private_metadata(*bytes);
  if (!metadata || !validate_private_metadata(*metadata, repo_id, expected_revision)) {
    return std::nullopt;
  }
  std::error_code ec;
  // The file paths below are resolved through links, so the repository path must be as well, or a
  // link above it would make every file look outside.
  const std::filesystem::path repo = std::filesystem::canonical(repo_dir, ec);
  if (ec) return std::nullopt;
  // The digest becomes part of a path only after the validation has found it equal to the expected
  // revision.
  const std::filesystem::path snapshot = repo_dir / "snapshots" / metadata->manifest.root_sha256;
  if (!std::filesystem::is_directory(snapshot, ec)) return std::nullopt;
  for (const ManifestFile& file : metadata->manifest.files) {
    // Snapshot entries may be links, but each must end inside the repository. A missing file or a
    // dangling link fails here too, and one such file rejects the whole record.
    const std::filesystem::path resolved = std::filesystem::canonical(snapshot / file.path, ec);
    if (ec || !is_inside(resolved, repo)) return std::nullopt;
    const auto found = file_stat(resolved);
    if (!found || found->size != file.size) return std::nullopt;
  }
  return std::move(*metadata);
}

bool validate_private_metadata(const PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view expected_revision) {
  // The handle must equal the id asked for, so a record that belongs to another repository is
  // refused.
  if (metadata.version != 1 || metadata.handle != repo_id || !is_private_repo_id(repo_id)) {
    return false;
  }
  if (!is_sha256_hex(expected_revision) || metadata.manifest.root_sha256 != expected_revision) {
    return false;
  }
  if (!manifest_is_sound(metadata.manifest) || !architecture_in_range(metadata.architecture)) {
    return false;
  }
  for (const ManifestFile& file : metadata.manifest.files) {
    if (has_reserved_component(file.path)) return false;
  }
  return true;
}

}  // namespace velmora::cache
