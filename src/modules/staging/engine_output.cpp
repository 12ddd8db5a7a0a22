/*
 * Keeps the newest bytes of an engine's output in a fixed-capacity ring fed by an asynchronous
 * pump. The pump appends each chunk it reads, and readers take an unrolled copy under the same
 * mutex.
 */
#include "modules/staging/engine_output.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/pipe_reader.hpp"

namespace velmora::staging {

void EngineOutputTail::append(std::span<const char> bytes) {
  if (bytes.size() >= kEngineOutputTailBytes) {
    bytes = bytes.last(kEngineOutputTailBytes);
  }
  std::lock_guard lock(mu_);
  if (bytes.size() == kEngineOutputTailBytes) {
    ring_.assign(bytes.begin(), bytes.end());
    oldest_ = 0;
    return;
  }
  const std::size_t room = kEngineOutputTailBytes - ring_.size();
  const std::size_t grown = std::min(room, bytes.size());
  ring_.append(bytes.data(), grown);
  bytes = bytes.subspan(grown);
  while (!bytes.empty()) {
    // Bytes are left here only once the ring is full, so the modulo never divides by zero. With
    // oldest_ at 262140 and 10 bytes left, 4 fill the end, oldest_ wraps to 0 and 6 go to the
    // front.
    const std::size_t run = std::min(bytes.size(), ring_.size() - oldest_);
    std::memcpy(ring_.data() + oldest_, bytes.data(), run);
    oldest_ = (oldest_ + run) % ring_.size();
    bytes = bytes.subspan(run);
  }
}

std::string EngineOutputTail::content() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(ring_.size());
  // Before the ring is full oldest_ is 0, so this copies everything and the next append nothing.
  out.append(ring_, oldest_);
  out.append(ring_, 0, oldest_);
  return out;
}

std::size_t EngineOutputTail::size() const {
  std::lock_guard lock(mu_);
  return ring_.size();
}

util::Task<void> pump_engine_output(util::UniqueFd pipe, std::shared_ptr<EngineOutputTail> tail) {
  auto adopting = util::PipeReader::adopt(std::move(pipe));
  util::PipeReader reader = co_await std::move(adopting);
  std::array<char, kEngineOutputReadBytes> buffer;
  for (;;) {
    auto reading = reader.read_some(buffer);
    const std::size_t read = co_await std::move(reading);
    if (read == 0) break;
    tail->append(std::span<const char>(buffer.data(), read));
  }
}

}  // namespace velmora::staging
