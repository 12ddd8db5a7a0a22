#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/proxycontainer/proxy.hpp"
#include "support/test_support.hpp"

namespace velmora::docker {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

core::Manifest controller_manifest() {
  core::Manifest m;
  m.image = "registry.example/app:7";
  m.mode = "controller";
  m.data_root = "/srv/vlmr";
  m.env = {{"VLMR_PORT", "9000"}};
  core::ProxyContainer proxy;
  proxy.listen_port = 8443;
  proxy.env = {{"UPSTREAM_TIMEOUT", "30"}, {"LOG", "debug"}, {"lower", "x"}};
  m.proxy = proxy;
  return m;
}

// The digest as a separate program computes it, so the worker's own hashing is not the judge.
std::string sha256sum_of(const std::string& text) {
  TempDir dir;
  const auto file = dir / "joined";
  testing::write_text(file, text);
  FILE* pipe = popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  pclose(pipe);
  return std::string(digest, got);
}

std::string joined_by_unit_separator(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += '\x1f';
    joined += arg;
  }
  return joined;
}

TEST(ProxySpec, ArgumentsInOrderWithAFingerprintOfThemAll) {
  const std::vector<std::string> derived_env = {"-e", "LOG=debug",
                                                "-e", "UPSTREAM_TIMEOUT=30",
                                                "-e", "VLMR_CONTROLLER_URLS=http://127.0.0.1:9000",
                                                "-e", "VLMR_LISTEN_ADDR=0.0.0.0:8443",
                                                "-e", "VLMR_READY_FILE=/run/vlmr-proxy/ready",
                                                "-e", "VLMR_ROLE=proxy",
                                                "-e", "VLMR_STATE_DIR=/var/lib/vlmr-proxy",
                                                "-e", "lower=x"};
  struct Case {
    const char* label;
    std::function<void(core::Manifest&)> change;
    std::vector<std::string> want;  // after the label
  };
  auto with_env = [&](std::vector<std::string> head, const std::vector<std::string>& env) {
    head.insert(head.end(), env.begin(), env.end());
    head.push_back("registry.example/app:7");
    return head;
  };
  const std::vector<std::string> head = {
      "--network",      "host", "--restart", "unless-stopped",
      "--stop-timeout", "900",  "-v",        "/srv/vlmr/proxy:/var/lib/vlmr-proxy"};
  std::vector<std::string> own_urls_env = derived_env;
  own_urls_env[5] = "VLMR_CONTROLLER_URLS=http://10.0.0.5:7000";
  const Case cases[] = {
      {"defaults", [](core::Manifest&) {}, with_env(head, derived_env)},
      {"restart policy no and a drain timeout",
       [](core::Manifest& m) {
         m.restart_policy = "no";
         m.proxy->drain_timeout_secs = 30;
       },
       with_env({"--network", "host", "--stop-timeout", "30", "-v",
                 "/srv/vlmr/proxy:/var/lib/vlmr-proxy"},
                derived_env)},
      {"the manifest's controller URLs replace the derived ones",
       [](core::Manifest& m) { m.proxy->env["VLMR_CONTROLLER_URLS"] = "http://10.0.0.5:7000"; },
       with_env(head, own_urls_env)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::Manifest m = controller_manifest();
    c.change(m);
    const auto spec = build_proxy_spec(m);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->name, "gpu-velmora-proxy");
    EXPECT_EQ(spec->drain_timeout_secs, m.proxy->drain_timeout_secs);
    ASSERT_GE(spec->args.size(), 2u);
    EXPECT_EQ(spec->args[0], "--label");
    EXPECT_EQ(spec->args[1], "io.zorudivezi.proxy-spec=" + spec->fingerprint);
    EXPECT_EQ(std::vector<std::string>(spec->args.begin() + 2, spec->args.end()), c.want);
    EXPECT_EQ(spec->fingerprint, sha256sum_of(joined_by_unit_separator(c.want)));
  }

  core::Manifest worker;
  worker.data_root = "/srv/vlmr";
  EXPECT_FALSE(build_proxy_spec(worker).has_value());
}

TEST(ProxySpec, FingerprintFollowsOnlyWhatTheProxyIsCreatedFrom) {
  struct Case {
    const char* label;
    std::function<void(core::Manifest&)> change;
    bool changes;
  };
  const Case cases[] = {
      {"proxy.env", [](core::Manifest& m) { m.proxy->env["LOG"] = "info"; }, true},
      {"app env other than the ports", [](core::Manifest& m) { m.env["RUST_LOG"] = "x"; }, false},
      {"app VLMR_PORT", [](core::Manifest& m) { m.env["VLMR_PORT"] = "9001"; }, true},
      {"VLMR_PUBLIC_PORT on host networking",
       [](core::Manifest& m) { m.env["VLMR_PUBLIC_PORT"] = "19000"; }, false},
      {"VLMR_PUBLIC_PORT off host networking",
       [](core::Manifest& m) {
         m.network_mode = "bridge";
         m.env["VLMR_PUBLIC_PORT"] = "19000";
       },
       true},
      {"app ports on host networking", [](core::Manifest& m) { m.ports["9000/tcp"] = 1; }, false},
      {"image", [](core::Manifest& m) { m.image = "registry.example/app:8"; }, true},
      {"listen port", [](core::Manifest& m) { m.proxy->listen_port = 8444; }, true},
      {"data root", [](core::Manifest& m) { m.data_root = "/srv/other"; }, true},
      {"container name", [](core::Manifest& m) { m.proxy->container_name = "p2"; }, false},
  };
  const std::string base = build_proxy_spec(controller_manifest())->fingerprint;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::Manifest m = controller_manifest();
    c.change(m);
    EXPECT_EQ(build_proxy_spec(m)->fingerprint != base, c.changes);
  }
}

