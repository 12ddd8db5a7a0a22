// The service manager's notification socket (sd_notify(3)): one datagram per message to the
// socket named by NOTIFY_SOCKET, a path or, with a leading "@", an abstract name.
//
// Safe to call from any thread; sending a datagram to a local socket does not block for long.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::util {

// "STATUS=<text>" to the service manager when NOTIFY_SOCKET is set (and not empty, and UTF-8);
// success without sending anything otherwise. Errors: "systemd status must be one line",
// "send systemd status notification: <system error>".
std::expected<void, std::string> notify_systemd_status(std::string_view text);

}  // namespace velmora::util
