/*
 * Computes SHA-256 digests as hex from a text in memory, from pieces fed to a stream, or from a
 * file. For a file, the path version opens it and passes the descriptor to a read loop, which
 * digests chunk by chunk and can be stopped between chunks. The loop's context is freed by a
 * unique_ptr; the stream holds its own as a raw pointer that its destructor and move operations
 * manage.
 */
#include "util/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "util/fs.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::util {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::expected<DigestContext, IoError> new_sha256() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(
        IoError{std::make_error_code(std::errc::not_enough_memory), "initialise SHA-256"});
  }
  return ctx;
}

// Finalising ends the context's use until it is initialised again. Only the first len bytes of md,
// 32 for SHA-256, go into the hex text.
std::string finish(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

}  // namespace

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Out of memory for a hundred bytes: nothing sensible is left to do.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  ctx_ = ctx;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(other.ctx_) {
  // Leaves one owner: the source's destructor then frees a null pointer, which OpenSSL ignores.
  other.ctx_ = nullptr;
}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // Without this test a self-assignment would free the context and go on using it.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256Stream::update(std::string_view data) { update(data.data(), data.size()); }

void Sha256Stream::update(const void* data, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256Stream::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  // Qualified because the member function of the same name hides the free one here.
  std::string digest = velmora::util::finish(ctx);
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::expected<std::string, IoError> sha256_fd(int fd, const std::string& label,
                                              const Sha256FileHook& hook) {
  auto stopped = [&] {
    return IoError{std::make_error_code(std::errc::operation_canceled), "hash " + label};
  };
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto ctx = new_sha256();
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<unsigned char> buffer(kSha256FileBuffer);
  for (;;) {
    // An aborted caller waits for this job, so a long file must not hold it up.
    if (blocking_job_stop_requested() || (hook && !hook(0))) return std::unexpected(stopped());
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal cut the read short before any data arrived; going round again also repeats the
      // stop checks.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno("read " + label));
    }
    if (n == 0) break;
    // A read may fill only part of the buffer, so just n bytes are digested. If reads come back
    // full, a 1.5 MiB file gives 1 MiB, then 512 KiB, then 0, which ends the loop.
    EVP_DigestUpdate(ctx->get(), buffer.data(), static_cast<std::size_t>(n));
    if (hook && !hook(static_cast<std::uint64_t>(n))) return std::unexpected(stopped());
  }
  return finish(ctx->get());
}

std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path,
                                                const Sha256FileHook& hook) {
  // Lets the hook stop the work before the file is touched; sha256_fd asks again, so the hook can
  // see 0 twice before the first chunk.
  if (hook && !hook(0)) {
    return std::unexpected(
        IoError{std::make_error_code(std::errc::operation_canceled), "hash " + path.string()});
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno("open " + path.string()));
  return sha256_fd(fd.get(), path.string(), hook);
}

}  // namespace velmora::util
