#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/serve/limits.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::gateway {
namespace {

using testing::ScopedEnv;

TEST(ListenerPorts, ValueParsing) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8300}, {"", 8300},     {"0", 8300},
      {"65536", 8300},      {"abc", 8300},  {" 8300", 8300},
      {"8300 ", 8300},      {"-1", 8300},   {"+", 8300},
      {"++9000", 8300},     {"9000", 9000}, {"+9000", 9000},
      {"65535", 65535},     {"00080", 80},  {"99999999999999999999", 8300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(parse_port_value(c.value, 8300), c.expected);
  }
}

TEST(ListenerPorts, ReadFromTheEnvironmentOnEveryCall) {
  {
    ScopedEnv data("VLMR_DATA_PORT", "+9000");
    ScopedEnv transfer("VLMR_MODEL_TRANSFER_PORT", "9001");
    EXPECT_EQ(configured_data_port(), 9000);
    EXPECT_EQ(model_transfer_port(), 9001);
  }
  {
    ScopedEnv data("VLMR_DATA_PORT", "\xff");
    ScopedEnv transfer("VLMR_MODEL_TRANSFER_PORT", nullptr);
    EXPECT_EQ(configured_data_port(), kDefaultDataPort);
    EXPECT_EQ(model_transfer_port(), kDefaultModelTransferPort);
  }
}

TEST(ListenerLimits, ValueParsingWarnsOnlyForRejectedValues) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t expected;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 256, false}, {"4096", 4096, false},
      {"+1", 1, false},           {"4097", 256, true},
      {"0", 256, true},           {"", 256, true},
      {" 10", 256, true},         {"-5", 256, true},
      {"ten", 256, true},         {"18446744073709551616", 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    log::CaptureLogs logs;
    EXPECT_EQ(parse_connection_limit("VLMR_DATA_GATEWAY_MAX_CONNS", c.value, 256, 4096),
              c.expected);
    const std::optional<log::Event> warning =
        logs.find("invalid listener connection limit; using default");
    ASSERT_EQ(warning.has_value(), c.warned);
    if (warning) {
      EXPECT_EQ(warning->level, log::Level::Warn);
      EXPECT_EQ(*warning->field("variable"), "VLMR_DATA_GATEWAY_MAX_CONNS");
      EXPECT_EQ(*warning->field("default"), 256);
      EXPECT_EQ(*warning->field("ceiling"), 4096);
    }
  }
  log::CaptureLogs logs;
  EXPECT_EQ(parse_connection_limit("VLMR_MODEL_TRANSFER_MAX_CONNS", "1024", 64, 1024), 1024u);
  EXPECT_EQ(parse_connection_limit("VLMR_MODEL_TRANSFER_MAX_CONNS", "1025", 64, 1024), 64u);
  EXPECT_TRUE(logs.contains("invalid listener connection limit; using default"));
}

// Nothing else in this binary asks for the limits, so the first read happens here.
TEST(ListenerLimits, ReadOncePerProcess) {
  {
    ScopedEnv transfer("VLMR_MODEL_TRANSFER_MAX_CONNS", "5");
    ScopedEnv data("VLMR_DATA_GATEWAY_MAX_CONNS", "4097");
    EXPECT_EQ(model_transfer_max_connections(), 5u);
    EXPECT_EQ(data_gateway_max_connections(), 256u);
  }
  ScopedEnv transfer("VLMR_MODEL_TRANSFER_MAX_CONNS", "7");
  ScopedEnv data("VLMR_DATA_GATEWAY_MAX_CONNS", "9");
  EXPECT_EQ(model_transfer_max_connections(), 5u);
  EXPECT_EQ(data_gateway_max_connections(), 256u);
}

std::vector<std::uint64_t> refusal_totals_logged(const log::CaptureLogs& logs) {
  std::vector<std::uint64_t> totals;
  for (const log::Event& event : logs.events()) {
    if (event.message != "listener saturated; connection rejected") continue;
    EXPECT_EQ(event.level, log::Level::Warn);
    EXPECT_EQ(*event.field("listener"), "model_transfer");
    EXPECT_EQ(*event.field("max_connections"), 1);
    totals.push_back(event.field("rejected_connections")->get<std::uint64_t>());
  }
  return totals;
}

