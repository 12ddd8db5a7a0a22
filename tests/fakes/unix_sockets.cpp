/*
 * Holds Unix stream sockets open at a path without serving them: one is bound but never listens,
 * the other has a thread that accepts peers and keeps their descriptors until destruction.
 */
#include "fakes/unix_sockets.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Stopping one byte short leaves the last zero of the cleared address as terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

int bound_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

}  // namespace

RefusingSocket::RefusingSocket(std::filesystem::path path)
    : path_(std::move(path)), fd_(bound_socket(path_)) {}

RefusingSocket::~RefusingSocket() { ::close(fd_); }

SilentListener::SilentListener(std::filesystem::path path)
    : path_(std::move(path)), fd_(bound_socket(path_)) {
  EXPECT_EQ(::listen(fd_, 16), 0);
  thread_ = std::thread([this] {
    while (true) {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0 || stop_) {
        if (peer >= 0) ::close(peer);
        return;
      }
      held_.push_back(peer);
    }
  });
}

SilentListener::~SilentListener() {
  // Set before the shutdown wakes accept4, so that the thread returns. The join has to come before
  // the descriptors are closed, since the thread uses fd_ and held_.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  for (int peer : held_) ::close(peer);
}

}  // namespace velmora::testing
