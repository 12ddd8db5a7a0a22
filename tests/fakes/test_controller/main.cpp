// The test controller: an HTTPS server on 127.0.0.1 (server.hpp: TLS and a router of plain and
// upgrade endpoints) that answers the worker's enrollment and
// renewal requests as the test's script says (see controller.hpp), with a certificate chain from
// a test PKI generated at start.
//
//   fake_test_controller --dir DIR [--script FILE]
//
// Writes DIR/controller.json ({"port", "ca_pin", "ca_pem", "root_pin", "root_pem",
// "intermediate_pin", "intermediate_pem", "other_root_pin", "other_root_pem"}), then prints the
// bound port as the first line of standard output. Every request is appended to
// DIR/requests.jsonl. The script defaults to DIR/script.json. The WebSocket endpoint
// "/ws/worker" (ws_endpoint.hpp) records to DIR/ws.jsonl and takes orders from
// DIR/control.jsonl. Runs until killed.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "fakes/test_controller/controller.hpp"
#include "fakes/test_controller/server.hpp"
#include "fakes/test_controller/ws_endpoint.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using nlohmann::json;

namespace velmora::testing::controller {
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Controller& controller,
                                  const Router& router) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), controller, router),
                   asio::detached);
  }
}

int run(int argc, char** argv) {
  std::filesystem::path dir;
  std::filesystem::path script_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--script") {
      script_path = argv[i + 1];
    } else {
      std::cerr << "usage: fake_test_controller --dir DIR [--script FILE]\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: fake_test_controller --dir DIR [--script FILE]\n";
    return 2;
  }
  if (script_path.empty()) script_path = dir / "script.json";

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  Controller controller(dir, script_path, ControllerPki::generate());

  const std::string ca = current_ca(controller.script());
  json info{
      {"port", port},
      {"ca_pin", controller.pki().ca_pin(ca)},
      {"ca_pem", controller.pki().ca_pem(ca)},
      {"root_pin", controller.pki().ca_pin("root")},
      {"root_pem", controller.pki().ca_pem("root")},
      {"intermediate_pin", controller.pki().ca_pin("intermediate")},
      {"intermediate_pem", controller.pki().ca_pem("intermediate")},
      {"other_root_pin", controller.pki().ca_pin("other_root")},
      {"other_root_pem", controller.pki().ca_pem("other_root")},
  };
  {
    std::ofstream out(dir / "controller.json.tmp", std::ios::binary | std::ios::trunc);
    out << info.dump(2);
  }
  std::filesystem::rename(dir / "controller.json.tmp", dir / "controller.json");

  // Plain HTTPS goes to the scripted enrollment and renewal routes; endpoints that take the
  // connection over register with add_upgrade.
  Router router([&controller](const Request& request) { return controller.handle(request); });
  WsEndpoint ws(io.get_executor(), dir, controller);
  ws.install(router);
  asio::co_spawn(io, ws.run_control(), asio::detached);
  asio::co_spawn(io, accept_loop(acceptor, controller, router), asio::detached);
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace
}  // namespace velmora::testing::controller

int main(int argc, char** argv) {
  try {
    return velmora::testing::controller::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "test controller: " << e.what() << "\n";
    return 1;
  }
}