TEST(ConnectionPermits, FullListenerRefusesAndLogsAtPowersOfTwo) {
  const ListenerConfig config = make_listener_config(1);
  log::CaptureLogs logs;
  std::optional<ConnectionPermit> held = try_acquire_connection(config, kModelTransferListener);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(config.counters->active_connections.load(), 1u);

  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(try_acquire_connection(config, kModelTransferListener).has_value());
  }
  EXPECT_EQ(config.counters->rejected_connections.load(), 10u);
  EXPECT_EQ(config.counters->active_connections.load(), 1u);
  EXPECT_EQ(refusal_totals_logged(logs), (std::vector<std::uint64_t>{1, 2, 4, 8}));

  held.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 0u);
  std::optional<ConnectionPermit> next = try_acquire_connection(config, kModelTransferListener);
  EXPECT_TRUE(next.has_value());
  EXPECT_EQ(config.counters->active_connections.load(), 1u);
}

// A permit moved over another ends the connection the overwritten one stood for, or the
// listener would count (and keep a slot for) a connection that no longer exists.
TEST(ConnectionPermits, MovesCountEachConnectionOnce) {
  const ListenerConfig config = make_listener_config(2);
  std::optional<ConnectionPermit> a = try_acquire_connection(config, kDataGatewayListener);
  std::optional<ConnectionPermit> b = try_acquire_connection(config, kDataGatewayListener);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(config.counters->active_connections.load(), 2u);

  ConnectionPermit moved(std::move(*a));
  a.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 2u);

  moved = std::move(*b);
  b.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 1u);
  EXPECT_EQ(config.permits->available(), 1u);
  EXPECT_TRUE(try_acquire_connection(config, kDataGatewayListener).has_value());
}

// At the limit a newcomer takes the place of the oldest connection still waiting for its client,
// with that connection's permit; connections being served keep theirs, and a newcomer that finds
// nobody waiting is refused as before.
TEST(ConnectionAdmission, FullListenerEvictsTheOldestWaiterOnly) {
  util::Runtime rt(1);
  ListenerConfig config = make_listener_config(2);
  config.eviction_grace = std::chrono::seconds(0);
  auto admit = [&] { return rt.block_on(admit_connection(config, kDataGatewayListener)); };
  log::CaptureLogs logs;
  std::optional<AdmittedConnection> oldest = admit();
  std::optional<AdmittedConnection> older = admit();
  ASSERT_TRUE(oldest && older);

  std::optional<AdmittedConnection> newcomer = admit();
  ASSERT_TRUE(newcomer.has_value());
  rt.block_on(oldest->evicted());  // completes only for the evicted one
  EXPECT_EQ(config.counters->active_connections.load(), 2u);
  EXPECT_EQ(config.counters->rejected_connections.load(), 0u);
  EXPECT_EQ(config.permits->available(), 0u);
  // Served after its eviction: it gets no permit back, so the count stays right when it ends.
  oldest->mark_served();
  oldest.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 2u);

  older->mark_served();
  newcomer->mark_served();
  newcomer->mark_served();
  EXPECT_EQ(config.waiting->waiting(), 0u);
  EXPECT_FALSE(admit().has_value());
  EXPECT_EQ(config.counters->rejected_connections.load(), 1u);
  const std::optional<log::Event> warned = logs.find("listener saturated; connection rejected");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(*warned->field("listener"), "data_gateway");
  EXPECT_EQ(*warned->field("max_connections"), 2);

  // A served connection that ends frees its permit; so does a waiting one that ends.
  newcomer.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 1u);
  std::optional<AdmittedConnection> waiting = admit();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(config.waiting->waiting(), 1u);
  waiting.reset();
  EXPECT_EQ(config.waiting->waiting(), 0u);
  EXPECT_EQ(config.counters->active_connections.load(), 1u);
  EXPECT_EQ(config.permits->available(), 1u);
}

// A connection that has not waited its grace yet is not evicted: the newcomer waits, and takes a
// permit that is freed meanwhile.
TEST(ConnectionAdmission, NewcomerWaitsForTheGraceAndTakesAFreedPermit) {
  util::Runtime rt(2);
  ListenerConfig config = make_listener_config(2);
  config.eviction_grace = std::chrono::hours(1);
  std::optional<AdmittedConnection> served =
      rt.block_on(admit_connection(config, kModelTransferListener));
  std::optional<AdmittedConnection> young =
      rt.block_on(admit_connection(config, kModelTransferListener));
  ASSERT_TRUE(served && young);
  served->mark_served();

  util::TaskHandle<std::optional<AdmittedConnection>> newcomer =
      util::spawn(rt.executor(), admit_connection(config, kModelTransferListener), "newcomer");
  served.reset();
  auto joined = rt.block_on(newcomer.join());
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  EXPECT_EQ(config.waiting->waiting(), 2u);  // the young one kept its place
  EXPECT_EQ(config.counters->active_connections.load(), 2u);
  EXPECT_EQ(config.counters->rejected_connections.load(), 0u);
}

