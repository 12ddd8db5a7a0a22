/*
 * Takes the process from its first instruction to its exit status. worker_main prepares
 * descriptors and signals, builds the runtime and blocks on async_main, which answers flags first
 * and then awaits one subcommand. The resulting status is held through teardown, which has a time
 * limit so that stuck blocking work cannot hold up the exit.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "util/log.hpp"
#include "util/child.hpp"
#include "util/runtime.hpp"

namespace velmora::core {
namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker";

}  // namespace

void reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // EBADF marks a closed number. Since open returns the lowest free one and the loop counts
    // upwards, it normally lands on fd itself: with only 2 closed, open gives 2 and no copy is
    // needed.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

util::Task<int> async_main(std::vector<std::string> args) {
  auto has = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };

  if (has("--build-info")) {
    auto info = build_info();
    std::expected<void, WorkerError> written =
        info ? write_build_info_json(*info, stdout) : std::unexpected(info.error());
    // Output is buffered, so a full disk may show only at the flush; without this check a
    // truncated record would still exit with 0.
    if (written && (std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)) {
      written =
          std::unexpected(WorkerError::io(util::IoError::from_errno("write build information")));
    }
    if (!written) {
      log::init_logging();
      log::error(kLogTarget, "cannot inspect the running executable",
                 {{"error", written.error().to_string()}});
      co_return 1;
    }
    co_return 0;
  }
  if (has("--version") || has("-V")) {
    write_out(stdout, fmt::format("gpu-velmora-worker {}\n", build_id()));
    co_return 0;
  }

  log::init_logging();

  for (const auto& arg : args) {
    if (arg == "--insecure" || arg == "--no-verify" || arg == "--allow-plaintext") {
      write_out(stderr,
                fmt::format("[worker] refused: {} does not exist. The worker↔controller channel "
                            "is always wss+mTLS with an SPKI-pinned CA — there is no degraded "
                            "mode (D11).\n",
                            arg));
      co_return 1;
    }
  }

  // The span points into args, which lives in the coroutine frame and so stays valid across the
  // awaits below.
  std::span<const std::string> rest;
  std::string subcommand = args.empty() ? "run" : args.front();
  if (!args.empty()) rest = std::span<const std::string>(args).subspan(1);

  CommandOutcome outcome;
  int exit_status_override = 0;
  if (subcommand == "run") {
    outcome = co_await run_command(rest, exit_status_override);
  } else if (subcommand == "enroll") {
    // Unlike the other subcommands, enroll gets the whole list, its own name included.
    outcome = co_await enroll_command(args);
  } else if (subcommand == "apply") {
    outcome = co_await apply_command(rest, exit_status_override);
  } else if (subcommand == "install-manifest") {
    outcome = co_await install_manifest_command(rest);
  } else {
    write_out(stderr, fmt::format("[worker] unknown subcommand '{}' (expected: enroll | apply | "
                                  "install-manifest | run)\n",
                                  subcommand));
    co_return 1;
  }
  if (!outcome) {
    write_out(stderr, fmt::format("[worker] {}\n", outcome.error().to_string()));
    co_return outcome.error().exit_status();
  }
  // Reached only on success, so an error's own status wins over an override.
  co_return exit_status_override;
}

namespace {
constexpr std::chrono::seconds kExitTeardownLimit{5};
}  // namespace

int worker_main(int argc, char** argv) {
  reopen_closed_standard_streams();
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto threads = util::worker_threads_from_env();
  if (!threads) {
    write_out(stderr, fmt::format("[worker] cannot start the runtime: {}\n", threads.error()));
    return 1;
  }
  // With argc 0 both ends are argv, which gives an empty list rather than a range that starts past
  // its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::unique_ptr<util::Runtime> runtime;
  try {
    runtime = std::make_unique<util::Runtime>(*threads);
  } catch (const std::exception& e) {
    write_out(stderr, fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 1;
  }
  // Stays 1 if async_main throws.
  int status = 1;
  try {
    status = runtime->block_on(async_main(std::move(args)));
  } catch (const std::exception& e) {
    write_out(stderr, fmt::format("[worker] fatal: {}\n", e.what()));
  }
  // Whatever still runs is not wanted any more: every child still waited for is killed now, and
  // the runtime's teardown waits for the blocking jobs behind them. A job that does not end even
  // then (a file system that does not answer) must not keep a stopping worker alive.
  util::request_children_end();
  // Must start before the reset, which can block. It is detached, so when teardown finishes within
  // five seconds the process returns normally and the message is never printed.
  std::thread([status] {
    std::this_thread::sleep_for(kExitTeardownLimit);
    write_out(stderr, "[worker] blocking work did not end after the stop; exiting without it\n");
    ::_exit(status);
  }).detach();
  runtime.reset();
  return status;
}

}  // namespace velmora::core
