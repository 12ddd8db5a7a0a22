#include "modules/staging/engine_output.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::staging {

namespace asio = boost::asio;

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
  out.append(ring_, oldest_);
  out.append(ring_, 0, oldest_);
  return out;
}

std::size_t EngineOutputTail::size() const {
  std::lock_guard lock(mu_);
  return ring_.size();
}

util::Task<void> pump_engine_output(util::UniqueFd pipe, std::shared_ptr<EngineOutputTail> tail) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor);
  boost::system::error_code adopted;
  reader.assign(pipe.get(), adopted);
  if (adopted) co_return;
  pipe.release();
  std::array<char, kEngineOutputReadBytes> buffer;
  for (;;) {
    auto reading =
        reader.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [ec, read] = co_await std::move(reading);
    if (ec || read == 0) break;
    tail->append(std::span<const char>(buffer.data(), read));
  }
}

}  // namespace velmora::staging
