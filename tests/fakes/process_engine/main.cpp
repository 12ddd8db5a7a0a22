// An inference engine double for the process runtime: a plain program that answers HTTP on
// 127.0.0.1 with a scripted status, prints a known amount of output, exits when told, and can
// ignore SIGTERM or leave a grandchild in its process group, so that tests can see what the
// supervisor does with each behaviour.
//
//   fake_process_engine [--port N] [--status CODE] [--healthy-after-ms MS]
//                       [--output-bytes N] [--error-bytes N]
//                       [--exit-code C] [--exit-after-ms MS] [--ignore-term]
//                       [--pid-file PATH] [--grandchild-pid-file PATH] [--env-file PATH]
//
// --port: answer every request with --status (default 200); with --healthy-after-ms, 503 until
//   that long after the start. Without --port nothing listens.
// --output-bytes / --error-bytes: written to standard output / standard error at start, as
//   lines of 10 bytes each holding the line's offset ("000000000\n000000010\n..."), the last
//   line cut to the count, so that any tail of it shows where it was taken from.
// --exit-code: exit with it after --exit-after-ms (default 0); without it the program runs until
//   a signal ends it.
// The files are written whole (temporary file and rename) before the program listens, so that a
// test that sees one may rely on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace {

struct Options {
  std::optional<int> port;
  int status = 200;
  long healthy_after_ms = 0;
  long output_bytes = 0;
  long error_bytes = 0;
  std::optional<int> exit_code;
  long exit_after_ms = 0;
  bool ignore_term = false;
  std::string pid_file;
  std::string grandchild_pid_file;
  std::string env_file;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "fake_process_engine: %s\n", why);
  std::exit(2);
}

long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) usage("bad number");
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--ignore-term") {
      options.ignore_term = true;
      continue;
    }
    if (i + 1 >= argc) usage("option without value");
    const char* value = argv[++i];
    if (flag == "--port") {
      options.port = static_cast<int>(number(value));
    } else if (flag == "--status") {
      options.status = static_cast<int>(number(value));
    } else if (flag == "--healthy-after-ms") {
      options.healthy_after_ms = number(value);
    } else if (flag == "--output-bytes") {
      options.output_bytes = number(value);
    } else if (flag == "--error-bytes") {
      options.error_bytes = number(value);
    } else if (flag == "--exit-code") {
      options.exit_code = static_cast<int>(number(value));
    } else if (flag == "--exit-after-ms") {
      options.exit_after_ms = number(value);
    } else if (flag == "--pid-file") {
      options.pid_file = value;
    } else if (flag == "--grandchild-pid-file") {
      options.grandchild_pid_file = value;
    } else if (flag == "--env-file") {
      options.env_file = value;
    } else {
      usage("unknown option");
    }
  }
  return options;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) usage("cannot write a file");
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) usage("cannot rename a file");
}

std::string offset_lines(long count) {
  std::string text;
  text.reserve(static_cast<std::size_t>(count) + 10);
  char line[24];
  for (long offset = 0; static_cast<long>(text.size()) < count; offset += 10) {
    std::snprintf(line, sizeof line, "%09ld\n", offset);
    text += line;
  }
  text.resize(static_cast<std::size_t>(count));
  return text;
}

// A process that stays in the engine's group doing nothing, as an engine's worker would.
void start_grandchild(const std::string& pid_file) {
  const pid_t pid = ::fork();
  if (pid < 0) usage("fork failed");
  if (pid == 0) {
    for (;;) ::pause();
  }
  write_file(pid_file, std::to_string(pid));
}

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) usage("socket failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    usage("cannot listen");
  }
  return fd;
}

// Reads the request head (bounded) and answers it with `status` and no body.
void answer(int listener, int status) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 2000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  char reply[128];
  const int length = std::snprintf(
      reply, sizeof reply, "HTTP/1.1 %d Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      status);
  write_all(fd, std::string_view(reply, static_cast<std::size_t>(length)));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const auto started = std::chrono::steady_clock::now();
  if (options.ignore_term) std::signal(SIGTERM, SIG_IGN);
  if (!options.env_file.empty()) {
    std::string content;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      content += *entry;
      content += '\n';
    }
    write_file(options.env_file, content);
  }
  if (!options.grandchild_pid_file.empty()) start_grandchild(options.grandchild_pid_file);
  if (options.output_bytes > 0) write_all(STDOUT_FILENO, offset_lines(options.output_bytes));
  if (options.error_bytes > 0) write_all(STDERR_FILENO, offset_lines(options.error_bytes));
  const int listener = options.port ? listen_on(*options.port) : -1;
  if (!options.pid_file.empty()) write_file(options.pid_file, std::to_string(::getpid()));

  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    int wait_ms = -1;
    if (options.exit_code) {
      if (elapsed >= options.exit_after_ms) return *options.exit_code;
      wait_ms = static_cast<int>(options.exit_after_ms - elapsed);
    }
    if (listener < 0) {
      if (wait_ms < 0) {
        ::pause();
      } else {
        ::poll(nullptr, 0, wait_ms);
      }
      continue;
    }
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) > 0) {
      const bool healthy = std::chrono::steady_clock::now() - started >=
                           std::chrono::milliseconds(options.healthy_after_ms);
      answer(listener, healthy ? options.status : 503);
    }
  }
}
