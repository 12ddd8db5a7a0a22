/*
 * Drives the worker's side of the controller connection without a socket. The message tests push
 * text frames through handle_controller_message and then look at what it left behind: a session
 * outcome, a reply, files in the identity directory, log lines or the release base. Where a module
 * waits for an answer, the test spawns the request, reads its id from the outgoing message and
 * plays the controller by sending a frame with that id. The registration tests call the building
 * functions directly and compare payload, handover fields, gateway port and key file. The release
 * base and environment variables belong to the whole process, so tests set them before relying on
 * them.
 */
#include "connection/handling.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/register.hpp"
#include "handover/store.hpp"
#include "lib.hpp"
#include "modules/staging/peer/grant.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::link {
namespace {

using namespace std::chrono_literals;

// One session's worth of state around handle_controller_message, without a socket.
struct Handling {
  // Blocks until the handler has finished, so outcome, files and logs can be checked as soon as
  // this returns. Replies to commands are awaited with next_message instead.
  void handle(std::string text) {
    // The targets are moved into the handler, so each message gets a new set. They point at
    // members of this fixture, which therefore has to outlive the call.
    MessageTargets targets{kit.registry(), kit.context(), &commands, &outcome,
                           dir.path() / "identity"};
    rt.block_on(handle_controller_message(std::move(text), std::move(targets)));
  }

  // Must stay the first member: dir and rt are references taken from it, and members are
  // initialised in order of declaration.
  testing::ModuleKit kit;
  const testing::TempDir& dir = kit.dir();
  util::Runtime& rt = kit.rt();
  core::Gate commands{"controller commands"};
  OutcomeSlot outcome;
};

// The payload is spliced in as raw JSON, so callers pass an object, array or literal, not plain
// text. Doubled braces are fmt's escape for single ones.
std::string frame(std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"type":"{}","payload":{},"timestamp":1}})", type, payload);
}

TEST(ControllerMessages, RegistrationRejectionsBecomeOutcomes) {
  // Stands in as the received revision when a mismatch payload names none; a missing expected
  // revision is reported as "unknown".
  const std::string own(core::kProtocolRevision);
  struct Case {
    // Usually an object. The last case is an array read by position, with the reason at index 1
    // and the expected revision at index 3.
    std::string payload;
    std::optional<SessionOutcome> expected;
  };
  const std::vector<Case> cases = {
      {R"({"reason":"protocol_mismatch"})", SessionProtocolMismatch{"unknown", own, {}, {}}},
      {R"({"reason":"protocol_mismatch","releaseBase":"https://c/r","buildId":"  "})",
       SessionProtocolMismatch{"unknown", own, {}, {}}},
      {R"({"reason":"protocol_mismatch","expectedRevision":"e","receivedRevision":"r",
           "releaseBase":" https://c/r ","buildId":"b1"})",
       SessionProtocolMismatch{"e", "r", "https://c/r", "b1"}},
      {R"({"reason":"not_leader","leader_addr":"10.0.0.2:9443"})",
       SessionRedirect{"wss://10.0.0.2:9443/ws/worker"}},
      {R"({"leader_addr":"https://ctl.example"})",
       SessionRedirect{"wss://ctl.example:8443/ws/worker"}},
      {R"({"leader_addr":"host:port"})", SessionRedirect{"wss://invalid.localhost:0/ws/worker"}},
      {R"({"reason":"full"})", SessionRejected{}},
      {R"({"reason":5,"leader_addr":"10.0.0.2"})", SessionRejected{}},
      {R"(["controller:register_rejected","protocol_mismatch",null,"e2",null,null,null])",
       SessionProtocolMismatch{"e2", own, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // A new fixture per case keeps an outcome set by one payload from passing for the next one's.
    Handling h;
    h.handle(frame("controller:register_rejected", c.payload));
    EXPECT_EQ(h.outcome, c.expected);
  }
}

