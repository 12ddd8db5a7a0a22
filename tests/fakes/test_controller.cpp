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

#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

void write_script(const std::filesystem::path& dir, const nlohmann::json& script) {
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
  write_script(dir_, script);

  std::string program = fake_program("test_controller");
  std::string dir_text = dir_.string();
  std::vector<char*> argv{program.data(), const_cast<char*>("--dir"), dir_text.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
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
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.find('\n') == std::string::npos) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the test controller did not report its port");
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line));
  info_ = nlohmann::json::parse(read_text(dir_ / "controller.json"));
}

TestController::~TestController() {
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

std::string TestController::token_for(std::string_view pin) {
  std::string token = "vl_enroll_";
  token.append(43, 'S');
  token.push_back('_');
  token.append(pin);
  return token;
}

}  // namespace velmora::testing
