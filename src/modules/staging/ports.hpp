// Host-port probing before an engine is launched on a port.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::staging {

// True when a TCP socket can listen on 0.0.0.0:`port` right now. The socket is closed at once, so
// the answer may be stale by the time the engine binds: the launcher retries on a conflict. With
// SO_REUSEADDR, a port held only by connections in TIME_WAIT counts as free. A plain system call
// sequence that never blocks: any thread.
bool probe_free_host_port(std::uint16_t port);

// probe_free_host_port with the reason a port is not free: the system's text for the failed
// step ("Address already in use").
std::expected<void, std::string> try_listen_host_port(std::uint16_t port);

}  // namespace velmora::staging
