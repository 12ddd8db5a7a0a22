/*
 * Separates log payload from the Engine's framing and finds where log bytes can be cut between
 * characters. The API version tells whether the content type can be relied on to choose raw or
 * framed reading, and that choice is fixed when a demuxer is built. The demuxer keeps its position
 * between calls, so input may be split at any byte; the caller asks at_frame_boundary() at the end
 * of the body to tell a complete log from a cut one.
 */
#include "modules/docker/log_frames.hpp"

#include <charconv>

namespace velmora::docker {
namespace {

constexpr std::size_t kHeaderBytes = 8;

// Both parts must be whole numbers: "1.45" gives {1, 45}, while "1.45.2" gives none because the
// second number stops at the next dot. Comparing numbers also puts 1.9 before 1.42, which text
// would not.
std::optional<std::pair<int, int>> version_of(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int major = 0;
  int minor = 0;
  const char* begin = text.data();
  const auto [major_end, e1] = std::from_chars(begin, begin + dot, major);
  const auto [minor_end, e2] = std::from_chars(begin + dot + 1, begin + text.size(), minor);
  if (e1 != std::errc() || e2 != std::errc() || major_end != begin + dot ||
      minor_end != begin + text.size()) {
    return std::nullopt;
  }
  return std::pair{major, minor};
}

// Expected length of the character a byte begins; 0 for a continuation or invalid byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // ASCII bytes end up here as well; incomplete_utf8_tail then holds nothing back, as such a byte
  // is complete by itself.
  return 0;
}

}  // namespace

bool labels_log_framing(std::string_view api_version) {
  const auto version = version_of(api_version);
  // A version this code cannot read is a newer one than it knows.
  return !version || *version >= std::pair{1, 42};
}

bool is_multiplexed_type(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  // Parameters after a semicolon do not count, and without one substr takes the whole text.
  std::string_view type = content_type.substr(0, semicolon);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type != kRawStreamType;
}

std::expected<void, std::string> FrameDemuxer::feed(std::string_view bytes, std::string& out) {
  if (failed_) return std::unexpected(*failed_);
  if (!multiplexed_) {
    out.append(bytes);
    return {};
  }
  while (!bytes.empty()) {
    // Each turn consumes either payload of the current frame or part of the next header, so a
    // frame may span many calls and one call may hold many frames.
    if (payload_left_ > 0) {
      const std::size_t take = std::min<std::size_t>(payload_left_, bytes.size());
      if (in_error_frame_) {
        if (error_frames_ == ErrorFrames::kFail) error_text_.append(bytes.substr(0, take));
      } else {
        out.append(bytes.substr(0, take));
      }
      payload_left_ -= static_cast<std::uint32_t>(take);
      bytes.remove_prefix(take);
      if (payload_left_ == 0 && in_error_frame_ && error_frames_ == ErrorFrames::kFail) {
        failed_ = "error from the engine in the log: " + error_text_;
        return std::unexpected(*failed_);
      }
      continue;
    }
    // A header may arrive in pieces, say 5 bytes and then 3; header_ keeps the first part until
    // all 8 are there.
    const std::size_t take = std::min(kHeaderBytes - header_.size(), bytes.size());
    header_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (header_.size() < kHeaderBytes) break;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header_[i]); };
    const unsigned stream = byte(0);
    if (stream > 3 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0) {
      failed_ = "malformed log frame header (stream byte " + std::to_string(stream) + ")";
      return std::unexpected(*failed_);
    }
    // Length bytes 0, 0, 1, 2 give 258.
    payload_left_ = (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
                    (std::uint32_t{byte(6)} << 8) | std::uint32_t{byte(7)};
    in_error_frame_ = stream == 3;
    header_.clear();
    // An empty error frame never reaches the payload branch, where the other error frames fail, so
    // it has to fail here.
    if (in_error_frame_ && payload_left_ == 0 && error_frames_ == ErrorFrames::kFail) {
      failed_ = "error from the engine in the log";
      return std::unexpected(*failed_);
    }
  }
  return {};
}

bool FrameDemuxer::at_frame_boundary() const {
  return !multiplexed_ || (header_.empty() && payload_left_ == 0);
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    // For a text ending in E2 82, the first two bytes of a three-byte character, the first step
    // passes over 82 and the second finds E2: it needs 3 and has 2, so 2 bytes are held back. With
    // the third byte present, 3 > 3 is false and the result is 0.
    const auto byte = static_cast<unsigned char>(bytes[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    const std::size_t need = sequence_length(byte);
    return need > back ? back : 0;
  }
  // Reached when the text is empty or its last bytes, up to three, are all continuation bytes.
  // Either a four-byte character is complete or the bytes are invalid, and waiting for more would
  // help neither.
  return 0;
}

}  // namespace velmora::docker
