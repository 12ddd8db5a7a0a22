// The byte-level side of container logs, apart from any socket so the fuzz target runs the same
// code: the Engine's multiplexed frame stream, how to tell it from a raw one, and where a chunk
// of log bytes may be cut without splitting a UTF-8 character.
//
// Everything here is pure and not thread-safe per object; one demultiplexer per log read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::docker {

inline constexpr std::string_view kMultiplexedStreamType =
    "application/vnd.docker.multiplexed-stream";
inline constexpr std::string_view kRawStreamType = "application/vnd.docker.raw-stream";

// Whether an Engine at `api_version` ("1.45") labels its log bodies with their framing; older
// engines send none, and the container's Tty flag is the only way to know.
bool labels_log_framing(std::string_view api_version);

// The framing a labelled log body announces: true for frames, false for raw bytes. A label that
// is neither (or none) is taken as frames, the framing of every container without a terminal.
bool is_multiplexed_type(std::string_view content_type);

// What a stream-3 frame, the engine's own error report inside a log, does to the read.
enum class ErrorFrames {
  kFail,  // its text becomes the demuxer's error, for good: the log as a whole is in doubt
  kSkip,  // its payload is dropped and the frames after it are read on: for best-effort tails
};

// Takes the payload bytes out of a log body. Multiplexed, the body is a sequence of frames: an
// 8-byte header (stream byte 0 stdin, 1 stdout, 2 stderr; three zero bytes; the payload length,
// 32-bit big-endian) and the payload. Payloads of every stream are handed out as they come, in
// body order, without waiting for a frame to be complete, so a frame's size costs no memory. Raw,
// the body is the log itself.
class FrameDemuxer {
 public:
  explicit FrameDemuxer(bool multiplexed, ErrorFrames error_frames = ErrorFrames::kFail)
      : multiplexed_(multiplexed), error_frames_(error_frames) {}

  // Appends the payload bytes found in `bytes` to `out`. Fails on a header that no engine writes
  // (an unknown stream byte, non-zero padding) and, unless they are skipped, on stream 3, whose
  // text becomes the error; the demuxer stays failed afterwards.
  std::expected<void, std::string> feed(std::string_view bytes, std::string& out);

  // Whether the body may end here: not inside a header or a payload. Always true when raw.
  bool at_frame_boundary() const;

 private:
  bool multiplexed_;
  ErrorFrames error_frames_;
  std::optional<std::string> failed_;
  std::string header_;  // the part of the current header read so far
  std::uint32_t payload_left_ = 0;
  bool in_error_frame_ = false;  // the current payload is a stream-3 error text
  std::string error_text_;
};

// How many bytes at the end of `bytes` are the beginning of a UTF-8 character whose remaining
// bytes have not arrived yet (0 to 3). Decoding `bytes` without them and prepending them to what
// comes next keeps a character that a chunk boundary cut in two from turning into U+FFFD.
std::size_t incomplete_utf8_tail(std::string_view bytes);

}  // namespace velmora::docker
