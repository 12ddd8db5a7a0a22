/*
 * Tests how the gateway's credentials are loaded from files and then kept up to date by a watcher
 * that runs while the files change. The first test runs the loader over a table of file sets. The
 * fixture writes a full set of files, builds the resolver, verifier and token cells from them and
 * starts the watcher on its own runtime; a test then replaces files and looks at those shared
 * objects and at captured log events. Changes are waited for by event or state, and the absence of
 * one by letting several periods pass.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/pki.hpp"
#include "gateway/credentials.hpp"
#include "gateway/serve/server_tls.hpp"
#include "identity.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/openssl.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CertSpec;
using testing::TempDir;
using testing::TestCert;

constexpr std::string_view kTarget = "gpu_velmora_worker::gateway";

using util::ossl::X509Ptr;

// Reads the first certificate only, the leaf in a chain; null when the text holds none.
X509Ptr parse_pem_cert(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

// Replaced whole, as the controller link writes credentials.
void put(const fs::path& path, const std::string& text) {
  // Beside its target, so the rename stays within one file system and replaces the file in one
  // step: a pass reads the old text or the new, not a part.
  const fs::path temporary = path.string() + ".new";
  testing::write_text(temporary, text);
  fs::rename(temporary, path);
}

TestCert new_ca(const char* name) {
  return testing::make_cert(CertSpec{.common_name = name, .is_ca = true}, nullptr);
}

TEST(LoadGatewayCredentials, RequiresKeyCertificateAndDataToken) {
  const TestCert& leaf = testing::TestPki::shared().leaf;
  // The data token has to come back trimmed, "\ttoken-1\n" as "token-1", while the certificate
  // keeps its extra line break.
  const std::map<std::string, std::string> complete = {
      {"data_gateway_key.pem", leaf.key_pem},
      {"data_gateway_cert.pem", leaf.cert_pem + "\n"},
      {"data_token", "\ttoken-1\n"},
  };
  // A case is the complete set with changes laid over it. data_token stands for two things: the
  // token expected and, when empty, that the load must give nothing. An unusable metrics token
  // only leaves metrics_token empty, while an unusable key, certificate or data token fails the
  // load.
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> changes;  // nullopt: the file is missing
    std::optional<std::string> data_token;                      // none: no credentials
    std::optional<std::string> metrics_token;
  };
  const std::vector<Case> cases = {
      {"complete", {}, "token-1", std::nullopt},
      {"metrics token", {{"metrics_scrape_token", " scrape \r\n"}}, "token-1", "scrape"},
      {"blank metrics token", {{"metrics_scrape_token", " \n"}}, "token-1", std::nullopt},
      {"metrics token not UTF-8", {{"metrics_scrape_token", "s\xff"}}, "token-1", std::nullopt},
      {"blank data token", {{"data_token", " \n "}}, std::nullopt, std::nullopt},
      {"no data token", {{"data_token", std::nullopt}}, std::nullopt, std::nullopt},
      {"no key", {{"data_gateway_key.pem", std::nullopt}}, std::nullopt, std::nullopt},
      {"blank key", {{"data_gateway_key.pem", "\n\n"}}, std::nullopt, std::nullopt},
      {"key not UTF-8",
       {{"data_gateway_key.pem", leaf.key_pem + "\xc0"}},
       std::nullopt,
       std::nullopt},
      {"no certificate", {{"data_gateway_cert.pem", std::nullopt}}, std::nullopt, std::nullopt},
      {"blank certificate", {{"data_gateway_cert.pem", "\t"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::map<std::string, std::optional<std::string>> files(complete.begin(), complete.end());
    for (const auto& [name, text] : c.changes) files[name] = text;
    for (const auto& [name, text] : files) {
      if (text) testing::write_text(dir.path() / name, *text);
    }
    const std::optional<GatewayCredentials> loaded = load_gateway_credentials(dir.path());
    ASSERT_EQ(loaded.has_value(), c.data_token.has_value()) << c.name;
    if (!loaded) continue;
    EXPECT_EQ(loaded->data_token, *c.data_token) << c.name;
    EXPECT_EQ(loaded->metrics_scrape_token, c.metrics_token) << c.name;
    // The PEM texts are kept exactly as read: the watcher compares them with later reads.
    EXPECT_EQ(loaded->key_pem, leaf.key_pem) << c.name;
    EXPECT_EQ(loaded->cert_pem, leaf.cert_pem + "\n") << c.name;
    EXPECT_EQ(data_gateway_key_path(dir.path()), leaf.key_pem) << c.name;
  }
}

// Runs the watcher on rt_ while the test body changes the files, so a check after a change has to
// wait for the watcher first.
class GatewayCredentialWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path());
    write_identity("node-1", workers_.cert_pem);
    write_leaf(leaf_);
    put(dir_ / "data_token", "token-1\n");
  }

  void TearDown() override {
    // Not valid if start() gave up early. Otherwise the watcher is aborted and joined, so it no
    // longer uses changed_ or the files when the members are destroyed.
    if (!watcher_.valid()) return;
    watcher_.abort();
    (void)rt_.block_on(watcher_.join());
  }

  // Four files, replaced one after the other with identity.json last, so a pass in between can see
  // the new CA with the old worker id.
  void write_identity(std::string_view worker_id, const std::string& ca_pem) {
    link::IdentityMeta meta{std::string(worker_id), "org", "worker",
                            "2030-01-01T00:00:00Z", "pin", ""};
    put(dir_ / "key.pem", "key");
    put(dir_ / "cert.pem", "cert");
    put(dir_ / "ca.pem", ca_pem);
    put(dir_ / "identity.json", *link::serialize_identity_meta(meta));
  }
  void write_leaf(const TestCert& leaf) {
    put(dir_ / "data_gateway_cert.pem", leaf.cert_pem + server_ca_.cert_pem);
    put(dir_ / "data_gateway_key.pem", leaf.key_pem);
  }
  TestCert new_leaf() {
    return testing::make_cert(CertSpec{.common_name = "gateway", .server_auth = true}, &server_ca_);
  }

  // The gateway's start: its cells and plug-ins made from the files, then the watcher.
  // `before_watch` runs between the load and the watcher's first step.
  void start(std::chrono::milliseconds period = 40ms, util::Watch<std::uint64_t>* changed = nullptr,
             const std::function<void()>& before_watch = {}) {
    // Read before the files are: a signal given after this point is newer than seen_version, so
    // the watcher can tell that what was loaded may be out of date.
    const std::uint64_t seen_version = changed != nullptr ? changed->version() : 0;
    const std::optional<GatewayCredentials> credentials = load_gateway_credentials(dir_.path());
    // A failed ASSERT leaves start() only, not the test that called it; watcher_ then stays
    // invalid.
    ASSERT_TRUE(credentials);
    auto identity = link::load_identity(dir_.path());
    ASSERT_TRUE(identity);
    auto key = build_server_certified_key(credentials->cert_pem, credentials->key_pem);
    ASSERT_TRUE(key) << key.error().to_string();
    auto ca = build_worker_ca_verifier(identity->ca_pem);
    ASSERT_TRUE(ca) << ca.error().to_string();
    resolver_ = std::make_shared<ReloadingResolver>(*key);
    verifier_ = std::make_shared<ReloadingClientVerifier>(*ca);
    data_token_ = std::make_shared<SwapCell<std::string>>(credentials->data_token);
    metrics_token_ =
        std::make_shared<SwapCell<std::optional<std::string>>>(credentials->metrics_scrape_token);
    worker_id_ = std::make_shared<SwapCell<std::string>>(identity->meta.worker_id);
    // The PEM texts come from the same load as the objects above, so the watcher starts out
    // comparing with what is in service. The test keeps its own pointers to see the swaps.
    GatewayCredentialWatch watch{dir_.path(),
                                 resolver_,
                                 data_token_,
                                 metrics_token_,
                                 worker_id_,
                                 verifier_,
                                 credentials->cert_pem,
                                 credentials->key_pem,
                                 identity->ca_pem,
                                 changed,
                                 period,
                                 seen_version};
    if (before_watch) before_watch();
    watcher_ = util::spawn(rt_.executor(), watch_gateway_credentials(std::move(watch)), "watch");
  }

  std::vector<log::Event> events(std::string_view message) const {
    std::vector<log::Event> found;
    for (const log::Event& e : logs_.events()) {
      if (e.message == message && e.target == kTarget) found.push_back(e);
    }
    return found;
  }
  std::size_t count(std::string_view message) const { return events(message).size(); }
  // Counts from the start of the test, not from the call: waiting for a second reload needs times
  // = 2.
  bool logged(std::string_view message, std::size_t times = 1) {
    return testing::eventually([&] { return count(message) >= times; });
  }
  std::string last_error(std::string_view message) const {
    const auto found = events(message);
    if (found.empty() || found.back().field("error") == nullptr) return "<none>";
    return found.back().field("error")->get<std::string>();
  }
  // Long enough for several passes of the 40 ms period.
  static void let_passes_run() { std::this_thread::sleep_for(300ms); }

  std::string served_leaf() const { return der_of(resolver_->current()->leaf()); }
  bool accepts(const TestCert& client) const {
    X509Ptr cert = parse_pem_cert(client.cert_pem);
    return verifier_->verify(cert.get(), {}).has_value();
  }

  // Members are built in this order and destroyed in reverse: logs_ captures before the runtime
  // starts and outlasts it, and server_ca_ has to precede leaf_, which new_leaf() signs with it.
  log::CaptureLogs logs_;
  util::Runtime rt_{2};
  TempDir dir_;
  TestCert server_ca_ = new_ca("server ca");
  TestCert workers_ = new_ca("worker ca");
  TestCert leaf_ = new_leaf();
  std::shared_ptr<ReloadingResolver> resolver_;
  std::shared_ptr<ReloadingClientVerifier> verifier_;
  std::shared_ptr<SwapCell<std::string>> data_token_;
  std::shared_ptr<SwapCell<std::optional<std::string>>> metrics_token_;
  std::shared_ptr<SwapCell<std::string>> worker_id_;
  // Outlives the watcher, which the tear-down stops.
  util::Watch<std::uint64_t> changed_{0};
  util::TaskHandle<void> watcher_;
};

TEST_F(GatewayCredentialWatchTest, TokensChangeOnlyWhenTheirTextDoes) {
  start();
  put(dir_ / "data_token", "token-1");  // new time and length, same token
  let_passes_run();
  EXPECT_EQ(count("data gateway: data token rotated"), 0u);

  put(dir_ / "data_token", "token-2\n");
  ASSERT_TRUE(logged("data gateway: data token rotated"));
  EXPECT_EQ(*data_token_->load(), "token-2");

  put(dir_ / "metrics_scrape_token", "scrape-1");
  ASSERT_TRUE(logged("data gateway: metrics-scrape token updated"));
  EXPECT_EQ(*metrics_token_->load(), "scrape-1");
  // Removal counts as an update to no token, hence the second event.
  fs::remove(dir_ / "metrics_scrape_token");
  ASSERT_TRUE(logged("data gateway: metrics-scrape token updated", 2));
  EXPECT_EQ(*metrics_token_->load(), std::nullopt);

  // Once the changes are taken in, further passes must stay quiet. The counts are exact here,
  // where logged() only asks for at least so many.
  let_passes_run();
  EXPECT_EQ(count("data gateway: data token rotated"), 1u);
  EXPECT_EQ(count("data gateway: metrics-scrape token updated"), 2u);
  EXPECT_EQ(count("data gateway: server leaf reloaded"), 0u);
  EXPECT_EQ(count("data gateway: worker client CA reloaded"), 0u);
}

TEST_F(GatewayCredentialWatchTest, ASignalStartsAPassBeforeThePeriodEnds) {
  util::Watch<std::uint64_t>& changed = changed_;
  // With a period of an hour, an update seen while logged() waits has to come from the signal.
  start(1h, &changed);
  put(dir_ / "metrics_scrape_token", "scrape-1");
  changed.set(changed.get() + 1);
  ASSERT_TRUE(logged("data gateway: metrics-scrape token updated"));
  EXPECT_EQ(*metrics_token_->load(), "scrape-1");

  // Another length: the file's time stamp may not have moved since the fixture wrote it.
  put(dir_ / "data_token", "token-22\n");
  changed.set(changed.get() + 1);
  ASSERT_TRUE(logged("data gateway: data token rotated"));
  EXPECT_EQ(*data_token_->load(), "token-22");
}

TEST_F(GatewayCredentialWatchTest, ASignalGivenBeforeTheWatcherFirstRunsIsKept) {
  // The controller may rotate a token between the gateway's load and its watcher's start.
  util::Watch<std::uint64_t>& changed = changed_;
  // The callback runs after seen_version was read and the old token loaded. If the watcher took
  // the current version as its starting point, it would sleep for the hour with "token-1" in
  // service.
  start(1h, &changed, [&] {
    put(dir_ / "data_token", "token-22\n");
    changed.set(changed.get() + 1);
  });
  ASSERT_TRUE(logged("data gateway: data token rotated"));
  EXPECT_EQ(*data_token_->load(), "token-22");
}

TEST_F(GatewayCredentialWatchTest, ABadLeafLeavesTheOldOneInServiceUntilThePairIsWhole) {
  start();
  const TestCert second = new_leaf();
  write_leaf(second);
  ASSERT_TRUE(logged("data gateway: server leaf reloaded"));
  EXPECT_EQ(served_leaf(), second.der);
  // Held to compare by pointer: a refused reload must leave this very object in place, not an
  // equal one built anew.
  const auto in_service = resolver_->current();

  // write_leaf puts one file after the other, so a pass between them may already have refused
  // a half-written pair: this refusal is known by its own text, not by a count.
  put(dir_ / "data_gateway_cert.pem", "no certificate here\n");
  ASSERT_TRUE(testing::eventually([&] {
    return last_error("data gateway: leaf reload failed") == "tls: no server cert in PEM";
  }));
  EXPECT_EQ(resolver_->current(), in_service);

  // Back to the pair in service, then a new key ahead of its certificate: the key alone is
  // looked at too, and refused while it does not fit.
  put(dir_ / "data_gateway_cert.pem", second.cert_pem + server_ca_.cert_pem);
  const TestCert third = new_leaf();
  // The key of third meets the certificate of second, so the pair is refused although both files
  // are well formed.
  put(dir_ / "data_gateway_key.pem", third.key_pem);
  ASSERT_TRUE(testing::eventually([&] {
    return last_error("data gateway: leaf reload failed") ==
           "tls: server key does not match the certificate";
  }));
  EXPECT_EQ(resolver_->current(), in_service);

  put(dir_ / "data_gateway_cert.pem", third.cert_pem);
  ASSERT_TRUE(testing::eventually([&] { return served_leaf() == third.der; }));
  // One event for second and one for third; logged() waits, so it does not matter whether the swap
  // or its event comes first.
  EXPECT_TRUE(logged("data gateway: server leaf reloaded", 2));
}

TEST_F(GatewayCredentialWatchTest, AFailedLeafIsReadAgainWhenItsFilesLookUnchanged) {
  start();
  const TestCert second = new_leaf();
  std::string broken = second.cert_pem;
  // Both strings are 17 characters, so the length stays as it was while the PEM marker is no
  // longer recognised.
  broken.replace(broken.find("BEGIN CERTIFICATE"), 17, "BEGIN CERTIFICATX");
  put(dir_ / "data_gateway_key.pem", second.key_pem);
  put(dir_ / "data_gateway_cert.pem", broken);
  ASSERT_TRUE(testing::eventually([&] {
    return last_error("data gateway: leaf reload failed") == "tls: no server cert in PEM";
  }));

  // Rewritten within the same clock tick: same length, same modification time.
  const fs::path cert_path = dir_ / "data_gateway_cert.pem";
  const fs::path temporary = dir_ / "cert.tmp";
  testing::write_text(temporary, second.cert_pem);
  // The time stamp is copied before the rename, which keeps it, so the file does not show a newer
  // time at any moment. A watcher that skipped files by length and time alone would stay with the
  // old leaf; a failed pair has to be read regardless.
  fs::last_write_time(temporary, fs::last_write_time(cert_path));
  fs::rename(temporary, cert_path);
  ASSERT_TRUE(logged("data gateway: server leaf reloaded"));
  EXPECT_EQ(served_leaf(), second.der);
}

TEST_F(GatewayCredentialWatchTest, WithoutTheKeyFileNothingIsTouched) {
  start();
  // Without the key, changes to the certificate, both tokens and the identity must all be left
  // alone, not only the leaf.
  fs::remove(dir_ / "data_gateway_key.pem");
  const TestCert second = new_leaf();
  const TestCert other_workers = new_ca("other worker ca");
  put(dir_ / "data_gateway_cert.pem", second.cert_pem);
  put(dir_ / "data_token", "token-2");
  put(dir_ / "metrics_scrape_token", "scrape-1");
  write_identity("node-2", other_workers.cert_pem);
  let_passes_run();
  // Counts events of every target and message, so a logged refusal would fail the test too.
  EXPECT_EQ(logs_.events().size(), 0u);
  EXPECT_EQ(served_leaf(), leaf_.der);
  EXPECT_EQ(*data_token_->load(), "token-1");
  EXPECT_EQ(*metrics_token_->load(), std::nullopt);
  EXPECT_EQ(*worker_id_->load(), "node-1");

  // With the key back, the waiting changes are taken in. Only two events are waited for; the data
  // token and the CA are checked at once, so the test counts on them being in place when the
  // identity event is logged.
  put(dir_ / "data_gateway_key.pem", second.key_pem);
  ASSERT_TRUE(logged("data gateway: server leaf reloaded"));
  ASSERT_TRUE(logged("data gateway: source node identity reloaded"));
  EXPECT_EQ(served_leaf(), second.der);
  EXPECT_EQ(*data_token_->load(), "token-2");
  EXPECT_EQ(*worker_id_->load(), "node-2");
  EXPECT_EQ(count("data gateway: worker client CA reloaded"), 1u);
}

TEST_F(GatewayCredentialWatchTest, WorkerCaAndWorkerIdFollowTheIdentityRecord) {
  start();
  const TestCert next_workers = new_ca("next worker ca");
  const TestCert old_client =
      testing::make_cert(CertSpec{.common_name = "worker", .client_auth = true}, &workers_);
  const TestCert new_client =
      testing::make_cert(CertSpec{.common_name = "worker", .client_auth = true}, &next_workers);
  ASSERT_FALSE(accepts(new_client));

  put(dir_ / "ca.pem", workers_.cert_pem + next_workers.cert_pem);
  ASSERT_TRUE(logged("data gateway: worker client CA reloaded"));
  EXPECT_TRUE(accepts(new_client));
  EXPECT_TRUE(accepts(old_client));

  // A file without a certificate must leave the bundle of both CAs in force, which the new client
  // still passing shows.
  put(dir_ / "ca.pem", "not a CA\n");
  ASSERT_TRUE(logged("data gateway: worker client CA reload failed"));
  EXPECT_EQ(last_error("data gateway: worker client CA reload failed"),
            "tls: no worker CA cert in PEM");
  EXPECT_TRUE(accepts(new_client));

  // The CA and the id change together here but are reported separately, so each event is waited
  // for. This is the second CA reload, as the failed one logs another message.
  write_identity("node-2", next_workers.cert_pem);
  ASSERT_TRUE(logged("data gateway: source node identity reloaded"));
  EXPECT_EQ(*worker_id_->load(), "node-2");
  ASSERT_TRUE(logged("data gateway: worker client CA reloaded", 2));
  EXPECT_FALSE(accepts(old_client));

  // With the record gone, the last good worker id and CA stay in use. The error text is left open;
  // only its presence is checked.
  fs::remove(dir_ / "identity.json");
  ASSERT_TRUE(logged("data gateway: worker identity reload failed"));
  EXPECT_NE(last_error("data gateway: worker identity reload failed"), "<none>");
  EXPECT_EQ(*worker_id_->load(), "node-2");
  EXPECT_TRUE(accepts(new_client));
}

}  // namespace
}  // namespace velmora::gateway
