#pragma once

// One round trip with an echoing peer: what a test sends over a freshly made connection to see
// that both directions work.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/await.h"

namespace tests::support {

// Writes the message and returns what the next read brings back.
inline core::runtime::Task<std::string> EchoOnce(core::net::Conn& c, std::string_view msg) {
    (void)co_await c.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
    uint8_t buf[256];
    auto r = co_await c.Read(buf);
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
}

// Sends back everything read until the stream ends, then closes it.
inline core::runtime::Task<void> EchoUntilEnd(core::net::ConnPtr c) {
    std::vector<uint8_t> b(16384);
    for (;;) {
        core::net::IoResult r = co_await c->Read(b);
        if (r.n > 0 && (co_await c->Write(std::span(b).first(r.n))).err) break;
        if (r.err) break;
    }
    (void)c->Close();
}

// Bytes of a fixed pseudo-random pattern, for bulk transfers checked byte for byte.
inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

}  // namespace tests::support
