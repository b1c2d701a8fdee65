#pragma once

// The calling thread's own cached buffers, for code that hands idle memory back on every loop.

namespace core::pool {

// Frees the calling thread's cached buffers and takes the C library's cached small blocks out of
// its cache (each loop's, when called on that loop); ReleaseIdleMemory frees those blocks and trims
// the heap. Blocks taken after a ReleaseIdleMemory has begun wait for the next one.
void ReleaseThreadCache();

// Merges the heap's free blocks: call it before the loops release their caches, so the blocks they
// keep come from merged space. Takes milliseconds on a large heap: off the loops.
void MergeFreeMemory();

}  // namespace core::pool
