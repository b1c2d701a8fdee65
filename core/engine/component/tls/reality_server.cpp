// The REALITY server: checks the sealed session id of a hello; proven clients get a TLS 1.3
// handshake whose certificate proves the shared key, the rest are relayed to the real site.

#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/tls/handshake_internal.h"
#include "core/engine/component/tls/reality.h"

namespace core::tls {

namespace {

// One Ed25519 key and a self-signed certificate per process; each connection gets a copy whose
// signature field is replaced by the HMAC that proves the connection's key.
struct CertTemplate {
    std::shared_ptr<const PrivateKey> key;
    Bytes der;
    Bytes pub;
};

const CertTemplate& Template() {
    static const CertTemplate t = [] {
        CertTemplate c;
        c.key = GenerateEd25519Key();
        c.pub = Ed25519PublicKey(*c.key);
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
        X509_set_pubkey(x, c.key->key.get());
        X509_sign(x, c.key->key.get(), nullptr);
        int n = i2d_X509(x, nullptr);
        c.der.resize(static_cast<size_t>(n));
        unsigned char* p = c.der.data();
        i2d_X509(x, &p);
        X509_free(x);
        return c;
    }();
    return t;
}

// Copies src to dst, slowed to the limit's rate once AfterBytes have passed.
Task<void> CopyLimited(net::ConnPtr dst, net::ConnPtr src, LimitFallback limit) {
    std::vector<uint8_t> buf(16384);
    uint64_t total = 0;
    double tokens = static_cast<double>(limit.BurstBytesPerSec ? limit.BurstBytesPerSec : limit.BytesPerSec);
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        auto r = co_await src->Read(buf);
        if (r.n) {
            total += r.n;
            if (limit.BytesPerSec && total > limit.AfterBytes) {
                auto now = std::chrono::steady_clock::now();
                tokens += std::chrono::duration<double>(now - last).count() *
                          static_cast<double>(limit.BytesPerSec);
                double cap = static_cast<double>(std::max(limit.BurstBytesPerSec, limit.BytesPerSec));
                tokens = std::min(tokens, cap);
                last = now;
                tokens -= static_cast<double>(r.n);
                if (tokens < 0) {
                    auto wait =
                        std::chrono::duration<double>(-tokens / static_cast<double>(limit.BytesPerSec));
                    co_await runtime::Sleep(
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
                }
            }
            auto w = co_await dst->Write({buf.data(), r.n});
            if (w.err) break;
        }
        if (r.err) break;
    }
    dst->CloseWrite();
}

Task<void> RelayFallback(net::ConnPtr client, net::ConnPtr dest, LimitFallback up, LimitFallback down) {
    if (!up.BytesPerSec && !down.BytesPerSec) {
        co_await net::Relay(client, dest);
        co_return;
    }
    runtime::Spawn(CopyLimited(dest, client, up));
    co_await CopyLimited(client, dest, down);
}

}  // namespace

std::optional<Bytes> RealityAuthenticate(const ClientHelloMsg& hello, const RealityServerConfig& cfg) {
    if (hello.SessionId.size() != 32 || hello.Raw.size() < 71 || !cfg.ServerNames.count(hello.ServerName))
        return std::nullopt;
    ByteView peer;
    for (const auto& ks : hello.KeyShares) {
        if (ks.Group == X25519 && ks.Data.size() == 32) peer = ks.Data;
    }
    if (peer.empty()) {
        ByteView kem;
        for (const auto& ks : hello.KeyShares)
            if (const HybridGroup* h = HybridByID(ks.Group); h && peer.empty())
                h->Split(ks.Data, mlkem::kEncapsulationKeySize, peer, kem);
    }
    if (peer.empty()) return std::nullopt;
    auto key = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, cfg.PrivateKey);
    if (!key) return std::nullopt;
    auto secret = key->Ecdh(peer);
    if (!secret) return std::nullopt;
    Bytes authKey = crypto::HkdfExpand(
        crypto::Hash::SHA256,
        crypto::HkdfExtract(crypto::Hash::SHA256, ByteView(hello.Random).first(20), *secret),
        {reinterpret_cast<const uint8_t*>("REALITY"), 7}, 32);
    Bytes aad = hello.Raw;
    std::memset(aad.data() + 39, 0, 32);
    crypto::Aead aead(crypto::AeadKind::AES256GCM, authKey);
    uint8_t plain[16];
    if (!aead.Open(ByteView(hello.Random).subspan(20, 12), aad, hello.SessionId, plain)) return std::nullopt;
    uint64_t t = 0;
    for (int i = 3; i < 8; ++i) t = t << 8 | plain[i];
    if (cfg.MaxTimeDiff.count()) {
        auto now = cfg.Time ? cfg.Time() : Now();
        auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(t));
        auto diff = now > sent ? now - sent : sent - now;
        if (diff > cfg.MaxTimeDiff) return std::nullopt;
    }
    std::array<uint8_t, 8> sid;
    std::memcpy(sid.data(), plain + 8, 8);
    if (!cfg.ShortIds.count(sid)) return std::nullopt;
    return authKey;
}

Task<Result<TLSConnPtr>> RealityServer(runtime::ContextPtr ctx, net::ConnPtr conn,
                                       std::shared_ptr<const RealityServerConfig> cfg) {
    auto read = co_await ReadClientHello(*conn);
    if (!read) co_return read.Err();
    auto authKey = RealityAuthenticate(read->Hello, *cfg);
    if (!authKey) {
        if (cfg->Log)
            cfg->Log("REALITY: relaying " + (conn->RemoteAddr() ? conn->RemoteAddr()->String() : "") +
                     " to " + cfg->Dest);
        if (!cfg->DialContext) co_return errors::New("REALITY: no dial function for the destination");
        auto dest = co_await cfg->DialContext(ctx, "tcp", cfg->Dest);
        if (!dest) co_return dest.Err();
        auto w = co_await (*dest)->Write(read->RecordBytes);
        if (!w.err) co_await RelayFallback(conn, *dest, cfg->LimitFallbackUpload, cfg->LimitFallbackDownload);
        (*dest)->Close();
        co_return errors::New("REALITY: client failed authentication, relayed to the destination");
    }
    const CertTemplate& t = Template();
    Certificate cert;
    Bytes der = t.der;
    Bytes mac = crypto::Hmac(crypto::Hash::SHA512, *authKey, t.pub);
    std::memcpy(der.data() + der.size() - 64, mac.data(), 64);
    cert.Chain = {std::move(der)};
    cert.Key = t.key;
    auto scfg = std::make_shared<ServerConfig>();
    scfg->Certificates = {std::move(cert)};
    scfg->Time = cfg->Time;
    auto tlsConn = ServerWithHello(conn, scfg, std::move(read->Hello));
    Error err = co_await tlsConn->Handshake(ctx);
    if (err) co_return err;
    co_return tlsConn;
}

}  // namespace core::tls