// A kept-alive connection that has answered everything waits in line again, behind those already
// waiting, and gives way to a newcomer like a connection without a request head; once it has a
// request again it keeps its permit, and once evicted it never comes back into line.
TEST(ConnectionAdmission, IdleConnectionGoesBackInLineUntilItsNextRequest) {
  util::Runtime rt(1);
  ListenerConfig config = make_listener_config(2);
  config.eviction_grace = std::chrono::seconds(0);
  auto admit = [&] { return rt.block_on(admit_connection(config, kModelTransferListener)); };
  std::optional<AdmittedConnection> kept = admit();
  std::optional<AdmittedConnection> busy = admit();
  ASSERT_TRUE(kept && busy);
  kept->mark_served();
  busy->mark_served();
  kept->mark_idle();
  kept->mark_idle();
  EXPECT_TRUE(kept->waiting());
  EXPECT_EQ(config.waiting->waiting(), 1u);

  // Its next request takes it out of line with its permit.
  kept->mark_served();
  EXPECT_FALSE(kept->waiting());
  EXPECT_FALSE(admit().has_value());
  EXPECT_EQ(config.counters->rejected_connections.load(), 1u);

  kept->mark_idle();
  std::optional<AdmittedConnection> newcomer = admit();
  ASSERT_TRUE(newcomer.has_value());
  rt.block_on(kept->evicted());
  EXPECT_EQ(config.counters->active_connections.load(), 2u);
  EXPECT_EQ(config.permits->available(), 0u);
  kept->mark_served();
  kept->mark_idle();
  EXPECT_FALSE(kept->waiting());
  kept.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 2u);
  EXPECT_EQ(config.waiting->waiting(), 1u);  // the newcomer, before its first request head

  // The idle one goes behind a connection that was waiting before it.
  busy->mark_idle();
  std::optional<AdmittedConnection> next = admit();
  ASSERT_TRUE(next.has_value());
  rt.block_on(newcomer->evicted());
  EXPECT_TRUE(busy->waiting());
  newcomer.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 2u);
}

TEST(SocketPriority, ClassesSetPriorityAndTos) {
  struct Case {
    bool bulk;
    int priority;
    int tos;
  };
  for (const Case& c : {Case{true, 1, 0x20}, Case{false, 6, 0x88}}) {
    SCOPED_TRACE(c.bulk ? "bulk" : "interactive");
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(apply_socket_priority(fd.get(), c.bulk).has_value());
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_PRIORITY, &value, &len), 0);
    EXPECT_EQ(value, c.priority);
    len = sizeof value;
    ASSERT_EQ(::getsockopt(fd.get(), IPPROTO_IP, IP_TOS, &value, &len), 0);
    EXPECT_EQ(value, c.tos);
  }
}

TEST(SocketPriority, FailsOnlyWhenBothSettingsFail) {
  auto closed = apply_socket_priority(-1, true);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().value(), EBADF);

  // IPv6 sockets refuse IP_TOS but take SO_PRIORITY: one failure alone is not reported.
  util::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v6.valid()) {
    int tos = 0x20;
    if (::setsockopt(v6.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
      EXPECT_TRUE(apply_socket_priority(v6.get(), true).has_value());
    }
  }
}

TEST(HopByHop, ConnectionTokensAndNames) {
  const std::vector<std::string_view> values = {"Keep-Alive, X-Foo", "close"};
  const std::vector<std::string> tokens = connection_tokens(values);
  EXPECT_EQ(tokens, (std::vector<std::string>{"keep-alive", "x-foo", "close"}));
  EXPECT_TRUE(is_hop_by_hop_header("x-foo", tokens));
  EXPECT_FALSE(is_hop_by_hop_header("content-type", tokens));
  EXPECT_FALSE(is_hop_by_hop_header("X-Foo", tokens));

  struct Case {
    std::vector<std::string_view> values;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {{" ,, Upgrade ,\tTE,"}, {"upgrade", "te"}},
      {{"a,a", "A"}, {"a", "a", "a"}},
      {{"caf\xc3\xa9", "x-ok"}, {"x-ok"}},
      {{"x\x01y", "", "y"}, {"y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_tokens(c.values), c.tokens);
  }

  for (std::string_view name :
       {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
        "te", "trailers", "transfer-encoding", "upgrade"}) {
    EXPECT_TRUE(is_hop_by_hop_header(name, {})) << name;
  }
  EXPECT_FALSE(is_hop_by_hop_header("trailer", {}));
}

}  // namespace
}  // namespace velmora::gateway
