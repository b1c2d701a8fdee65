// What an idle connection holds: OpenSSL's allocations are counted through its memory hooks, which
// must be set before OpenSSL allocates anything (a static initialiser of this file does it).

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "tests/support/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::stdtls {
namespace {

// A record buffer is larger than a record; nothing else of a session comes near that size. The
// hooks hand out malloc's own blocks (no header of ours), so that leak checkers see them as they are.
constexpr size_t kBig = 16384;
std::atomic<int64_t> bigLive{0};

bool Big(void* p) { return p && malloc_usable_size(p) >= kBig; }

void* Malloc(size_t n, const char*, int) {
    void* p = std::malloc(n);
    if (Big(p)) ++bigLive;
    return p;
}
void Free(void* p, const char*, int) {
    if (Big(p)) --bigLive;
    std::free(p);
}
void* Realloc(void* p, size_t n, const char* f, int l) {
    if (!p) return Malloc(n, f, l);
    if (n == 0) {
        Free(p, f, l);
        return nullptr;
    }
    const bool wasBig = Big(p);
    void* np = std::realloc(p, n);
    if (!np) return nullptr;
    bigLive += static_cast<int>(Big(np)) - static_cast<int>(wasBig);
    return np;
}
const bool hooked = CRYPTO_set_mem_functions(Malloc, Realloc, Free) == 1;
// OpenSSL's exit handler then runs after the runtime has joined its loops, whose threads free their
// OpenSSL state as they end (run before, it would take the state's key away from them).
[[maybe_unused]] const bool initialised = OPENSSL_init_ssl(0, nullptr) == 1;

TEST(StdtlsIdle, ParkedReadersHoldNoRecordBuffers) {
    if (!hooked) GTEST_SKIP() << "OpenSSL allocated before the hooks could be set";
    auto made = tests::support::MakeTestPki("ec", {"DNS:peer.test"});
    ASSERT_TRUE(made) << made.Err().Message();
    auto pair = X509KeyPair(made->certPem, made->keyPem);
    ASSERT_TRUE(pair);
    auto sc = std::make_shared<Config>();
    sc->Certificates = {*pair};
    auto cc = std::make_shared<Config>();
    cc->ServerName = "peer.test";
    cc->RootCAs = std::make_shared<CertPool>();
    cc->RootCAs->AppendCertsFromPEM(made->caPem);
    runtime::RunSync([&]() -> Task<void> {
        auto tcp = co_await tests::support::LoopbackPair();
        auto client = Client(tcp.client, cc);
        auto server = Server(tcp.server, sc);
        const int64_t before = bigLive.load();  // the contexts, made with the sessions
        auto serving = std::make_shared<runtime::Event>();
        runtime::Spawn([](ConnPtr s, std::shared_ptr<runtime::Event> done) -> Task<void> {
            (void)co_await s->Handshake();
            done->Fire();
        }(server, serving));
        EXPECT_FALSE(co_await client->Handshake());
        co_await serving->Wait();

        // Data in flight both ways: the sessions hold record buffers while they work.
        std::vector<uint8_t> data(200000, 'x'), sink(data.size());
        auto readAll = [](ConnPtr c, std::span<uint8_t> into,
                          std::shared_ptr<runtime::Event> done) -> Task<void> {
            size_t got = 0;
            while (got < into.size()) {
                auto r = co_await c->Read(into.subspan(got));
                if (r.err) break;
                got += r.n;
            }
            done->Fire();
        };
        auto read = std::make_shared<runtime::Event>();
        runtime::Spawn(readAll(server, sink, read));
        EXPECT_FALSE((co_await client->Write(data)).err);
        co_await read->Wait();
        EXPECT_GT(bigLive.load(), before);

        // Both readers wait for more: nothing of either session's record buffers stays.
        auto parked = [](ConnPtr c) -> Task<void> { (void)co_await c->WaitReadable(); };
        runtime::Spawn(parked(client));
        runtime::Spawn(parked(server));
        for (int i = 0; i < 100 && bigLive.load() > before; ++i) co_await runtime::Yield();
        EXPECT_EQ(bigLive.load(), before);
        client->Close();
        server->Close();
    });
}

}  // namespace
}  // namespace core::stdtls
