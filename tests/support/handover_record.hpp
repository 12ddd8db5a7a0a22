// A hand-over record for tests of the hand-over's store, driver and commands.
#pragma once

#include "handover/store.hpp"

namespace velmora::testing {

// A record in `state` whose old generation is this test process (alive, with its real start
// ticks), claimable for the usual window from now: generation 00112233445566778899aabbccddeeff,
// token "c" x 64, expected artifact "d" x 64, replacement port 8302, old port 8300. Tests change
// what they need.
update::HandoverRecord own_handover_record(
    update::HandoverState state = update::HandoverState::Prepared);

}  // namespace velmora::testing