TEST(ControllerMessages, NonEnvelopesAndForeignTypesChangeNothing) {
  log::CaptureLogs logs;
  Handling h;
  // From not JSON at all, through JSON of the wrong shape and a numeric type, to proper envelopes
  // whose type is not handled here. They can share one fixture because none may leave a trace.
  const std::vector<std::string> texts = {"",
                                          "null",
                                          "[1,2]",
                                          R"({"type":5,"payload":{},"timestamp":1})",
                                          frame("controller:hello", "{}"),
                                          frame("worker:register", "{}")};
  for (const auto& text : texts) h.handle(text);
  EXPECT_FALSE(h.outcome.has_value());
  EXPECT_EQ(h.commands.running(), 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST(ControllerMessages, AcknowledgementWritesOnlyCompleteCredentialPairs) {
  log::CaptureLogs logs;
  Handling h;
  const auto dir = h.dir.path() / "identity";
  // Seeds a value so that the clearing checked below is visible; an unset base would pass without
  // it.
  set_release_base(std::string("https://old"));
  h.handle(frame("controller:register_ack", R"({"dataGatewayCert":"CERT"})"));
  // The frame carries a certificate but no data token, and half a pair is not written.
  EXPECT_FALSE(std::filesystem::exists(dir / "data_gateway_cert.pem"));
  EXPECT_FALSE(logs.contains("data-gateway credentials updated"));
  // An acknowledgement without a release base clears the one kept.
  EXPECT_EQ(core::release_base(), std::nullopt);

  // A certificate that cannot be replaced leaves the token alone; the other credentials go on.
  std::filesystem::create_directories(dir / "data_gateway_cert.pem" / "blocked");
  // The certificate's path is now a directory with something in it, so no file can be renamed over
  // it.
  h.handle(frame("controller:register_ack",
                 R"({"dataGatewayCert":"CERT","dataToken":"T","modelTransferToken":"M",
                     "releaseBase":"///"})"));
  EXPECT_TRUE(logs.contains("failed to persist data-gateway credentials"));
  // A token on disk here would belong to a certificate that was never stored.
  EXPECT_FALSE(std::filesystem::exists(dir / "data_token"));
  EXPECT_EQ(testing::read_text(dir / "model_transfer_token"), "M");
  EXPECT_TRUE(logs.contains("model-transfer credentials updated"));
  // A base made only of slashes counts as none.
  EXPECT_EQ(core::release_base(), std::nullopt);

  // A payload of the wrong shape saves nothing.
  h.handle(frame("controller:register_ack", R"({"metricsScrapeToken":7})"));
  EXPECT_FALSE(std::filesystem::exists(dir / "metrics_scrape_token"));
}

TEST(ControllerMessages, WaitedForAnswersAreDeliveredOnce) {
  log::CaptureLogs logs;
  Handling h;
  core::ModuleHost& host = h.kit.host();
  // Takes the next outgoing message and returns the id that the answer must repeat. If nothing
  // arrives within five seconds the check fails and the id is empty, which avoids reading a
  // missing message.
  auto id_of_request = [&h] {
    auto request = h.kit.next_message(5s);
    EXPECT_TRUE(request);
    return request ? std::string(request->payload["requestId"]) : std::string();
  };
  auto payload = [](const std::string& id) { return json::OJson{{"requestId", id}}; };
  // Spawned because the request stays pending until its answer arrives, and this thread has to
  // supply that answer.
  auto advice = util::spawn(
      h.rt.executor(),
      host.ask<core::CmdEvictionAdviceResponsePayload>(core::kEvictionAdvice, payload, 5s),
      "advice");
  const std::string ev1 = id_of_request();
  const std::string answer =
      frame("cmd:eviction_advice_response",
            R"({"requestId":")" + ev1 + R"(","allowed":[{"hfRepo":"org/m","revision":null}]})");
  h.handle(answer);
  auto delivered = h.rt.block_on(advice.join());
  // Two layers: the outer one says the task ran to its end, the inner one that the request got an
  // answer.
  ASSERT_TRUE(delivered && delivered->has_value());
  EXPECT_EQ((*delivered)->allowed,
            (std::vector<core::EvictionAllowedModel>{{"org/m", std::nullopt}}));
  EXPECT_FALSE(logs.contains("ignored malformed, unknown or late eviction advice response"));
  // The first delivery ended the wait for this id, so the same frame now finds nobody waiting and
  // is only logged.
  h.handle(answer);
  EXPECT_TRUE(logs.contains("ignored malformed, unknown or late eviction advice response"));

  // The extra predicate decides which answers count. One with both grant and error is turned away
  // without ending the wait, so the later frame with the same id and only an error still completes
  // the request.
  auto grant =
      util::spawn(h.rt.executor(),
                  host.ask<core::CmdTransferGrantRefreshResponsePayload>(
                      core::kTransferGrantRefresh, payload, 5s, core::is_grant_refresh_answer),
                  "grant");
  const std::string g1 = id_of_request();
  h.handle(frame("cmd:transfer_grant_refresh_response",
                 R"({"requestId":")" + g1 + R"(","grant":"G","error":"E"})"));
  EXPECT_TRUE(logs.contains("ignored malformed, unknown or late transfer grant refresh response"));
  h.handle(frame("cmd:transfer_grant_refresh_response",
                 R"({"requestId":")" + g1 + R"(","error":"denied"})"));
  auto refused = h.rt.block_on(grant.join());
  // A refusal is still a delivered answer: the inner value is present and carries the error.
  ASSERT_TRUE(refused && refused->has_value());
  EXPECT_EQ((*refused)->grant, std::nullopt);
  EXPECT_EQ((*refused)->error, "denied");
}

TEST(ControllerMessages, AGrantRefreshIsAnsweredThroughTheReaderAndALateAnswerIsIgnored) {
  log::CaptureLogs logs;
  Handling h;
  // The cell starts with grant G1. Each refresh below names the grant the cell holds at that
  // moment, G1 first and G2 after the renewal.
  auto cell = staging::new_peer_grant_refresh("peer-1", "models", "org/m", "abc", "G1");
  auto request_id = [&h] {
    auto request = h.kit.next_message(5s);
    return request ? std::string(request->payload["requestId"]) : std::string();
  };
  auto answered = util::spawn(h.rt.executor(),
                              staging::refresh_peer_grant(cell, h.kit.context(), "G1"), "answered");
  const std::string first = request_id();
  h.handle(frame("cmd:transfer_grant_refresh_response",
                 R"({"requestId":")" + first + R"(","grant":"G2"})"));
  auto renewed = h.rt.block_on(answered.join());
  ASSERT_TRUE(renewed && renewed->has_value());
  EXPECT_EQ(**renewed, "G2");
  EXPECT_FALSE(logs.contains("ignored malformed, unknown or late transfer grant refresh response"));

  // The short limit lets the request expire. Its id is read first and the task joined before
  // answering, so the G3 frame is certain to be late.
  auto unanswered =
      util::spawn(h.rt.executor(), staging::refresh_peer_grant(cell, h.kit.context(), "G2", 100ms),
                  "unanswered");
  const std::string second = request_id();
  auto timed_out = h.rt.block_on(unanswered.join());
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, std::unexpected(std::string(staging::kGrantRefreshTimedOut)));
  h.handle(frame("cmd:transfer_grant_refresh_response",
                 R"({"requestId":")" + second + R"(","grant":"G3"})"));
  EXPECT_TRUE(logs.contains("ignored malformed, unknown or late transfer grant refresh response"));
  // The late G3 did not reach the cell, which keeps the last grant received in time.
  EXPECT_EQ(h.rt.block_on(staging::lookup_peer_grant(cell->grant)), "G2");
}

TEST(ControllerMessages, ACommandWithoutRequestIdIsAnsweredWithAnEmptyOne) {
  Handling h;
  // The null payload has no place for a request id, yet the sender still gets an error reply, with
  // an empty string as the id.
  h.handle(R"({"type":"cmd:nothing","payload":null,"timestamp":1})");
  auto reply = h.kit.next_message(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, "worker:command_response");
  EXPECT_EQ(reply->payload["requestId"], "");
  EXPECT_EQ(reply->payload["error"], "not implemented: cmd:nothing");
}

// ---- registration pieces ---------------------------------------------------------------------

TEST(Registration, TextsAreCutToWholeCharactersAndOptionalKeysKeepTheirPlace) {
  RegisterInputs in;
  in.node_id = "n";
  in.installation_id = "i";
  // Longer than the 253 units allowed for the top-level hostname; the copy inside serverInfo is
  // sent uncut.
  in.host.hostname = std::string(300, 'h');
  in.host.os = "linux";
  in.build.build_id = "b";
  // 252 units then a character outside the BMP (2 units): it does not fit and is dropped whole.
  in.display_name = std::string(252, 'd') + "\xF0\x9F\x98\x80";
  in.controller = ControllerEndpoint{"ctl", 9443};
  in.data_host = "dh";
  in.data_gateway_csr = "CSR";
  in.handover = HandoverRegistration{"g", 1, 2, "a", 3};
  in.capabilities.data_gateway_port = 8300;
  const json::OJson payload = register_payload(in);
  std::vector<std::string> keys;
  // Keys are collected in the payload's own order, so the comparison fails on a moved key as well
  // as on a missing one.
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "nodeId", "installationId", "hostname", "displayName", "version", "buildInfo",
                      "capabilities", "serverInfo", "labels", "controllerHost", "controllerPort",
                      "dataHost", "dataGatewayCsr", "handoverGeneration",
                      "handoverPreviousGatewayPort", "handoverStartedAtMs",
                      "handoverAbortGeneration", "handoverReplacementGatewayPort"}));
  EXPECT_EQ(payload["hostname"], std::string(253, 'h'));
  EXPECT_EQ(payload["serverInfo"]["hostname"], std::string(300, 'h'));
  EXPECT_EQ(payload["displayName"], std::string(252, 'd'));
  // An unset server detail is sent as null.
  EXPECT_EQ(payload["serverInfo"]["cpu_model"], nullptr);
}

