// Peer bytes as a client hello (server name, session id tag), and through the data connections'
// record readers of versions 2 and 3.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/shadowtls/internal.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    using namespace core::shadowtls;
    const ByteView in(data, size);
    (void)extractServerName(in);
    static const std::vector<User> users{{"a", "one"}, {"b", "two"}};
    (void)verifyClientHello(in, users);
    (void)isServerHelloSupportTLS13(in);
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(in);
        (void)p.client->CloseWrite();
        Hmac ignore = NewHmac("pw");
        ignore.Write(std::span<const uint8_t>(data, std::min<size_t>(size, 32)));
        auto v3 = std::make_shared<verifiedConn>(p.server, NewHmac("pw"), NewHmac("pw"), std::move(ignore));
        std::vector<uint8_t> b(4096);
        for (;;) {
            auto r = co_await v3->Read(b);
            if (r.err) break;
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
    tests::support::MemoryConnPair q = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await q.client->Write(in);
        (void)q.client->CloseWrite();
        auto v2 = std::make_shared<shadowConn>(q.server);
        std::vector<uint8_t> b(4096);
        for (;;) {
            auto r = co_await v2->Read(b);
            if (r.err) break;
        }
    });
    (void)q.client->Close();
    (void)q.server->Close();
    return 0;
}
