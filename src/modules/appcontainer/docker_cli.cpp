/*
 * Builds `docker` command lines, runs them as child processes and turns the way they end into a
 * result, a text or a container state. Most methods go through call(), which picks the time bound
 * and keeps two outcomes apart: a process that did not run to its end is an error, while one that
 * exited non-zero is a DockerCall with `ok` false. run() and pull() fold the second into the
 * first, and the yes-or-no and state queries turn both into a plain negative answer. logs_tail()
 * starts its process itself because it needs both streams merged.
 */
#include "modules/appcontainer/docker_cli.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/child.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

std::string trimmed(std::string_view text) { return std::string(util::trim(text)); }

std::string subcommand_of(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : args.front();
}

// Whole seconds as the operator reads them in "gave up after 600s"; a bound shorter than a second
// or not a whole number of them (tests shorten the bounds) keeps its fraction.
std::string seconds_text(std::chrono::nanoseconds limit) {
  // 600 s gives "600"; 1500 ms leaves a remainder and gives "1.5".
  if (limit.count() % 1'000'000'000 == 0) return std::to_string(limit.count() / 1'000'000'000);
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

// `limit` has to be the bound the process really ran under, since the timeout text quotes it.
std::string call_failure(std::string_view subcommand, std::chrono::nanoseconds limit,
                         const util::ProgramFailure& failure) {
  switch (failure.kind) {
    case util::ProgramFailure::Kind::kStart:
      return fmt::format("failed to exec docker: {}", failure.error.system_message());
    case util::ProgramFailure::Kind::kTimedOut:
      return fmt::format("docker {} gave up after {}s", subcommand, seconds_text(limit));
    case util::ProgramFailure::Kind::kWait:
      return fmt::format("cannot wait for docker: {}", failure.error.system_message());
    case util::ProgramFailure::Kind::kAborted:
      return fmt::format("docker {} was stopped before its end: the worker is stopping",
                         subcommand);
  }
  return fmt::format("docker {} failed", subcommand);
}

}  // namespace

std::string DockerCall::reason() const {
  std::string text = trimmed(util::utf8_lossy(err));
  // Each stream is trimmed before the test, so one that holds only white space falls through to
  // the next source.
  if (text.empty()) text = trimmed(util::utf8_lossy(out));
  if (text.empty()) text = status;
  return text;
}

json::OJson ContainerState::to_json() const {
  json::OJson value = json::OJson::object();
  value["exists"] = exists;
  value["running"] = running;
  value["status"] = status;
  // Without a health check the key stays, with a null value.
  value["health"] = health ? json::OJson(*health) : json::OJson();
  value["image"] = image;
  return value;
}

std::chrono::nanoseconds DockerCli::limit_for(std::string_view subcommand) const {
  // An entry replaces the whole bound, also for "stop": by default that is 10 s + 60 s = 70 s, but
  // an entry of 5 s leaves 5 s in all.
  if (auto given = options_.subcommand_limits.find(subcommand);
      given != options_.subcommand_limits.end()) {
    return given->second;
  }
  if (subcommand == "pull") return options_.pull_limit;
  if (subcommand == "stop") return options_.stop_timeout + options_.call_limit;
  return options_.call_limit;
}

std::expected<DockerCall, std::string> DockerCli::call(
    std::vector<std::string> args, std::optional<std::chrono::nanoseconds> limit) const {
  // Taken before `args` is moved into the run, because the limit lookup and the failure text still
  // need it.
  const std::string subcommand = subcommand_of(args);
  util::ProgramRun run;
  run.program = options_.program;
  run.args = std::move(args);
  const auto given = options_.subcommand_limits.find(subcommand);
  // Precedence is the configured entry, then the caller's `limit`, then limit_for(). The entry is
  // looked up here as well because limit_for() alone would let a caller's bound win over it.
  run.limit = given != options_.subcommand_limits.end() ? given->second
                                                          : limit.value_or(limit_for(subcommand));
  auto ran = util::run_program(run);
  if (!ran) return std::unexpected(call_failure(subcommand, run.limit, ran.error()));
  return DockerCall{ran->success(), std::move(ran->out), std::move(ran->err), ran->status.text()};
}

std::expected<DockerCall, std::string> DockerCli::run(std::vector<std::string> args,
                                                      std::string_view failure) const {
  auto called = call(std::move(args));
  if (!called) return std::unexpected(std::move(called.error()));
  if (!called->ok) return std::unexpected(fmt::format("{}: {}", failure, called->reason()));
  return called;
}