TEST(Registration, HandoverKeysFollowTheRecord) {
  testing::TempDir dir;
  const auto path = update::handover_record_path(dir.path());
  update::HandoverRecord record;
  record.generation = "gen";
  record.token = "tok";
  // The record names this very process by pid and start ticks, so the calls below can act as the
  // old process simply by passing the real pid.
  record.old_pid = static_cast<std::uint32_t>(::getpid());
  record.old_start_ticks = update::read_process_identity().value();
  record.gateway_port = 9001;
  record.old_gateway_port = 9000;
  record.created_at_ms = 1234;
  record.state = update::HandoverState::OldResumed;
  ASSERT_TRUE(update::write_handover_record(path, record).has_value());
  const auto pid = static_cast<std::uint32_t>(::getpid());

  // With a handover environment the process is the replacement. A matching generation adds the old
  // port 9000 and start time 1234 from the record; another generation is announced alone.
  const update::HandoverEnv env{"gen", "tok", 9001, 42};
  EXPECT_EQ(handover_registration(env, path, pid),
            (HandoverRegistration{"gen", 9000, 1234, std::nullopt, std::nullopt}));
  const update::HandoverEnv other{"other", "tok", 9001, 42};
  EXPECT_EQ(handover_registration(other, path, pid), (HandoverRegistration{"other"}));
  // Without that environment, the pid decides. The old process, having resumed, reports the
  // aborted generation and the replacement's port 9001; a different pid or a missing record yields
  // nothing.
  EXPECT_EQ(handover_registration(std::nullopt, path, pid),
            (HandoverRegistration{std::nullopt, std::nullopt, 1234, "gen", 9001}));
  EXPECT_EQ(handover_registration(std::nullopt, path, pid + 1), HandoverRegistration{});
  EXPECT_EQ(handover_registration(std::nullopt, dir.path() / "missing.json", pid),
            HandoverRegistration{});
}

