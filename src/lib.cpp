#include "lib.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "build_constants.hpp"

namespace velmora::core {
namespace {

std::mutex g_digest_mutex;
std::optional<std::string> g_digest;

std::string hex(const unsigned char* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::expected<std::string, util::IoError> sha256_file_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::IoError::from_errno("open " + path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::unexpected(
        util::IoError{std::make_error_code(std::errc::not_enough_memory), "initialise SHA-256"});
  }
  std::array<unsigned char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = util::IoError::from_errno("read " + path.string());
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &md_len);
  return hex(md, md_len);
}

std::string_view build_id() { return build_constants::kBuildId; }

namespace {

BuildInfo build_info_with(std::string digest) {
  return BuildInfo{
      .build_id = build_constants::kBuildId,
      .build_profile = build_constants::kBuildProfile,
      .built_at = build_constants::kBuiltAt,
      .commit = build_constants::kCommit,
      .dirty = build_constants::kDirty,
      .artifact_sha256 = std::move(digest),
      .protocol_revision = std::string(kProtocolRevision),
  };
}

}  // namespace

std::optional<BuildInfo> cached_build_info() {
  std::lock_guard lock(g_digest_mutex);
  if (!g_digest) return std::nullopt;
  return build_info_with(*g_digest);
}

std::expected<BuildInfo, WorkerError> build_info() {
  if (std::optional<BuildInfo> cached = cached_build_info()) return std::move(*cached);
  // Hash outside the lock; when two first callers race, the first value stored wins.
  auto computed = sha256_file_hex("/proc/self/exe");
  if (!computed) return std::unexpected(WorkerError::io(computed.error()));
  std::string digest;
  {
    std::lock_guard lock(g_digest_mutex);
    if (!g_digest) g_digest = std::move(*computed);
    digest = *g_digest;
  }
  return build_info_with(std::move(digest));
}

nlohmann::ordered_json build_info_to_value(const BuildInfo& info) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["buildId"] = info.build_id;
  v["buildProfile"] = info.build_profile;
  v["builtAt"] = info.built_at;
  v["commit"] = info.commit;
  v["dirty"] = info.dirty;
  v["artifactSha256"] = info.artifact_sha256;
  v["protocolRevision"] = info.protocol_revision;
  return v;
}

std::string build_info_json(const BuildInfo& info) { return build_info_to_value(info).dump(); }

std::expected<void, WorkerError> write_build_info_json(const BuildInfo& info, std::FILE* out) {
  const std::string text = build_info_json(info);
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return std::unexpected(WorkerError::io(util::IoError::from_errno("write build information")));
  }
  return {};
}

}  // namespace velmora::core
