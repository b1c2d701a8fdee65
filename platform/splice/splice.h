#pragma once

// Moving bytes between two stream sockets inside the kernel (splice(2) through a pipe), for relays
// of plain TCP pairs. Pipes are pooled per thread: a relay takes one while data moves and gives it
// back once it is empty, so an idle relay holds none.

#include <cstddef>
#include <optional>
#include <sys/types.h>

namespace platform::splice {

struct Pipe {
    int r = -1;
    int w = -1;
    size_t capacity = 0;  // bytes the pipe holds
};

// A pipe from the calling thread's pool, or a new one; nullopt when the system gives none (the
// caller then copies through a buffer).
std::optional<Pipe> Acquire();
// Gives an empty pipe back to the calling thread's pool (closed when the pool is full).
void Release(Pipe pipe);
// Closes a pipe that still holds bytes nobody will read.
void Discard(Pipe pipe);

// Moves up to max bytes from the socket fd into the pipe; from the pipe into the socket fd. Neither
// waits: the count moved (0 at the end of the stream, for In), or -errno (-EAGAIN when the socket is
// not ready).
ssize_t In(int fd, const Pipe& pipe, size_t max);
ssize_t Out(const Pipe& pipe, int fd, size_t n);

// Whether this system can splice sockets at all (checked once).
bool Supported();

}  // namespace platform::splice