TEST(Registration, AnnouncesTheBoundGatewayPortElseTheOneItWillBind) {
  testing::ScopedEnv data_port("VLMR_DATA_PORT", "9100");
  // Unset so that a value inherited from the surrounding environment cannot steer the first two
  // checks.
  testing::ScopedEnv generation("VLMR_HANDOVER_GENERATION", std::nullopt);
  // Zero means no port is bound yet, so the configured 9100 is announced; a bound port takes
  // precedence over it.
  EXPECT_EQ(announced_gateway_port(0), 9100);
  EXPECT_EQ(announced_gateway_port(41234), 41234);
  {
    testing::ScopedEnv g("VLMR_HANDOVER_GENERATION", "gen");
    testing::ScopedEnv t("VLMR_HANDOVER_TOKEN", "tok");
    testing::ScopedEnv p("VLMR_HANDOVER_GATEWAY_PORT", "9200");
    testing::ScopedEnv o("VLMR_HANDOVER_OLD_PID", "42");
    // During a handover the port given for it, 9200, wins over the configured 9100.
    EXPECT_EQ(announced_gateway_port(0), 9200);
  }
  const core::RegistrationContributions modules;
  // No fallback applies here: without a port the capability stays unset.
  EXPECT_EQ(registration_capabilities(modules, 0, std::nullopt).data_gateway_port, std::nullopt);
  EXPECT_EQ(registration_capabilities(modules, 0, 41234).data_gateway_port, 41234);
}

TEST(Registration, DataGatewayKeyIsMadeOnceAndReused) {
  testing::TempDir dir;
  // None of these three levels exists yet, so the call has to create them all.
  const auto identity_dir = dir.path() / "not" / "yet" / "identity";
  const auto key_path = identity_dir / "data_gateway_key.pem";
  const auto first = data_gateway_csr(identity_dir);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with("-----BEGIN CERTIFICATE REQUEST-----")) << *first;
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask strips the file type bits; what remains must let only the owner read and write the
  // private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read before the second call, so that a rewritten key would show up as a difference.
  const std::string key = testing::read_text(key_path);

  // The gateway certificate the controller signed must stay valid: same key, same request.
  const auto second = data_gateway_csr(identity_dir);
  ASSERT_TRUE(second.has_value());
  // Equal text requires the signature to repeat too, not only the key.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(testing::read_text(key_path), key);
}

}  // namespace
}  // namespace velmora::link
