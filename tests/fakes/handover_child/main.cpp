// A hand-over replacement that does only what its test tells it. It follows CONTROL, a file of
// commands one per line that the test appends to, and after each command it publishes how many it
// has carried out in CONTROL.ack (replaced whole, so a reader never sees half a number):
//   ignore-term     SIGTERM is ignored from now on (only SIGKILL ends it)
//   advance STATE   moves the record in DIR to STATE as this replacement (the VLMR_HANDOVER_*
//                   variables of its environment name the hand-over)
//   exit N          ends with status N
// Usage: handover_child CONTROL DIR
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handover/store.hpp"

namespace {

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  // A line without its newline may still be being written.
  while (std::getline(in, line) && !in.eof()) lines.push_back(line);
  return lines;
}

void acknowledge(const std::filesystem::path& control, std::size_t done) {
  const std::filesystem::path ack = control.string() + ".ack";
  const std::filesystem::path staged = control.string() + ".ack.tmp";
  {
    std::ofstream out(staged, std::ios::trunc);
    out << done << '\n';
  }
  std::filesystem::rename(staged, ack);
}

std::optional<velmora::update::HandoverState> state_named(const std::string& name) {
  for (const auto& [state, text] : velmora::json::Enum<velmora::update::HandoverState>::kValues) {
    if (text == name) return state;
  }
  return std::nullopt;
}

// Whether the command was understood; "exit" never returns.
bool carry_out(const std::string& command, const std::filesystem::path& dir) {
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  if (verb == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    return true;
  }
  if (verb == "exit") {
    int status = 0;
    words >> status;
    std::exit(status);
  }
  if (verb == "advance") {
    std::string name;
    words >> name;
    const std::optional<velmora::update::HandoverState> state = state_named(name);
    if (!state) {
      std::fprintf(stderr, "handover_child: unknown state %s\n", name.c_str());
      return false;
    }
    auto moved = velmora::update::advance_handover_as_replacement(*state, dir);
    if (!moved) {
      std::fprintf(stderr, "handover_child: %s\n", moved.error().to_string().c_str());
      return false;
    }
    return true;
  }
  std::fprintf(stderr, "handover_child: unknown command %s\n", command.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: handover_child CONTROL DIR\n", stderr);
    return 2;
  }
  const std::filesystem::path control = argv[1];
  const std::filesystem::path dir = argv[2];
  std::size_t done = 0;
  acknowledge(control, done);
  for (;;) {
    const std::vector<std::string> lines = read_lines(control);
    while (done < lines.size()) {
      if (!carry_out(lines[done], dir)) return 3;
      acknowledge(control, ++done);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
