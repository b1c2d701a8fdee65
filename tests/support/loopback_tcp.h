#pragma once

// A connected TCP pair on 127.0.0.1 made with plain sockets, for tests that need a real socket of
// this process (socket-owner look-ups, process rules); a plain client to a loopback port, and a
// send of a whole buffer, for test peers on threads of their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstdint>

#include "platform/common/unique_fd.h"
#include "tests/support/ports.h"

namespace tests {

struct LoopbackTcp {
    platform::common::UniqueFd listener;
    platform::common::UniqueFd client;
    uint16_t clientPort = 0;  // the client's local port
    bool ok = false;
};

// A listener on a free port and a client connected to it (the connection waits in the backlog).
inline LoopbackTcp ConnectLoopbackTcp() {
    LoopbackTcp t;
    t.listener.Reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(t.listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(t.listener.Get(), 1) != 0 ||
        getsockname(t.listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return t;
    }
    t.client.Reset(socket(AF_INET, SOCK_STREAM, 0));
    // The client's port below the range outgoing connections take theirs from: a port connect()
    // picked there can be shared with another process's connection to elsewhere, and the owner
    // look-ups go by the local port.
    bool bound = false;
    for (int i = 0; i < 16 && !bound; ++i) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(support::FreePort());
        bound = bind(t.client.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    }
    if (!bound) return t;
    if (connect(t.client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return t;
    sockaddr_in local{};
    len = sizeof(local);
    if (getsockname(t.client.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return t;
    t.clientPort = ntohs(local.sin_port);
    t.ok = true;
    return t;
}

// A TCP listener on 127.0.0.1 at a port the kernel picks (into port); -1 when it cannot listen.
inline int ListenLoopbackTcp(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

// A blocking TCP socket connected to 127.0.0.1:port; -1 when it cannot connect.
inline int DialLoopbackTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Sends all n bytes of p on a blocking socket; false once the socket fails.
inline bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace tests