bool DockerCli::image_present(std::string_view reference) const {
  auto called = call({"image", "inspect", std::string(reference)});
  // False also covers a call that could not run or timed out, so it does not prove that the image
  // is absent.
  return called && called->ok;
}

std::expected<void, std::string> DockerCli::pull(std::string_view reference) const {
  auto called = call({"pull", std::string(reference)});
  if (!called) return std::unexpected(std::move(called.error()));
  if (!called->ok) return std::unexpected(fmt::format("docker pull failed: {}", called->reason()));
  return {};
}

ContainerState DockerCli::inspect(std::string_view name) const {
  ContainerState state;
  auto called = call({"inspect", "--type", "container", std::string(name)});
  // A failed or timed-out call gives the same default state as a missing container: `exists`
  // false.
  if (!called || !called->ok) return state;
  // With exceptions turned off, malformed output parses to a discarded value, which is not an
  // array and so ends at the next check.
  const nlohmann::json parsed = nlohmann::json::parse(called->out, nullptr, false);
  if (!parsed.is_array() || parsed.empty() || !parsed[0].is_object()) return state;
  const nlohmann::json& c = parsed[0];
  state.exists = true;
  // A missing key, a value that is not a string and a parent that is not an object all read as an
  // empty string.
  auto text = [](const nlohmann::json& object, const char* key) -> std::string {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Stands in for absent sections. It must be a named object that outlives `s` and `net`, which
  // are references and may point to it.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& s = c.contains("State") ? c["State"] : empty;
  state.status = text(s, "Status");
  state.running = s.is_object() && s.value("Running", false);
  if (s.is_object() && s.contains("Health") && s["Health"].is_object()) {
    state.health = text(s["Health"], "Status");
  }
  state.image = text(c.contains("Config") ? c["Config"] : empty, "Image");
  // A missing, non-integer or negative count leaves the default of zero.
  if (auto count = c.find("RestartCount");
      count != c.end() && count->is_number_integer() && *count > 0) {
    state.restart_count = count->get<std::int64_t>();
  }
  const nlohmann::json& net = c.contains("NetworkSettings") ? c["NetworkSettings"] : empty;
  state.ip_address = text(net, "IPAddress");
  // Containers on named networks may carry their address only per network. The first non-empty one
  // wins, in the order of the network names, as nlohmann::json keeps its keys sorted.
  if (state.ip_address.empty() && net.is_object() && net.contains("Networks") &&
      net["Networks"].is_object()) {
    for (const auto& [_, network] : net["Networks"].items()) {
      state.ip_address = text(network, "IPAddress");
      if (!state.ip_address.empty()) break;
    }
  }
  return state;
}

void DockerCli::remove(std::string_view name) const { (void)call({"rm", "-f", std::string(name)}); }

std::expected<DockerCall, std::string> DockerCli::stop(
    std::string_view name, std::optional<std::chrono::nanoseconds> stop_timeout) const {
  // The timeout is not passed to docker; it only widens the wait. A `stop_timeout` of 30 s with
  // the default call limit gives 90 s, unless "stop" has an entry in `subcommand_limits`, which
  // call() puts first.
  return call({"stop", std::string(name)},
              stop_timeout.value_or(options_.stop_timeout) + options_.call_limit);
}

std::string DockerCli::logs_tail(std::string_view name, int lines) const {
  util::ProgramRun run;
  run.program = options_.program;
  run.args = {"logs", "--tail", std::to_string(lines), std::string(name)};
  // This run bypasses call(), so the bound, including any entry for "logs", has to be asked for
  // here.
  run.limit = limit_for("logs");
  // One pipe for both streams keeps the container's lines in the order docker prints them.
  run.merge_error = true;
  auto ran = util::run_program(run);
  if (!ran) return {};
  return util::utf8_lossy(std::move(ran->out));
}

bool docker_work_stopped() {
  return util::blocking_job_stop_requested() || util::children_end_requested();
}

std::expected<void, std::string> check_docker_operand(std::string_view what,
                                                      std::string_view value) {
  // Only the first character counts: "-v" is refused, "my-app" passes, and so does an empty value.
  if (!value.starts_with('-')) return {};
  return std::unexpected(
      fmt::format("refusing {} \"{}\": it begins with \"-\" and docker would read it as an option",
                  what, value));
}

}  // namespace velmora::docker
