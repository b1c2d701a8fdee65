#pragma once

// Handing back the memory that a burst of connections left behind.

namespace core::net {

// Every loop's cached buffers, then the pool's shared lists and the heap's free pages go back to
// the system. Blocks (up to a second for the loops): call it off the loops. The relays call it
// themselves once most of a burst has ended.
void ReleaseIdleMemory();

}  // namespace core::net
