#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/proxycontainer/fake_docker_calls.hpp"
#include "modules/proxycontainer/proxy.hpp"
#include "support/test_support.hpp"

namespace velmora::docker {
namespace {

using std::chrono::milliseconds;

core::Manifest proxied_manifest() {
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
    core::Manifest m = proxied_manifest();
    c.change(m);
    const auto spec = build_proxy_spec(m);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->name, "gpu-velmora-proxy");
    EXPECT_EQ(spec->drain_timeout_secs, m.proxy->drain_timeout_secs);
    ASSERT_GE(spec->args.size(), 2u);
    EXPECT_EQ(spec->args[0], "--label");
    EXPECT_EQ(spec->args[1], "io.zorudivezi.proxy-spec=" + spec->fingerprint);
    EXPECT_EQ(std::vector<std::string>(spec->args.begin() + 2, spec->args.end()), c.want);
    EXPECT_EQ(spec->fingerprint, testing::sha256sum_of_joined(c.want));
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
  const std::string base = build_proxy_spec(proxied_manifest())->fingerprint;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::Manifest m = proxied_manifest();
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
    core::Manifest m = proxied_manifest();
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

namespace velmora::docker {
namespace {

TEST(ProxyStep, RefusalsComeBeforeAnyContainer) {
  testing::FakeDockerCalls fake;
  fake.rules("*\tfail 1 Error: No such object\n");
  const DockerCli docker = fake.cli();
  const ProxyDrains drains;
  const testing::TempDir data;
  const ProxyTimes times;
  auto step = [&](const std::function<void(core::Manifest&)>& change) {
    core::Manifest m = proxied_manifest();
    m.data_root = data.path().string();
    change(m);
    return apply_proxy_container(docker, m, times, drains);
  };

  auto applied = step([](core::Manifest& m) { m.proxy.reset(); });
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(applied->is_null());
  applied = step([](core::Manifest& m) { m.proxy->container_name = "-p"; });
  EXPECT_EQ(applied.error(),
            R"(refusing proxy container name "-p": it begins with "-" and docker would read it )"
            R"(as an option)");
  applied = step([](core::Manifest& m) { m.image = "--privileged"; });
  EXPECT_EQ(applied.error(),
            R"(refusing image "--privileged": it begins with "-" and docker would read it as an )"
            R"(option)");
  EXPECT_TRUE(fake.calls().empty());

  testing::write_text(data / "file", "");
  applied = step([&](core::Manifest& m) { m.data_root = (data / "file").string(); });
  EXPECT_EQ(applied.error(),
            "cannot create " + (data / "file").string() + "/proxy: Not a directory (os error 20)");

  // A state folder that leads into a system tree is refused before its mode is touched.
  std::filesystem::create_directories(data / "linked");
  std::filesystem::create_directory_symlink("/etc", data / "linked" / "proxy");
  struct stat before {};
  ASSERT_EQ(::stat("/etc", &before), 0);
  applied = step([&](core::Manifest& m) { m.data_root = (data / "linked").string(); });
  EXPECT_EQ(applied.error(), R"("/etc" is at or under the system directory /etc)");
  struct stat after {};
  ASSERT_EQ(::stat("/etc", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // Put right what a step that got this wrong would have done to the machine.
  if (after.st_mode != before.st_mode) ::chmod("/etc", before.st_mode & 07777);
  EXPECT_EQ(fake.count("create"), 0u);

  applied = step([](core::Manifest&) {});
  EXPECT_EQ(applied.error(), "docker create of the proxy failed: Error: No such object");
  struct stat state {};
  ASSERT_EQ(::stat((data / "proxy").c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace velmora::docker