TEST(ProxySpec, AppPortTheProxyForwardsTo) {
  struct Case {
    const char* label;
    std::string network;
    std::map<std::string, std::string> env;
    std::map<std::string, std::uint16_t> ports;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"host: VLMR_PORT", "host", {{"VLMR_PORT", "9000"}}, {{"9000/tcp", 19000}}, 9000},
      {"host: default", "host", {{"VLMR_PUBLIC_PORT", "19000"}}, {}, 8080},
      {"host: unparsable VLMR_PORT", "host", {{"VLMR_PORT", "90x"}}, {}, 8080},
      {"host: leading plus", "host", {{"VLMR_PORT", "+9000"}}, {}, 9000},
      {"published with protocol", "bridge", {{"VLMR_PORT", "9000"}}, {{"9000/tcp", 19000}}, 19000},
      {"published without protocol", "bridge", {{"VLMR_PORT", "9000"}}, {{"9000", 19001}}, 19001},
      {"published default port", "bridge", {}, {{"8080/tcp", 18080}}, 18080},
      {"another port only: public port",
       "bridge",
       {{"VLMR_PORT", "9000"}, {"VLMR_PUBLIC_PORT", "19002"}},
       {{"90000/tcp", 1}, {"900/tcp", 2}},
       19002},
      {"nothing matches", "bridge", {{"VLMR_PORT", "9000"}, {"VLMR_PUBLIC_PORT", "x"}}, {}, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::Manifest m = controller_manifest();
    m.network_mode = c.network;
    m.env = c.env;
    m.ports = c.ports;
    EXPECT_EQ(proxy_app_port(m), c.want);
  }
}

TEST(ProxySpec, InspectLabelLines) {
  struct Case {
    std::string output;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"running|abc\n", {{"running", "abc"}}},
      {" exited | <no value> \n", {{"exited", "<no value>"}}},
      {"running|a|b", {{"running", "a|b"}}},
      {"created|", {{"created", ""}}},
      {"running", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const auto got = parse_proxy_spec_label(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->state, c.want->first);
      EXPECT_EQ(got->label, c.want->second);
    }
  }
}

TEST(ProxySweep, DecidesPerListedGeneration) {
  const std::string prefix = "p.x-draining-";
  const std::int64_t now = 1'000'000;
  const milliseconds timeout{60'000};
  struct Case {
    std::string line;
    SweepAction want;
    std::string name;
  };
  const Case cases[] = {
      {"p.x-draining-1|exited", SweepAction::kRemove, "p.x-draining-1"},
      {"p.x-draining-1|created\r", SweepAction::kRemove, "p.x-draining-1"},
      {"p.x-draining-1|running", SweepAction::kKill, "p.x-draining-1"},
      {"p.x-draining-939999|running", SweepAction::kKill, "p.x-draining-939999"},
      {"p.x-draining-940000|running", SweepAction::kKeep, "p.x-draining-940000"},
      {"p.x-draining-2000000|running", SweepAction::kKeep, "p.x-draining-2000000"},
      {"p.x-draining-12ab|running", SweepAction::kKeep, "p.x-draining-12ab"},
      {"p.x-draining--5|running", SweepAction::kKeep, "p.x-draining--5"},
      {"p.x-draining-99999999999999999999999|running", SweepAction::kKeep,
       "p.x-draining-99999999999999999999999"},
      {"p.x-draining-|exited", SweepAction::kRemove, "p.x-draining-"},
      // The engine's filter is a pattern: "." matched any character.
      {"pYx-draining-1|exited", SweepAction::kSkip, ""},
      {"p.x-draining-1 exited", SweepAction::kSkip, ""},
      {"", SweepAction::kSkip, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const SweepDecision got = sweep_decision(c.line, prefix, now, timeout);
    EXPECT_EQ(got.action, c.want);
    EXPECT_EQ(got.name, c.name);
  }
}

TEST(ProxySweep, DrainingNamesAreUniqueAndTimed) {
  const std::regex shape("p-draining-([0-9]+)");
  std::string previous;
  for (int i = 0; i < 3; ++i) {
    const std::string name = proxy_draining_name("p");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, shape)) << name;
    EXPECT_NE(name, previous);
    if (!previous.empty()) {
      EXPECT_GT(std::stoll(match[1]),
                std::stoll(previous.substr(std::string("p-draining-").size())));
    }
    previous = name;
  }
}

}  // namespace
}  // namespace velmora::docker
