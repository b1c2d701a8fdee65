// Our TLS 1.3 clients (the imitating stack and the standard one) against OpenSSL's client, all
// talking to one `openssl s_server -tls1_3`: full handshakes (TCP connect, handshake, close) and
// the download of a 64 MiB file over AES-128-GCM. Compare the rows of one kind: the ratio is the
// result.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <fstream>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/tls/tls.h"
#include "tests/support/tls_peers.h"

namespace {

using namespace core;
constexpr size_t kFileSize = 64 << 20;

struct Server {
    tests::support::TestPki pki;
    std::unique_ptr<tests::support::OpenSSLServer> server;
    tests::support::TempDir dir;
    std::string cwd;
};

Server& Peer() {
    static std::unique_ptr<Server> s = [] {
        auto p = std::make_unique<Server>();
        p->pki = std::move(*tests::support::MakeTestPki("ec", {"DNS:bench.test"}));
        {
            std::ofstream f(p->dir.Path() / "big.bin", std::ios::binary);
            std::vector<char> chunk(1 << 20, 'x');
            for (size_t i = 0; i < kFileSize / chunk.size(); ++i)
                f.write(chunk.data(), static_cast<long>(chunk.size()));
        }
        // -WWW serves files relative to the working directory of s_server.
        p->cwd = std::filesystem::current_path().string();
        std::filesystem::current_path(p->dir.Path());
        p->server = std::move(*tests::support::OpenSSLServer::Start(
            p->pki, {"-tls1_3", "-WWW", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-no_ticket"}));
        std::filesystem::current_path(p->cwd);
        return p;
    }();
    return *s;
}

netip::AddrPort Addr() { return *netip::ParseAddrPort("127.0.0.1:" + std::to_string(Peer().server->Port())); }

tls::Config OurConfig() {
    static const tls::CertVerifierPtr roots = *tls::NewRootsFromPEM(Peer().pki.caPem);
    tls::Config cfg;
    cfg.ServerName = "bench.test";
    cfg.RootCAs = roots;
    return cfg;
}

int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Peer().server->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

SSL_CTX* OpenSSLContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        X509_STORE_load_file(SSL_CTX_get_cert_store(c), Peer().pki.caPath.c_str());
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

// One connection of OpenSSL's client; with a path it downloads the file and returns its size.
size_t OpenSSLClient(const char* path) {
    int fd = Connect();
    SSL* ssl = SSL_new(OpenSSLContext());
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    SSL_set1_host(ssl, "bench.test");
    size_t got = 0;
    if (SSL_connect(ssl) == 1 && path) {
        std::string req = std::string("GET /") + path + " HTTP/1.0\r\n\r\n";
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        std::vector<char> buf(64 << 10);
        for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;)
            got += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return got;
}

runtime::Task<size_t> OurClient(const tls::ClientHelloID* id, bool removePq, const char* path) {
    auto raw = co_await net::DialTCP(runtime::Context::Background(), Addr());
    if (!raw) co_return 0;
    auto c = id ? tls::UClient(*raw, OurConfig(), *id) : tls::Client(*raw, OurConfig());
    // Edited before the first build, so that no ML-KEM key is made only to be dropped.
    if (removePq) {
        for (auto& e : c->HelloLayout().Extensions) {
            if (auto* g = dynamic_cast<tls::SupportedCurvesExtension*>(e.get()))
                std::erase(g->Curves, tls::X25519MLKEM768);
            if (auto* k = dynamic_cast<tls::KeyShareExtension*>(e.get()))
                std::erase(k->Groups, tls::X25519MLKEM768);
        }
    }
    Error err = co_await c->Handshake();
    size_t got = 0;
    if (!err && path) {
        std::string req = std::string("GET /") + path + " HTTP/1.0\r\n\r\n";
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        std::vector<uint8_t> buf(64 << 10);
        for (;;) {
            auto r = co_await c->Read(buf);
            got += r.n;
            if (r.err) break;
        }
    }
    c->Close();
    co_return got;
}

// The standard stack, over the core's socket like every other connection of the core.
runtime::Task<size_t> StandardClient(const char* path) {
    static const stdtls::ConfigPtr cfg = [] {
        auto c = std::make_shared<stdtls::Config>();
        c->ServerName = "bench.test";
        c->RootCAs = std::make_shared<stdtls::CertPool>();
        c->RootCAs->AppendCertsFromPEM(Peer().pki.caPem);
        c->MinVersion = stdtls::VersionTLS13;
        return c;
    }();
    auto raw = co_await net::DialTCP(runtime::Context::Background(), Addr());
    if (!raw) co_return 0;
    auto c = stdtls::Client(*raw, cfg);
    Error err = co_await c->Handshake();
    size_t got = 0;
    if (!err && path) {
        std::string req = std::string("GET /") + path + " HTTP/1.0\r\n\r\n";
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        std::vector<uint8_t> buf(64 << 10);
        for (;;) {
            auto r = co_await c->Read(buf);
            got += r.n;
            if (r.err) break;
        }
    }
    c->Close();
    co_return got;
}

void BM_Handshake_OpenSSL(benchmark::State& state) {
    for (auto _ : state) OpenSSLClient(nullptr);
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake_OpenSSL)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);

// The same key exchange as OpenSSL's client (X25519 only), then chrome as it is (with ML-KEM).
// Our clients run their loop inside one task on the core's loop, as the core's connections do;
// a hop from the benchmark's thread per handshake would measure the harness, not the client.
void BM_Handshake_Ours(benchmark::State& state) {
    const bool pq = state.range(0);
    runtime::RunSync([&]() -> runtime::Task<void> {
        for (auto _ : state) co_await OurClient(&tls::HelloChrome_133, !pq, nullptr);
    });
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake_Ours)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);

void BM_Bulk_OpenSSL(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) bytes += OpenSSLClient("big.bin");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Bulk_OpenSSL)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5);

void BM_Bulk_Ours(benchmark::State& state) {
    size_t bytes = 0;
    runtime::RunSync([&]() -> runtime::Task<void> {
        for (auto _ : state) bytes += co_await OurClient(&tls::HelloChrome_133, true, "big.bin");
    });
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Bulk_Ours)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5);

void BM_Handshake_Standard(benchmark::State& state) {
    runtime::RunSync([&]() -> runtime::Task<void> {
        for (auto _ : state) co_await StandardClient(nullptr);
    });
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake_Standard)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);

void BM_Bulk_Standard(benchmark::State& state) {
    size_t bytes = 0;
    runtime::RunSync([&]() -> runtime::Task<void> {
        for (auto _ : state) bytes += co_await StandardClient("big.bin");
    });
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Bulk_Standard)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5);

}  // namespace
