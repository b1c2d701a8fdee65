#pragma once

// Helpers of this package's tests.

#include <memory>
#include <span>
#include <string>

#include "core/engine/common/runtime/await.h"
#include "core/engine/constant/metadata.h"
#include "tests/support/loopback/loopback.h"

namespace core::adapter::outbound::testing_support {

inline std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Metadata of a destination; an empty ip leaves the address unset.
inline constant::MetadataPtr Meta(std::string host, std::string ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    if (!ip.empty()) m->DstIP = *netip::ParseAddr(ip);
    m->DstPort = port;
    return m;
}

// A LoopbackServer handler that sends back what it reads until the end.
inline runtime::Task<void> Echo(net::ConnPtr conn, tests::LoopbackServer&) {
    uint8_t buf[4096];
    for (;;) {
        net::IoResult r = co_await conn->Read(buf);
        if (r.n > 0 && (co_await conn->Write(std::span(buf, r.n))).err) break;
        if (r.err) break;
    }
    conn->Close();
}

}  // namespace core::adapter::outbound::testing_support
