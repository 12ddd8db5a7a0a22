// The identity of a worker enrolled with the fake controller, for tests that run controller
// sessions.
#pragma once

#include "identity.hpp"

namespace velmora::testing {

// "worker-1" of "org-1": a client certificate that the test PKI's intermediate issued, with that
// intermediate as its CA and its pin.
link::Identity enrolled_worker_identity();

}  // namespace velmora::testing
