#pragma once

// Counts the heap allocations of the calling thread, for tests and benchmarks of paths that must not
// allocate. It replaces the global operator new and delete: include it in exactly one source file
// of a binary.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tests {

inline thread_local size_t allocations = 0;

// Allocations made on this thread so far.
inline size_t Allocations() { return allocations; }

}  // namespace tests

// Not inlined, or the compiler sees malloc() and free() meet operator new and delete and warns of
// a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
    ++tests::allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
