#pragma once

// Handing back the memory that a burst of connections left behind.

#include <chrono>

namespace core::net {

// Every loop's cached buffers, then the pool's shared lists and the heap's free pages go back to
// the system. Blocks (up to a second for the loops): call it off the loops. The relays call it
// themselves once most of a burst has ended.
void ReleaseIdleMemory();

// ReleaseIdleMemory on the blocking pool once delay has passed, for what is freed a while after a
// replacement (the transports of replaced outbounds close on their own loops). Calls that come
// while one is pending join it.
void ReleaseIdleMemoryAfter(std::chrono::steady_clock::duration delay);

}  // namespace core::net
