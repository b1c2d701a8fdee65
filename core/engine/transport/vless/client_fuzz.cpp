// A hostile server's answers through the client: the response header (version and addons), then
// the stream's bytes or, for a UDP request (bit 0 of the first input byte), the length-prefixed
// datagrams.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vless/vless.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size < 1) return 0;
    const bool udp = data[0] & 1;
    static const vless::Client client(vless::UUIDBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                      nullptr);
    auto replay = std::make_shared<tests::support::ReplayConn>(std::span(data + 1, size - 1));
    vless::DstAddr dst;
    dst.UDP = udp;
    dst.AddrType = 1;  // IPv4
    dst.Addr = {10, 0, 0, 1};
    dst.Port = 53;
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto c = client.StreamConn(replay, dst);
        if (!c) co_return;
        uint8_t b[2048];
        if (udp) {
            net::PacketConnPtr pc = client.PacketConn(*c, net::UDPAddr(*netip::ParseAddrPort("10.0.0.1:53")));
            (void)co_await pc->WriteTo(std::span(data, 1), nullptr);
            for (int i = 0; i < 256; ++i) {
                net::ReadFromResult r = co_await pc->ReadFrom(b);
                if (r.err && r.err.Message() != "short buffer") break;
            }
        } else {
            (void)co_await (*c)->Write(std::span(data, 1));
            for (;;) {
                if ((co_await (*c)->Read(b)).err) break;
            }
        }
    });
    return 0;
}
