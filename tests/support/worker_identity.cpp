#include "support/worker_identity.hpp"

#include "fakes/pki.hpp"

namespace velmora::testing {

link::Identity enrolled_worker_identity() {
  const TestPki& pki = TestPki::shared();
  CertSpec spec;
  spec.common_name = "worker-1";
  spec.client_auth = true;
  TestCert cert = make_cert(spec, &pki.intermediate);
  link::Identity identity;
  identity.meta = link::IdentityMeta{"worker-1",
                                     "org-1",
                                     "worker",
                                     "2099-01-01T00:00:00Z",
                                     pki.intermediate.pin,
                                     "wss://127.0.0.1:1/ws/worker"};
  identity.key_pem = cert.key_pem;
  identity.cert_pem = cert.cert_pem;
  identity.ca_pem = pki.intermediate.cert_pem;
  return identity;
}

}  // namespace velmora::testing
