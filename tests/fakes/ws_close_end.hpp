// How the controller's side of a WebSocket ends the transport once it has sent its close frame
// and read the worker's answer to it.
#pragma once

namespace velmora::testing {

enum class WsCloseEnd {
  // A TLS close_notify, then the TCP shutdown: the end a well-behaved server makes.
  kCloseNotify,
  // TCP closed without a TLS close_notify, as many servers and proxies do: the worker's TLS
  // layer finds the stream truncated.
  kDropTcp,
};

}  // namespace velmora::testing
