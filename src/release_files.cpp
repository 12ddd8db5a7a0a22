/*
 * Downloads release files under a size cap, verifies minisign signatures over bytes already in
 * memory, and works out the address of the controller's release endpoint. These three parts do not
 * call each other: the download checks no signature, and verification takes the content, signature
 * text and key as arguments. Verification first proves that the signature and its trusted comment
 * are genuine and only then reads the artifact name and build id from that comment. Failures come
 * back as text in std::expected. The one state kept between calls is whether libsodium could be
 * initialised.
 */
#include "release_files.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "config.hpp"
#include "util/curl.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"

namespace velmora::core {
namespace {

// Both prefixes include the space after the colon, so a comment line without it is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 42;  // "Ed", key id, Ed25519 key
constexpr std::size_t kSignatureBytes = 74;  // algorithm, key id, Ed25519 signature

// sodium_init gives 0 the first time, 1 when already initialised and -1 on failure. The static
// runs it once, also with concurrent callers, and a failure is remembered for the life of the
// process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The standard base64 alphabet with its padding, nothing else around it.
std::optional<std::string> decode_base64(std::string_view text) {
  // Four characters hold three bytes, and the extra 3 cover an incomplete last group: 56
  // characters get 45 bytes of room for a 42-byte key.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or line break stops the decoder. Because `end` is
  // passed, libsodium reports such a stop as success; comparing `end` with the end of the text is
  // what rejects leftovers.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a signature file: "\n" ends a line, a "\r" before it is dropped, and the last
// line may lack its end.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b", while
  // a final "\n" adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string format_error(std::string_view what) {
  return fmt::format("invalid signature format: {}", what);
}

// Reads exactly N bytes without looking at the size of `from`, so callers must check the decoded
// length first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

bool all_of_chars(std::string_view text, bool (*accept)(char)) {
  return std::all_of(text.begin(), text.end(), accept);
}

// The time stamp of a build id: its first 14 bytes, or nothing for an id too short to hold one
// or whose 15th byte would split a character.
std::string_view time_stamp_of(std::string_view id) {
  if (id.size() < 14) return {};
  // A byte of the form 10xxxxxx continues a UTF-8 character begun earlier.
  if (id.size() > 14 && (static_cast<unsigned char>(id[14]) & 0xC0) == 0x80) return {};
  return id.substr(0, 14);
}

std::string http_error_text(const util::HttpError& error) {
  std::string text = error.message;
  if (!error.detail.empty()) text += ": " + error.detail;
  return text;
}

// The scheme rule for the first URL and for redirect targets alike; a URL that does not parse
// keeps the parser's own error text.
std::expected<util::CurlUrl, std::string> http_or_https(std::string_view url) {
  std::expected<util::CurlUrl, std::string> parsed = util::CurlUrl::parse(url);
  if (!parsed) return parsed;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(
        fmt::format("scheme {} is not fetched (only http and https)", parsed->scheme()));
  }
  return parsed;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A header that is missing, overflows 64 bits or holds anything but digits counts as no
// announcement; the cap is then enforced only while the body is read.
std::optional<std::uint64_t> announced_length(const util::HttpStream& stream) {
  const std::optional<std::string_view> value = stream.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  while (!lines.empty() && util::trim(lines.back()).empty()) lines.pop_back();
  // Trailing blank lines are already gone, but a blank line between the others still counts and
  // makes the file invalid.
  if (lines.size() != 4) {
    return std::unexpected(format_error(fmt::format("expected 4 lines, found {}", lines.size())));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(format_error("the first line is not an untrusted comment"));
  }
  const std::optional<std::string> signature = decode_base64(util::trim(lines[1]));
  if (!signature || signature->size() != kSignatureBytes) {
    return std::unexpected(format_error("the signature line is not base64 of 74 bytes"));
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(format_error("the third line is not a trusted comment"));
  }
  const std::optional<std::string> global = decode_base64(util::trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(format_error("the global signature line is not base64 of 64 bytes"));
  }
  MinisignSignature parsed;
  // The 74 bytes split into 2 for the algorithm, 8 for the key id and 64 for the signature, so the
  // size check above keeps these copies in range.
  copy_bytes(parsed.algorithm, std::string_view(*signature).substr(0, 2));
  // "Ed" marks a signature over the content itself, "ED" one over its BLAKE2b digest;
  // verify_bench_signature chooses by the second letter.
  if (parsed.algorithm[0] != 'E' || (parsed.algorithm[1] != 'd' && parsed.algorithm[1] != 'D')) {
    return std::unexpected(format_error("unsupported signature algorithm"));
  }
  copy_bytes(parsed.key_id, std::string_view(*signature).substr(2, 8));
  copy_bytes(parsed.signature, std::string_view(*signature).substr(10));
  // Kept untrimmed because the global signature covers these exact bytes; dropping even a trailing
  // space would make verification fail.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(parsed.global_signature, *global);
  return parsed;
}

// Accepts 14 digits, a dash and 40 lowercase hex digits, 55 bytes in all, or 61 with "-dirty". The
// split is at the first dash, so a further one lands in the commit part and fails the hex test.
bool is_build_id(std::string_view id) {
  if (id.ends_with("-dirty")) id.remove_suffix(6);
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view stamp = id.substr(0, dash);
  const std::string_view commit = id.substr(dash + 1);
  return stamp.size() == 14 && all_of_chars(stamp, [](char c) { return c >= '0' && c <= '9'; }) &&
         commit.size() == 40 && all_of_chars(commit, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks run from form to meaning: key, signature layout, cryptography, then the claims in the
// trusted comment. Keep that order, since the artifact and build id are the signer's words only
// once the global signature has been verified.
std::expected<SignedRelease, std::string> verify_bench_signature(std::string_view public_key,
                                                                 std::string_view bytes,
                                                                 std::string_view signature,
                                                                 std::string_view expected_artifact,
                                                                 std::string_view floor_build_id) {
  if (!sodium_ready()) return std::unexpected(std::string("cannot initialise libsodium"));
  const std::optional<std::string> key = decode_base64(util::trim(public_key));
  if (!key || key->size() != kPublicKeyBytes) {
    return std::unexpected(std::string("embedded public key invalid: not base64 of 42 bytes"));
  }
  if ((*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) {
    return std::unexpected(std::string("embedded public key invalid: not an Ed25519 key"));
  }
  std::expected<MinisignSignature, std::string> parsed = parse_minisign_signature(signature);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // The key follows 2 algorithm bytes and 8 key id bytes, which leaves 32 of the 42.
  const unsigned char* ed25519_key = key_bytes + 10;
  const bool prehashed = parsed->algorithm[1] == 'D';
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t message_size = bytes.size();
  // The signature's algorithm decides this, not the key's. `message` then points into `digest`,
  // which must live until the verification below.
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
    message = digest.data();
    message_size = digest.size();
  }
  // The global signature covers the 64 raw signature bytes followed by the comment text, without
  // its prefix or line end. A comment copied from another signature therefore does not verify.
  std::string signed_comment(parsed->signature.begin(), parsed->signature.end());
  signed_comment += parsed->trusted_comment;
  // Key id, content and comment must all match; whichever fails, the caller gets the same message.
  const bool genuine =
      std::equal(parsed->key_id.begin(), parsed->key_id.end(), key_bytes + 2) &&
      crypto_sign_verify_detached(parsed->signature.data(), message, message_size, ed25519_key) ==
          0 &&
      crypto_sign_verify_detached(parsed->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), ed25519_key) == 0;
  if (!genuine) return std::unexpected(std::string("signature verification failed"));

  const std::string& comment = parsed->trusted_comment;
  // The first '@' separates artifact and build id. A second one stays in the build id, which
  // is_build_id then refuses.
  const std::size_t at = comment.find('@');
  if (at == std::string::npos) {
    return std::unexpected(
        fmt::format("signature is not bound to a release (trusted comment {})", comment));
  }
  SignedRelease release{comment.substr(0, at), comment.substr(at + 1)};
  if (!is_build_id(release.build_id)) {
    return std::unexpected(
        fmt::format("signature binds no build id (trusted comment {})", comment));
  }
  // A genuine signature for another artifact must not pass for this one.
  if (release.artifact != expected_artifact) {
    return std::unexpected(
        fmt::format("signature is for {}, not {}", release.artifact, expected_artifact));
  }
  // Stamps in a build id are 14 digits, so text order equals numeric order: one ending in 09 sorts
  // before one ending in 10 with the same start. Equal stamps pass whatever the commit, so the
  // floor build itself is accepted.
  if (time_stamp_of(release.build_id) < time_stamp_of(floor_build_id)) {
    return std::unexpected(fmt::format("downgrade refused: signed {} build {} is older than {}",
                                       expected_artifact, release.build_id, floor_build_id));
  }
  return release;
}

// The override wins, then the stored address, then one derived from the controller list. The
// stored value is returned as it is; the other two lose their trailing slashes.
std::optional<std::string> release_endpoint_url(std::optional<std::string_view> override_url,
                                                std::optional<std::string> stored,
                                                const std::vector<std::string>& controller_urls) {
  auto without_trailing_slashes = [](std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  };
  if (override_url) {
    // A value of slashes only names no address at all.
    std::string url = without_trailing_slashes(std::string(*override_url));
    if (!url.empty()) return url;
  }
  if (stored) return stored;
  // Only the first controller counts; if it is empty, later entries are not tried.
  if (controller_urls.empty() || controller_urls.front().empty()) return std::nullopt;
  // The WebSocket scheme becomes its HTTP counterpart and everything from "/ws/" on is cut, so a
  // controller path of /ws/worker becomes /api/releases on the same host.
  std::string url = replace_all(controller_urls.front(), "wss://", "https://");
  url = replace_all(url, "ws://", "http://");
  if (const std::size_t ws = url.find("/ws/"); ws != std::string::npos) url.resize(ws);
  return without_trailing_slashes(std::move(url)) + "/api/releases";
}

std::optional<std::string> release_endpoint_url() {
  // Held in a local because the overload receives only a view of the text.
  const std::optional<std::string> override_url = env_string("VLMR_CONTROLLER_RELEASE_URL");
  return release_endpoint_url(override_url, release_base(),
                              parse_controller_urls(env_string("VLMR_CONTROLLER_URLS")));
}

bool append_within_limit(std::string& buffer, std::string_view chunk, std::size_t cap) {
  // Subtracting avoids overflow in a sum, and the first test keeps the subtraction from wrapping.
  // With a cap of 10 and 8 bytes buffered, a chunk of 2 fits, while one of 3 is refused and leaves
  // the buffer unchanged.
  if (buffer.size() > cap || chunk.size() > cap - buffer.size()) return false;
  buffer.append(chunk);
  return true;
}

// The parameters are taken by value because the coroutine uses them after suspending, when the
// caller's arguments may be gone.
util::Task<std::expected<std::string, std::string>> download_release_file(
    std::string url, std::size_t cap, ReleaseDownloadOptions options) {
  std::expected<util::CurlUrl, std::string> first = http_or_https(url);
  if (!first) co_return std::unexpected(fmt::format("download {}: {}", url, first.error()));
  std::expected<std::shared_ptr<util::HttpClient>, std::string> client = util::HttpClient::create();
  if (!client)
    co_return std::unexpected(fmt::format("cannot build http client: {}", client.error()));

  util::HttpRequest request;
  request.timeout = kReleaseDownloadTimeout;
  if (options.ca_file) request.ca_file = options.ca_file->string();
  // `first` is moved from here, so later messages use `url`. The callback puts redirect targets
  // through the same scheme rule as the first address.
  util::RedirectHops hops(std::move(*first), kReleaseMaxRedirects,
                          [](const std::string& next) { return http_or_https(next); });
  auto opening = util::open_http_stream_following(*client, std::move(request), hops);
  std::expected<util::HttpStream, util::HttpError> stream = co_await std::move(opening);
  if (!stream) {
    const util::HttpError& error = stream.error();
    switch (error.kind) {
      case util::HttpError::Kind::kRedirectRefused:
        co_return std::unexpected(fmt::format("download {}: redirect to {} refused: {}", url,
                                              error.location, error.message));
      case util::HttpError::Kind::kTooManyRedirects:
        co_return std::unexpected(
            fmt::format("download {}: {} (the last to {})", url, error.message, error.location));
      default:
        co_return std::unexpected(fmt::format("download {}: {}", url, http_error_text(error)));
    }
  }
  if (stream->status() < 200 || stream->status() > 299) {
    co_return std::unexpected(fmt::format("download {}: HTTP {}", url, stream->status()));
  }
  const std::optional<std::uint64_t> announced = announced_length(*stream);
  // Refuses an oversized file before reading its body. The loop below still counts, since the
  // header may be absent or wrong.
  if (announced && *announced > cap) {
    co_return std::unexpected(
        fmt::format("download {}: body announces {} bytes, cap is {}", url, *announced, cap));
  }
  std::string body;
  if (announced) {
    // No more than `cap` bytes are reserved, as larger announcements have already returned. The
    // huge-page advice must come after this, when the buffer has its full size and address.
    body.reserve(*announced);
    util::advise_huge_pages(body.data(), body.capacity());
  }
  for (;;) {
    auto reading = stream->next();
    std::expected<std::optional<util::HttpBlock>, util::HttpError> block =
        co_await std::move(reading);
    if (!block) {
      co_return std::unexpected(
          fmt::format("read body {}: {}", url, http_error_text(block.error())));
    }
    // An error was handled above; an empty optional here marks the end of the body.
    if (!*block) break;
    if (!append_within_limit(body, ***block, cap)) {
      co_return std::unexpected(fmt::format("download {}: body exceeds the {}-byte cap", url, cap));
    }
  }
  co_return body;
}

}  // namespace velmora::core
