// Peer bytes as hello auth data and authenticators, and as what a client sends a JLS server first
// (whose fallback dial fails at once).

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/jls/internal.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    using namespace core::jls;
    const ByteView in(data, size);
    static const User user{"a", "one"};
    for (uint8_t type : {uint8_t{1}, uint8_t{2}}) {
        Result<Bytes> auth = AuthData(in, type);
        if (auth && size >= 38) (void)CheckFakeRandom(user, in.subspan(6, 32), *auth);
    }
    static const ServerConfigPtr config = [] {
        DialFunc refuse = [](runtime::ContextPtr, std::string,
                             std::string) -> runtime::Task<Result<net::ConnPtr>> {
            co_return errors::New("no fallback here");
        };
        return *NewServerConfig("site.test", "site.test:443", {user}, 0, refuse, std::nullopt);
    }();
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(in);
        (void)p.client->CloseWrite();
        auto r = co_await Server(runtime::Context::Background(), p.server, config);
        if (r) (void)(*r)->Close();
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
