/*
 * Runs the test_controller program as a child process and exchanges files with it in one
 * directory. The constructor writes the script, starts the child and waits for its port on a pipe;
 * afterwards requests and WebSocket events are read from the logs in that directory, and orders go
 * out as lines appended to control.jsonl. The ws waits keep no read position: they poll by parsing
 * the whole event log again, so they also see what happened before the call. The destructor kills
 * and reaps the child.
 */
#include "fakes/test_controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

void write_script(const std::filesystem::path& dir, const nlohmann::json& script) {
  // Written under another name and then renamed, which replaces the file in one step, so a reader
  // gets either the old script or the new one whole. The inner block closes the stream first, so
  // all bytes are flushed before the rename.
  const auto tmp = dir / "script.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << script.dump(2);
  }
  std::filesystem::rename(tmp, dir / "script.json");
}

}  // namespace

TestController::TestController(std::filesystem::path dir, const nlohmann::json& script)
    : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  // The script has to be in place before the child starts.
  write_script(dir_, script);

  // Everything exec needs is built before the fork, so the child makes only plain system calls.
  // The strings must outlive argv, which points into them.
  std::string program = fake_program("test_controller");
  std::string dir_text = dir_.string();
  std::vector<char*> argv{program.data(), const_cast<char*>("--dir"), dir_text.data(), nullptr};
  int out[2];
  // Both ends close on exec, so the program keeps only the copy that dup2 makes on its standard
  // output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // On Linux the death signal follows the thread that forked, not the whole process, so construct
  // this on a thread that lives as long as the controller is needed.
  if (pid_ == 0) {
    // A test that crashes must not leave its controller running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The port line may arrive in pieces. As the parent has closed its write end, a child that dies
  // early gives end of file, and the loop stops without waiting out the 20 seconds.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    // The check on left comes first because a negative timeout would make poll wait forever.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The destructor does not run when a constructor throws, so the child is killed and reaped here.
  if (line.find('\n') == std::string::npos) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the test controller did not report its port");
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line));
  // Read only after the port line: the program must have finished controller.json before it prints
  // the port.
  info_ = nlohmann::json::parse(read_text(dir_ / "controller.json"));
}

TestController::~TestController() {
  // The guard matters, as kill with pid -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TestController::url() const { return "wss://127.0.0.1:" + std::to_string(port_); }
std::string TestController::ca_pin() const { return info_.at("ca_pin").get<std::string>(); }
std::string TestController::ca_pem() const { return info_.at("ca_pem").get<std::string>(); }

void TestController::set_script(const nlohmann::json& script) { write_script(dir_, script); }

std::vector<nlohmann::json> TestController::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_text(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // A line that is not valid JSON throws here, unlike in ws_events().
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> TestController::requests(std::string_view route) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (r.value("route", std::string()) == route) out.push_back(std::move(r));
  }
  return out;
}

std::string TestController::token() const { return token_for(ca_pin()); }

std::vector<nlohmann::ordered_json> TestController::ws_events() const {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream lines(read_text(dir_ / "ws.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // The program may be half-way through a line.
    auto event = nlohmann::ordered_json::parse(line, nullptr, false);
    // An unfinished line is skipped for now and turns up in a later call, once it is complete.
    if (!event.is_discarded()) out.push_back(std::move(event));
  }
  return out;
}

namespace {

bool is_event(const nlohmann::ordered_json& e, std::string_view kind, std::size_t connection) {
  // An event without a connection number falls back to the largest size_t, so it matches no real
  // connection.
  return e.value("event", "") == kind && e.value("connection", std::size_t(-1)) == connection;
}

// The condition is tested at least once, even with a zero limit, and again after the last sleep,
// so a call may overrun the limit slightly.
template <class Pred>
bool poll_until(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::size_t TestController::ws_connection_count() const {
  std::size_t count = 0;
  // Counts connections ever made, including those that have ended; wait_ws_connections therefore
  // takes a running total, not a number of open ones.
  for (const auto& e : ws_events()) count += e.value("event", "") == "connected" ? 1 : 0;
  return count;
}

bool TestController::wait_ws_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return poll_until(limit, [&] { return ws_connection_count() >= count; });
}

std::vector<nlohmann::ordered_json> TestController::ws_frames(std::size_t connection) const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& e : ws_events()) {
    if (is_event(e, "frame", connection)) out.push_back(std::move(e["frame"]));
  }
  return out;
}

