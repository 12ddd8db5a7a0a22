/*
 * Enrolls this node with a controller and reports progress on standard output. The controller
 * address is checked first, then an identity that loads from the identity directory ends the
 * command with success before a token is asked for or standard input is read. Otherwise the token
 * comes from standard input or the argument list and goes to link::enroll_with_token. Loading the
 * identity and reading standard input both block, so each runs through util::spawn_blocking and is
 * awaited.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "enroll.hpp"
#include "identity.hpp"
#include "tls.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::core {
namespace {

constexpr std::string_view kEnrollLogTarget = "gpu_velmora_worker";

// A token that is not text is an I/O error of the stream, worded as the protocol's tools word it.
class StdinCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora.stdin"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

// An std::error_code keeps just a pointer to its category, so the category is static and outlives
// the returned error. The value 1 matters in being non-zero, which makes the code test as an
// error; message() ignores it.
WorkerError not_utf8() {
  static const StdinCategory kCategory;
  return WorkerError::io(util::IoError{std::error_code(1, kCategory), {}});
}

// All of standard input; a closed standard input reads as empty.
std::expected<std::string, WorkerError> read_all_stdin() {
  std::string text;
  char buf[4096];
  // An interrupted read (EINTR) matches no branch and is tried again with the text so far kept.
  // There is no size limit: text grows until the input ends.
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == EBADF) {
      return text;
    } else if (errno != EINTR) {
      return std::unexpected(WorkerError::io(util::IoError::from_errno("read standard input")));
    }
  }
}

void print(std::string_view text) { write_out(stdout, text); }

}  // namespace

util::Task<CommandOutcome> enroll_command(std::span<const std::string> args) {
  const std::optional<std::string> controller = option_value(args, "--controller");
  if (!controller) {
    co_return std::unexpected(WorkerError::config("enroll needs --controller wss://host:port"));
  }
  // The normalized form is dropped; the address as typed is what gets printed and passed on below.
  if (auto valid = link::normalize_controller_url(*controller); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }

  const std::filesystem::path dir = link::identity_dir();
  auto loading = util::spawn_blocking([dir] { return link::load_identity(dir); });
  std::expected<link::Identity, WorkerError> enrolled = co_await std::move(loading);
  if (enrolled) {
    log::info(kEnrollLogTarget, "already enrolled; keeping the persisted identity");
    co_return CommandOutcome{};
  }

  std::string token;
  // With both options given, --token-stdin wins and --token is not looked up.
  if (std::find(args.begin(), args.end(), "--token-stdin") != args.end()) {
    auto reading = util::spawn_blocking([] { return read_all_stdin(); });
    std::expected<std::string, WorkerError> input = co_await std::move(reading);
    if (!input) co_return std::unexpected(std::move(input.error()));
    if (!util::is_utf8(*input)) co_return std::unexpected(not_utf8());
    // Trimming removes the newline that a command such as echo adds. Input of whitespace alone
    // becomes empty and is refused below, while a --token value is taken untrimmed.
    token = std::string(util::trim_unicode(*input));
  } else if (auto flag = option_value(args, "--token")) {
    token = std::move(*flag);
  }
  if (token.empty()) {
    co_return std::unexpected(WorkerError::config(
        "enroll needs --token-stdin (or --token for interactive compatibility)"));
  }

  print(fmt::format("[worker] enrolling against {} ...\n", *controller));
  auto enrolling = link::enroll_with_token(*controller, std::move(token));
  std::expected<void, WorkerError> outcome = co_await std::move(enrolling);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  print(
      fmt::format("[worker] enrolled. Identity persisted under {}. Start the daemon with "
                  "`gpu-velmora-worker`.\n",
                  dir.string()));
  co_return CommandOutcome{};
}

}  // namespace velmora::core
