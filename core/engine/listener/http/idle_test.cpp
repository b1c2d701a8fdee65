// What idle keep-alive clients of the HTTP port hold once their requests are answered: no read
// buffer of the request loop, of the pooled upstream or of the tunnel's relay, with or without TLS
// in front. Live heap blocks of a read buffer's size are counted through operator new.

#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/runtime.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/http/testing.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/shadowsocks_peers.h"

namespace {

// The request reader's buffer is 4 KiB, the relay's 16 KiB; little else of a connection is as big.
constexpr size_t kBufferSized = 4096;
std::atomic<int64_t> bigLive{0};

void* CountedNew(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (malloc_usable_size(p) >= kBufferSized) bigLive.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void CountedDelete(void* p) noexcept {
    if (p && malloc_usable_size(p) >= kBufferSized) bigLive.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) { return CountedNew(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return CountedNew(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { CountedDelete(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { CountedDelete(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { CountedDelete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { CountedDelete(p); }

namespace core::httplistener {
namespace {

using testing::OpenLan;
using testing::PortOf;
using testing::RawClient;

constexpr int kIdleClients = 32;

tests::support::PageOrigin& IdleOrigin() { return tests::support::PageOrigin::Shared(); }

std::string KeepAliveGet() {
    std::string host = "localhost:" + std::to_string(IdleOrigin().nginx->Port());
    return "GET http://" + host + "/idle.txt HTTP/1.1\r\nHost: " + host +
           "\r\nProxy-Connection: keep-alive\r\n\r\n";
}

// Reads one answer whose body has a Content-Length; false when it did not come whole.
template <class ReadSome>
bool ReadAnswer(ReadSome&& readSome) {
    std::string got;
    size_t end = std::string::npos, want = 0;
    for (;;) {
        if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
            size_t at = got.find("Content-Length: ");
            if (at == std::string::npos || at > end) return false;
            want = end + 4 + std::stoul(got.substr(at + 16));
        }
        if (end != std::string::npos && got.size() >= want) return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
        char buf[16384];
        int n = readSome(buf, int(sizeof(buf)));
        if (n <= 0) return false;
        got.append(buf, size_t(n));
    }
}

// A blocking TLS client of the port; its own buffers are OpenSSL's, outside the count.
class TlsClient {
  public:
    TlsClient(SSL_CTX* ctx, uint16_t port) : raw_(port), ssl_(SSL_new(ctx)) {
        SSL_set_fd(ssl_, raw_.Fd());
        ok_ = raw_.Connected() && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() { SSL_free(ssl_); }
    bool Get() {
        std::string req = KeepAliveGet();
        if (!ok_ || SSL_write(ssl_, req.data(), int(req.size())) != int(req.size())) return false;
        return ReadAnswer([&](char* b, int n) { return SSL_read(ssl_, b, n); });
    }

  private:
    RawClient raw_;
    SSL* ssl_;
    bool ok_ = false;
};

struct IdleServer {
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>();
    ListenerPtr listener;
    uint16_t port = 0;
    explicit IdleServer(listenerconfig::AuthServer config) {
        config.Enable = true;
        config.Listen = "127.0.0.1:0";
        config.AuthStore = listenerauth::Nil();
        Result<ListenerPtr> l = NewWithConfig(inbound::NewListenConfig(), tunnel, {}, config);
        if (!l) throw std::runtime_error(l.Err().Message());
        listener = *l;
        port = PortOf(listener->Address());
    }
    ~IdleServer() { (void)listener->Close(); }
};

// Settled count of live buffer-sized blocks: what is there once it stops falling.
int64_t SettledBig() {
    int64_t last = bigLive.load();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int64_t now = bigLive.load();
        if (now == last) return now;
        last = now;
    }
    return last;
}

class HttpIdle : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!IdleOrigin().nginx) GTEST_SKIP() << "nginx missing";
        // A small answer: the relay's buffers stay at their first size, which the pools then hold.
        std::ofstream(IdleOrigin().root.Path() / "idle.txt") << std::string(200, 'i');
    }
    OpenLan lan_;
};

TEST_P(HttpIdle, KeptAliveClientsHoldNoReadBuffer) {
    const bool tls = GetParam();
    listenerconfig::AuthServer config;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (tls) {
        Result<ca::KeyPair> pair = ca::NewRandomTLSKeyPair("p256");
        ASSERT_TRUE(pair) << pair.Err().Message();
        config.Certificate = pair->CertificatePEM;
        config.PrivateKey = pair->PrivateKeyPEM;
    }
    IdleServer server(config);
    std::vector<std::unique_ptr<RawClient>> plain;
    std::vector<std::unique_ptr<TlsClient>> secured;
    auto open = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (tls) {
                secured.push_back(std::make_unique<TlsClient>(ctx.get(), server.port));
                if (!secured.back()->Get()) return false;
            } else {
                plain.push_back(std::make_unique<RawClient>(server.port));
                RawClient& c = *plain.back();
                if (!c.Send(KeepAliveGet())) return false;
                if (!ReadAnswer([&](char* b, int m) { return int(::recv(c.Fd(), b, size_t(m), 0)); }))
                    return false;
            }
        }
        return true;
    };
    // The loops' pools and caches have served a few first: two on every loop, since the accepted
    // connections go round the loops and each keeps what it cached, however many clients follow.
    ASSERT_TRUE(open(std::max(4, 2 * int(runtime::LoopCount()))));
    plain.clear();
    secured.clear();
    const int64_t before = SettledBig();
    ASSERT_TRUE(open(kIdleClients));
    // Each held a 4 KiB reader and a 16 KiB relay buffer while idle before; pools may keep a few.
    EXPECT_TRUE(tests::Eventually([&] { return bigLive.load() - before < kIdleClients / 2; }))
        << bigLive.load() - before << " buffer-sized blocks for " << kIdleClients << " idle clients";
    // Still served: the next request on an idle connection is answered.
    if (tls) {
        EXPECT_TRUE(secured.front()->Get());
    } else {
        ASSERT_TRUE(plain.front()->Send(KeepAliveGet()));
        RawClient& c = *plain.front();
        EXPECT_TRUE(ReadAnswer([&](char* b, int m) { return int(::recv(c.Fd(), b, size_t(m), 0)); }));
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpIdle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace core::httplistener
