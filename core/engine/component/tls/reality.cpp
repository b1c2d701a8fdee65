#include "core/engine/component/tls/reality.h"
#include "core/engine/component/tls/visit.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/tls/handshake_internal.h"
#include "core/engine/log/log.h"

namespace core::tls {

namespace {

struct RealityVerifier {
    std::weak_ptr<Conn> conn;
    std::string serverName;
    Bytes authKey;
    bool verified = false;
};

uint32_t RandomBelow(uint32_t n) {
    uint32_t v;
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    return v % n;
}

// One HTTP/2 GET of the site's root over the handshaken connection, as a browser's first visit
// would be; the connection stays open for 5 to 14 s afterwards and is then closed.
Task<void> FallbackVisit(TLSConnPtr conn, std::string serverName, std::string userAgent) {
    Bytes out = BrowserVisitRequest(true, serverName, userAgent);
    auto w = co_await conn->Write(out);
    if (!w.err) {
        // Acknowledge the server's settings and read until the response ends or the peer closes.
        uint8_t buf[16384];
        Bytes pending;
        bool ended = false;
        while (!ended) {
            auto r = co_await conn->Read(buf);
            if (r.err) break;
            pending.insert(pending.end(), buf, buf + r.n);
            while (pending.size() >= 9) {
                size_t len = size_t{pending[0]} << 16 | size_t{pending[1]} << 8 | pending[2];
                if (pending.size() < 9 + len) break;
                uint8_t type = pending[3], flags = pending[4];
                if (type == 0x4 && !(flags & 1)) {
                    Bytes ack;
                    AppendH2Frame(ack, 0x4, 0x1, 0, {});
                    (void)co_await conn->Write(ack);
                }
                if ((type == 0x0 || type == 0x1) && (flags & 0x1)) ended = true;
                if (type == 0x7) ended = true;  // GOAWAY
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(9 + len));
            }
        }
        co_await runtime::Sleep(std::chrono::seconds(5 + RandomBelow(10)));
    }
    conn->Close();
}

}  // namespace

SystemTime Now() { return stdtls::Now(); }

void SetClock(ClockFunc clock) { stdtls::SetClock(std::move(clock)); }

std::array<uint8_t, 16> RealitySessionPlaintext(uint64_t unixSeconds, const std::array<uint8_t, 8>& shortId) {
    std::array<uint8_t, 16> p{};
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(unixSeconds >> (56 - 8 * i));
    std::memcpy(p.data() + 8, shortId.data(), 8);
    p[0] = 1;
    p[1] = 8;
    p[2] = 2;
    return p;
}

std::optional<std::pair<Bytes, Bytes>> Ed25519LeafParts(ByteView leafDer) {
    const unsigned char* p = leafDer.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(leafDer.size()));
    if (!x) return std::nullopt;
    std::optional<std::pair<Bytes, Bytes>> out;
    EVP_PKEY* pk = X509_get0_pubkey(x);
    if (pk && EVP_PKEY_get_base_id(pk) == EVP_PKEY_ED25519) {
        Bytes pub(32);
        size_t len = 32;
        const ASN1_BIT_STRING* sig = nullptr;
        X509_get0_signature(&sig, nullptr, x);
        if (EVP_PKEY_get_raw_public_key(pk, pub.data(), &len) == 1 && sig) {
            const uint8_t* s = ASN1_STRING_get0_data(sig);
            out.emplace(std::move(pub), Bytes(s, s + ASN1_STRING_length(sig)));
        }
    }
    X509_free(x);
    return out;
}

Task<Result<TLSConnPtr>> GetRealityConn(runtime::ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                                        RealityConfig config, ClientHelloID id) {
    Error lastKeyErr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto verifier = std::make_shared<RealityVerifier>();
        verifier->serverName = serverName;
        Config cfg;
        cfg.Time = [] { return Now(); };
        cfg.ServerName = serverName;
        cfg.InsecureSkipVerify = true;
        cfg.SessionTicketsDisabled = true;
        cfg.VerifyConnection = [verifier](const ConnectionState& st) -> Error {
            log::Debugln("REALITY localAddr: %v is using X25519MLKEM768 for TLS' communication: %v",
                         st.LocalAddr ? st.LocalAddr->String() : std::string(), st.CurveID == X25519MLKEM768);
            if (st.PeerCertificates.empty()) return errors::New("tls: no peer certificates");
            if (auto parts = Ed25519LeafParts(st.PeerCertificates[0])) {
                Bytes mac = crypto::Hmac(crypto::Hash::SHA512, verifier->authKey, parts->first);
                if (crypto::ConstantTimeEqual(mac, parts->second)) {
                    verifier->verified = true;
                    return Error();
                }
            }
            std::vector<std::vector<Bytes>> chains;
            return SystemRoots()->Verify(st.PeerCertificates, verifier->serverName, Now(), &chains);
        };
        auto uconn = UClient(conn, cfg, id);
        verifier->conn = uconn;
        if (Error e = uconn->BuildHandshakeState()) co_return e;
        if (!config.SupportX25519MLKEM768) {
            if (Error e = BuildRemovedX25519MLKEM768HandshakeState(*uconn)) co_return e;
        }
        HandshakeState& hs = uconn->HState();
        Bytes& raw = hs.Hello.Raw;
        if (raw.size() < 71 || raw[38] != 32)
            co_return errors::New("REALITY: hello has no 32-byte session id");
        std::memset(raw.data() + 39, 0, 32);
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count());
        auto plain = RealitySessionPlaintext(now, config.ShortID);

        const KeyShareKeys& keys = hs.State13;
        const crypto::EcdhKey* ecdhe = nullptr;
        if (keys.Ecdhe && keys.Ecdhe->Kind() == crypto::Curve::X25519)
            ecdhe = &*keys.Ecdhe;
        else if (keys.Ecdhe)
            ecdhe = &*keys.Ecdhe;
        else if (keys.MlkemEcdhe)
            ecdhe = &*keys.MlkemEcdhe;
        if (!keys.Ecdhe && !keys.MlkemEcdhe && keys.All.empty()) {
            lastKeyErr = errors::New("nil keyShareKeys");
            continue;
        }
        if (!ecdhe) {
            lastKeyErr = errors::New("nil ecdheKey");
            continue;
        }
        auto secret = ecdhe->Ecdh(config.PublicKey);
        if (!secret) co_return secret.Err();
        if (secret->empty()) co_return errors::New("nil auth_key");
        Bytes authKey = crypto::HkdfExpand(
            crypto::Hash::SHA256,
            crypto::HkdfExtract(crypto::Hash::SHA256, ByteView(hs.Hello.Random).first(20), *secret),
            {reinterpret_cast<const uint8_t*>("REALITY"), 7}, secret->size());
        verifier->authKey = authKey;
        crypto::Aead aead(crypto::AeadKind::AES256GCM, authKey);
        Bytes sealed(32);
        aead.Seal(ByteView(hs.Hello.Random).subspan(20, 12), raw, plain, sealed.data());
        std::memcpy(raw.data() + 39, sealed.data(), 32);
        hs.Hello.SessionId = sealed;

        Error err = co_await uconn->Handshake(ctx);
        if (err) co_return err;
        log::Debugln("REALITY Authentication: %v, AEAD: %s", verifier->verified, "AES-256-GCM");
        if (verifier->verified) co_return uconn;
        runtime::Spawn(FallbackVisit(uconn, serverName, id.Client));
        co_return errors::New("REALITY authentication failed");
    }
    co_return lastKeyErr;
}

}  // namespace core::tls
