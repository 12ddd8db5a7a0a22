// HTTP/2 with prior knowledge, for a connection whose client opened with the HTTP/2 preface.
// Neither listener offers "h2" in ALPN: a client reaches HTTP/2 only by sending the preface, over
// plain TCP or over TLS alike.
//
// The requests of one connection run concurrently, each in its own task on the connection's
// strand, all under the one listener permit the connection holds. The number of streams open at
// once and the size of a request's header list are bounded and advertised in the server's
// SETTINGS; a client that exceeds them has the stream (or, for a protocol error, the connection)
// refused. A connection without an open stream is closed after the header read limit, like an
// idle HTTP/1.1 connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gateway/serve/http.hpp"
#include "util/task.hpp"

namespace velmora::gateway {

class Transport;

// Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;

// Serves HTTP/2 until the client ends the connection, a time limit passes, or a protocol or I/O
// error ends it; the result is that error's description, if any. `received` holds the bytes the
// caller already took off the transport (the 24-byte preface and whatever followed it). The
// header list limit is `options.header_limit`; `options.header_read_timeout` is the idle limit.
// Must run on the runtime; aborting it closes the connection and drops every stream's handler.
util::Task<std::optional<std::string>> serve_http2_connection(std::unique_ptr<Transport> transport,
                                                              std::string received,
                                                              RequestHandler handler,
                                                              HttpConnectionOptions options);

}  // namespace velmora::gateway
