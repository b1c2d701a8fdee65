#pragma once

// One round trip with an echoing peer: what a test sends over a freshly made connection to see
// that both directions work.

#include <string>
#include <string_view>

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

}  // namespace tests::support
