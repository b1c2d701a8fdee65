#pragma once

// Waiting in tests for the multiplexed sessions of the process to end.

#include <gtest/gtest.h>

#include "core/engine/transport/mux/mux.h"
#include "tests/support/eventually.h"

namespace tests::support {

// Every multiplexed session in the process, client and server side, of every framing, has ended and
// gone. A test waits for this after its client's close and before it returns, as the server may not
// have read that close yet: the loops stopped then would drop a live session with its streams.
inline testing::AssertionResult MuxSessionsGone() {
    if (tests::Eventually([] { return core::mux::detail::LiveSessions() == 0; }))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << core::mux::detail::LiveSessions() << " mux sessions left";
}

}  // namespace tests::support
