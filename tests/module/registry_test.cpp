/*
 * Checks what modules and the registry promise each other: how errors read, how a JSON payload
 * becomes a typed record, what a module does by default, and how a host builds a registry from a
 * catalog. Each catalog entry pairs a name with a factory; `build_registry` yields either a
 * registry that maps commands to their owners or an error text. Texts are compared in full, so a
 * change of wording has to be made here too.
 */
#include "module/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "module.hpp"
#include "module/host.hpp"
#include "util/runtime.hpp"

namespace velmora::core {
namespace {

// Unavailable and bad-payload errors put a prefix before the text, while failed and other errors
// pass it on unchanged. A code is present when `failed` is given one and absent for `other`.
TEST(ModuleError, DisplayTextsAreWhatTheControllerSees) {
  EXPECT_EQ(ModuleError::unavailable("docker — engine down").to_string(),
            "capability unavailable: docker — engine down");
  EXPECT_EQ(ModuleError::bad_payload("missing field `path`").to_string(),
            "bad payload: missing field `path`");
  EXPECT_EQ(ModuleError::failed("disk full", 28).to_string(), "disk full");
  EXPECT_EQ(ModuleError::failed("disk full", 28).code(), 28);
  EXPECT_EQ(ModuleError::other("boom").to_string(), "boom");
  EXPECT_FALSE(ModuleError::other("boom").code());
}

struct PathPayload {
  std::string path;
  // May be left out of the payload, as its field is marked `kDefault`; `path` has no such mark and
  // is required.
  std::uint16_t depth = 0;
};

}  // namespace
}  // namespace velmora::core

// These strings show up in error texts: `kName` as "struct PathPayload", and the field names,
// which are also the JSON keys, in the missing and duplicate messages.
template <>
struct velmora::json::Record<velmora::core::PathPayload> {
  static constexpr std::string_view kName = "PathPayload";
  static constexpr auto kFields =
      std::make_tuple(field("path", &velmora::core::PathPayload::path),
                      field("depth", &velmora::core::PathPayload::depth, kDefault));
};