std::optional<nlohmann::ordered_json> TestController::wait_ws_frame(
    std::size_t connection, std::function<bool(const nlohmann::ordered_json&)> match,
    std::chrono::milliseconds limit) const {
  std::optional<nlohmann::ordered_json> found;
  // Each round starts from the connection's first frame, so match sees the same frames repeatedly
  // and should not depend on being called once. Two waits with the same condition return the same
  // frame.
  poll_until(limit, [&] {
    for (auto& frame : ws_frames(connection)) {
      if (match(frame)) {
        found = std::move(frame);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<nlohmann::ordered_json> TestController::wait_ws_type(
    std::size_t connection, std::string_view type, std::chrono::milliseconds limit) const {
  const std::string wanted(type);
  return wait_ws_frame(
      connection,
      [&](const nlohmann::ordered_json& f) {
        // value() throws on anything but an object, so the type check comes first.
        return f.is_object() && f.value("type", "") == wanted;
      },
      limit);
}

bool TestController::wait_ws_ended(std::size_t connection, std::chrono::milliseconds limit) const {
  return poll_until(limit, [&] {
    for (const auto& e : ws_events()) {
      if (is_event(e, "ended", connection)) return true;
    }
    return false;
  });
}

// Returns once the line is written, without waiting for the program to act on it; use the wait
// functions to see the effect.
void TestController::control(const nlohmann::ordered_json& op) const {
  // One write of a whole line, so the program never reads half of it as complete.
  const std::string line = op.dump() + "\n";
  const int fd =
      ::open((dir_ / "control.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open the control file");
  const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) throw std::runtime_error("short control write");
}

void TestController::ws_send(std::size_t connection, const nlohmann::ordered_json& message) {
  control({{"op", "send"}, {"connection", connection}, {"message", message}});
}

std::string TestController::ws_command(std::size_t connection, std::string_view type,
                                       const nlohmann::ordered_json& payload) {
  // The counter is shared by all connections of this object, so ids do not repeat between them.
  // Pass the returned id to wait_ws_reply.
  std::string id = "req-" + std::to_string(next_request_++);
  control({{"op", "command"},
           {"connection", connection},
           {"type", type},
           {"payload", payload},
           {"requestId", id}});
  return id;
}

std::optional<nlohmann::ordered_json> TestController::wait_ws_reply(
    std::size_t connection, const std::string& request_id, std::chrono::milliseconds limit) const {
  auto reply = wait_ws_frame(
      connection,
      [&](const nlohmann::ordered_json& f) {
        // The order of checks matters: on a const object, operator[] requires the key to exist.
        return f.is_object() && f.value("type", "") == "worker:command_response" &&
               f.contains("payload") && f["payload"].is_object() &&
               f["payload"].value("requestId", "") == request_id;
      },
      limit);
  if (!reply) return std::nullopt;
  // Only the payload is handed back, not the frame around it.
  return (*reply)["payload"];
}

void TestController::ws_close(std::size_t connection, std::uint16_t code, std::string_view reason,
                              WsCloseEnd end) {
  control({{"op", "close"},
           {"connection", connection},
           {"code", code},
           {"reason", reason},
           {"end", end == WsCloseEnd::kDropTcp ? "drop_tcp" : "close_notify"}});
}

std::string TestController::token_for(std::string_view pin) {
  // For the pin "abc" the result is "vl_enroll_", 43 times "S", then "_abc".
  std::string token = "vl_enroll_";
  token.append(43, 'S');
  token.push_back('_');
  token.append(pin);
  return token;
}

}  // namespace velmora::testing
