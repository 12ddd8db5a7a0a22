/*
 * Wraps a pipe's read end in an Asio descriptor on the awaiting task's executor and folds a failed
 * adoption, end of file and read errors into a zero-byte read.
 */
#include "util/pipe_reader.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::util {

Task<PipeReader> PipeReader::adopt(UniqueFd pipe) {
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor);
  boost::system::error_code adopted;
  descriptor.assign(pipe.get(), adopted);
  // On success the descriptor owns the fd, and without this release both would close it; on
  // failure `pipe` still closes it.
  if (!adopted) pipe.release();
  co_return PipeReader(std::move(descriptor));
}

Task<std::size_t> PipeReader::read_some(std::span<char> buffer) {
  if (!descriptor_.is_open()) co_return 0;
  auto reading = descriptor_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                             asio::as_tuple(asio::use_awaitable));
  auto [ec, read] = co_await std::move(reading);
  if (ec) co_return 0;
  co_return read;
}

}  // namespace velmora::util
