// Feeds arbitrary bytes to the demultiplexer of container logs. The first byte chooses the
// framing and how the rest is cut into reads. Beyond not crashing: cutting the body differently
// never changes the payload, the failure or where the body may end; the payload is never longer
// than the body; and skipping the engine's error frames only ever adds payload after the point
// where failing on them stops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "modules/docker/log_frames.hpp"

namespace {

using velmora::docker::ErrorFrames;
using velmora::docker::FrameDemuxer;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::string payload;
  std::optional<std::string> error;
  bool boundary = false;
};

Outcome demux(std::string_view bytes, std::size_t step, bool multiplexed,
              ErrorFrames error_frames = ErrorFrames::kFail) {
  FrameDemuxer demuxer(multiplexed, error_frames);
  Outcome outcome;
  for (std::size_t at = 0; at < bytes.size() && !outcome.error; at += step) {
    auto fed = demuxer.feed(bytes.substr(at, step), outcome.payload);
    if (!fed) outcome.error = fed.error();
  }
  outcome.boundary = demuxer.at_frame_boundary();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool multiplexed = (data[0] & 0x80) == 0;
  const std::size_t step = 1 + data[0] % 13;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = demux(bytes, bytes.size() + 1, multiplexed);
  const Outcome split = demux(bytes, step, multiplexed);
  check(whole.payload == split.payload);
  check(whole.error == split.error);
  if (!whole.error) check(whole.boundary == split.boundary);
  check(whole.payload.size() <= bytes.size());
  if (!multiplexed) check(whole.payload == bytes && !whole.error);

  const Outcome skipping = demux(bytes, bytes.size() + 1, multiplexed, ErrorFrames::kSkip);
  const Outcome skipping_split = demux(bytes, step, multiplexed, ErrorFrames::kSkip);
  check(skipping.payload == skipping_split.payload);
  check(skipping.error == skipping_split.error);
  check(skipping.payload.starts_with(whole.payload));
  if (!whole.error) check(skipping.payload == whole.payload && !skipping.error);

  const std::size_t tail = velmora::docker::incomplete_utf8_tail(bytes);
  check(tail <= 3 && tail <= bytes.size());
  return 0;
}