namespace velmora::core {
namespace {

TEST(ModuleError, PayloadReadingErrorsBecomeBadPayloadWithTheReaderText) {
  struct Case {
    const char* payload;
    const char* error;
  };
  // 70000 is over 65535, the largest value a u16 holds, so it is refused and not wrapped. An array
  // is read as the fields in order, so an empty one fails on its length, 0 of 2, and not on its
  // type.
  const Case cases[] = {
      {R"({})", "bad payload: missing field `path`"},
      {R"({"path":"/a","path":"/b"})", "bad payload: duplicate field `path`"},
      {R"({"path":"/a","depth":70000})",
       "bad payload: invalid value: integer `70000`, expected u16"},
      {R"([])", "bad payload: invalid length 0, expected struct PathPayload with 2 elements"},
  };
  for (const auto& c : cases) {
    auto bound = bind_payload<PathPayload>(*json::parse(c.payload));
    ASSERT_FALSE(bound) << c.payload;
    EXPECT_EQ(bound.error().kind(), ModuleError::Kind::BadPayload);
    EXPECT_EQ(bound.error().to_string(), c.error);
  }
  // An unknown key and a missing `depth` are both accepted.
  auto ok = bind_payload<PathPayload>(*json::parse(R"({"path":"/a","other":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "/a");
}

// Leaves `start`, `shutdown` and `extra_status` alone, so calling them on this class runs the
// versions it inherits.
class MinimalModule final : public Module {
 public:
  std::string_view name() const override { return "minimal"; }
  std::span<const std::string_view> commands() const override { return {}; }
  util::Task<ModuleResult> handle(std::string, json::Value,
                                  std::shared_ptr<ModuleContext>) const override {
    co_return json::OJson(nullptr);
  }
  ModuleStatus status(const ModuleContext&) const override { return {"minimal", true, ""}; }
};

TEST(Module, DefaultsStartNothingShutDownAtOnceAndAddNoStatus) {
  util::Runtime rt(1, 1);
  auto context = std::make_shared<ModuleContext>();
  const MinimalModule module;
  EXPECT_TRUE(module.start(context).empty());
  // start gave its reference back.
  EXPECT_EQ(context.use_count(), 1);
  rt.block_on(module.shutdown());
  EXPECT_FALSE(module.extra_status(*context));
}

// Builds from the host's default catalog, unlike the tests that pass their own. The host ends with
// this function, while the registry lives on through the shared pointer.
std::shared_ptr<const ModuleRegistry> production_registry() {
  ModuleHost host;
  auto built = host.build_registry();
  // The streamed `error()` is evaluated only when the check fails, so it is never read from a
  // successful result.
  EXPECT_TRUE(built) << built.error();
  return built ? *built : nullptr;
}

TEST(ModuleRegistry, SixteenModulesInOrderEachCommandOwnedOnce) {
  auto registry = production_registry();
  // Stops the test on a mismatch, which keeps the index into `kModuleOrder` in range in the loop
  // below.
  ASSERT_EQ(registry->size(), kModuleOrder.size());

  // Holds views into the modules' own command lists, so the registry must outlive the set.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < registry->size(); ++i) {
    const Module& module = *registry->modules()[i];
    EXPECT_EQ(module.name(), kModuleOrder[i]);
    EXPECT_FALSE(module.commands().empty()) << module.name();
    // Static data: the same storage on every call.
    EXPECT_EQ(module.commands().data(), module.commands().data());
    for (std::string_view type : module.commands()) {
      EXPECT_TRUE(type.starts_with("cmd:")) << type;
      // `insert` reports false for a command already seen, whether in this module or in an earlier
      // one.
      EXPECT_TRUE(seen.insert(type).second) << type << " listed twice";
      EXPECT_EQ(registry->owner_of(type), &module) << type;
    }
  }
  // The total over all modules, so adding or removing a command means changing this number.
  EXPECT_EQ(seen.size(), 72u);
  // No module owns this command, and the next check shows that lookup is case-sensitive: a capital
  // D finds no owner.
  EXPECT_EQ(registry->owner_of("cmd:host_status"), nullptr);
  EXPECT_EQ(registry->owner_of("cmd:Docker_logs"), nullptr);
  EXPECT_EQ(registry->owner_of("cmd:docker_logs")->name(), "docker");
  EXPECT_EQ(registry->owner_of("cmd:pull_inventory")->name(), "staging");
  EXPECT_EQ(registry->owner_of("cmd:handover_abort_finalize")->name(), "selfupdate");
  EXPECT_EQ(registry->owner_of("cmd:lan_discovery_config")->name(), "discovery_relay");
}

TEST(ModuleRegistry, UnbuiltModulesSayTheyAreNotInThisBuild) {
  // Static, so the lambda can use it without a capture and it stays valid for as long as the
  // module refers to it.
  static constexpr std::array<std::string_view, 2> kSpareCommands = {"cmd:spare_on",
                                                                     "cmd:spare_off"};
  util::Runtime rt(1, 1);
  auto context = std::make_shared<ModuleContext>();
  ModuleHost host({{"spare", [](ModuleHost&) { return unbuilt_module("spare", kSpareCommands); }}});
  auto registry = host.build_registry();
  ASSERT_TRUE(registry) << registry.error();
  const Module& spare = *(*registry)->modules()[0];
  ModuleStatus status = spare.status(*context);
  EXPECT_EQ(status.name, "spare");
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "not in this build");
  EXPECT_TRUE(spare.start(context).empty());
  // Commands of an unbuilt module still have an owner, so a caller gets the reason for the refusal
  // instead of finding nobody.
  EXPECT_EQ((*registry)->owner_of("cmd:spare_off"), &spare);
  auto refused = rt.block_on(spare.handle("cmd:spare_off", json::Value(), context));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "capability unavailable: spare — not in this build");
}

// Only `cmd:logs` is in both lists, yet the whole build fails and no partial registry comes back.
// The error names the command and then both modules in catalog order.
TEST(ModuleRegistry, ACommandOwnedByTwoModulesIsRefused) {
  static constexpr std::array<std::string_view, 2> kFirst = {"cmd:a", "cmd:logs"};
  static constexpr std::array<std::string_view, 1> kSecond = {"cmd:logs"};
  ModuleHost host({{"first", [](ModuleHost&) { return unbuilt_module("first", kFirst); }},
                   {"second", [](ModuleHost&) { return unbuilt_module("second", kSecond); }}});
  auto built = host.build_registry();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "command `cmd:logs` is owned by both `first` and `second`");
}

}  // namespace
}  // namespace velmora::core
