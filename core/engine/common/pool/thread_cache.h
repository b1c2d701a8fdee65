#pragma once

// The calling thread's own cached buffers, for code that hands idle memory back on every loop.

namespace core::pool {

// Frees the calling thread's cached buffers and the C library's cached small blocks (each loop's,
// when called on that loop), without trimming the heap; ReleaseIdleMemory does the rest.
void ReleaseThreadCache();

// Merges the heap's free blocks: call it before the loops release their caches, so the blocks they
// keep come from merged space. Takes milliseconds on a large heap: off the loops.
void MergeFreeMemory();

}  // namespace core::pool
