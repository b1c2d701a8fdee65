#pragma once

// The calling thread's own cached buffers, for code that hands idle memory back on every loop.

namespace core::pool {

// Frees the calling thread's cached buffers (each loop's, when called on that loop), without
// trimming the heap; ReleaseIdleMemory does the rest.
void ReleaseThreadCache();

}  // namespace core::pool
