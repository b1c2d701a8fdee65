// The obfuscation readers on arbitrary server bytes: the HTTP answer, the random head and the
// ticket handshake's answer and, behind a valid answer, its records.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/ssr/obfs/obfs.h"
#include "core/engine/transport/ssr/tools/tools.h"
#include "tests/support/memory_pair.h"

namespace {

using namespace core;
using Bytes = std::vector<uint8_t>;

// Reads the client's hello and answers it as a server holding key would, so that what follows is
// read as records.
runtime::Task<bool> answerHello(net::Conn& server, const Bytes& key) {
    Bytes hello;
    uint8_t buf[4096];
    while (hello.size() < 5 || hello.size() < 5 + (size_t(hello[3]) << 8 | hello[4])) {
        net::IoResult r = co_await server.Read(buf);
        hello.insert(hello.end(), buf, buf + r.n);
        if (r.err) co_return false;
    }
    const std::span<const uint8_t> clientID = std::span(hello).subspan(44, 32);
    Bytes answer = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
    answer.resize(33, 0x5a);
    Bytes mac = ssr::obfs::TicketHMAC(key, clientID, std::span(answer).subspan(11, 22));
    answer.insert(answer.end(), mac.begin(), mac.end());
    answer.resize(90, 0x20);
    mac = ssr::obfs::TicketHMAC(key, clientID, answer);
    answer.insert(answer.end(), mac.begin(), mac.end());
    co_return !(co_await server.Write(answer)).err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* kNames[] = {"http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                                   "tls1.2_ticket_auth"};
    const bool records = data[0] % 5 == 4;
    const Bytes key(16, 0);
    auto picked = ssr::obfs::PickObfs(kNames[data[0] % 5], {.Host = "h", .Port = 80, .Key = key});
    if (!picked) return 0;
    tests::support::MemoryConnPair pair = tests::support::MemoryPair();
    net::ConnPtr c = picked->obfs->StreamConn(pair.client);
    Bytes in(data + 1, data + size);
    runtime::RunSync([&]() -> runtime::Task<void> {
        const Bytes first = {1, 2, 3};
        (void)co_await c->Write(first);
        runtime::Spawn([](tests::support::MemoryConnPair pair, Bytes in, Bytes key,
                          bool records) -> runtime::Task<void> {
            if (records) {
                if (!co_await answerHello(*pair.server, key)) co_return;
                // The client's finish, then its held record, come once it took the answer.
                Bytes got;
                uint8_t buf[256];
                while (got.size() < 43 + 5 + 3) {
                    net::IoResult r = co_await pair.server->Read(buf);
                    got.insert(got.end(), buf, buf + r.n);
                    if (r.err) co_return;
                }
            }
            (void)co_await pair.server->Write(in);
            (void)pair.server->CloseWrite();
        }(pair, in, key, records));
        uint8_t buf[4096];
        for (int i = 0; i < 64; i++) {
            net::IoResult r = co_await c->Read(buf);
            if (r.err) break;
        }
        (void)c->Close();
    }());
    (void)pair.server->Close();
    return 0;
}
