// The service manager's notification socket (sd_notify(3)): one datagram per message to the
// socket named by NOTIFY_SOCKET, a path or, with a leading "@", an abstract name.
//
// Safe to call from any thread; sending a datagram to a local socket does not block for long.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::util {

// A close-on-exec Unix datagram socket connected to the NOTIFY_SOCKET value `address`: an abstract
// name when it begins with "@", a file-system path otherwise. Errors name the step: "open systemd
// notify socket", "parse abstract NOTIFY_SOCKET" (a name longer than a socket address holds),
// "connect systemd notify socket" (also for a path too long for a socket address).
std::expected<UniqueFd, IoError> connect_notify_socket(std::string_view address);

// "STATUS=<text>" to the service manager when NOTIFY_SOCKET is set (and not empty, and UTF-8);
// success without sending anything otherwise. Errors: "systemd status must be one line",
// "send systemd status notification: <system error>", or that prefix before the connect error.
std::expected<void, std::string> notify_systemd_status(std::string_view text);

}  // namespace velmora::util
