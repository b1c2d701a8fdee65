// KIP messages, the hellos, the user hash, the AEAD seed and the directional base keys.

#include <cctype>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

const Error errKIPProtocol = errors::Sentinel("kip protocol error");

std::function<int64_t()> timeNow = [] {
    return int64_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
};

namespace {

std::optional<Bytes> decodeHex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    Bytes out(s.size() / 2);
    if (utils::DecodeHex(out, s)) return std::nullopt;
    return out;
}

ByteView textBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

Task<Error> WriteKIPMessage(net::Conn* w, uint8_t type, ByteView payload) {
    if (!w) co_return gofmt::Errorf("%w: nil writer", errKIPProtocol);
    if (payload.size() > 65535)
        co_return gofmt::Errorf("%w: payload too large: %d", errKIPProtocol, int(payload.size()));
    const uint8_t head[6] = {'k', 'i', 'p', type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    net::IoResult r = co_await w->Write(head);
    if (r.err) co_return r.err;
    r = co_await w->Write(payload);
    co_return r.err;
}

Task<Result<KIPMessage>> ReadKIPMessage(net::Conn* r) {
    if (!r) co_return gofmt::Errorf("%w: nil reader", errKIPProtocol);
    uint8_t head[6];
    net::IoResult res = co_await net::ReadFull(*r, head);
    if (res.err) co_return res.err;
    if (head[0] != 'k' || head[1] != 'i' || head[2] != 'p')
        co_return gofmt::Errorf("%w: bad magic", errKIPProtocol);
    KIPMessage m;
    m.Type = head[3];
    const size_t n = size_t(head[4]) << 8 | head[5];
    if (n > 0) {
        m.Payload.resize(n);
        res = co_await net::ReadFull(*r, m.Payload);
        if (res.err) co_return res.err;
    }
    co_return m;
}

Bytes KIPClientHello::EncodePayload() const {
    Bytes b;
    b.reserve(72);
    const uint64_t ts = uint64_t(Timestamp);
    put32(b, uint32_t(ts >> 32));
    put32(b, uint32_t(ts));
    b.insert(b.end(), UserHash.begin(), UserHash.end());
    b.insert(b.end(), Nonce.begin(), Nonce.end());
    b.insert(b.end(), ClientPub.begin(), ClientPub.end());
    put32(b, Features);
    if (HasTableHint) put32(b, TableHint);
    return b;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(ByteView b) {
    if (b.size() < 68) return gofmt::Errorf("%w: client hello too short", errKIPProtocol);
    KIPClientHello h;
    h.Timestamp = int64_t(uint64_t(get32(b.data())) << 32 | get32(b.data() + 4));
    std::copy_n(b.data() + 8, 8, h.UserHash.begin());
    std::copy_n(b.data() + 16, 16, h.Nonce.begin());
    std::copy_n(b.data() + 32, 32, h.ClientPub.begin());
    h.Features = get32(b.data() + 64);
    if (b.size() >= 72) {
        h.TableHint = get32(b.data() + 68);
        h.HasTableHint = true;
    }
    return h;
}

Bytes KIPServerHello::EncodePayload() const {
    Bytes b(Nonce.begin(), Nonce.end());
    b.insert(b.end(), ServerPub.begin(), ServerPub.end());
    put32(b, SelectedFeats);
    return b;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(ByteView b) {
    if (b.size() != 52) return gofmt::Errorf("%w: server hello bad len: %d", errKIPProtocol, int(b.size()));
    KIPServerHello h;
    std::copy_n(b.data(), 16, h.Nonce.begin());
    std::copy_n(b.data() + 16, 32, h.ServerPub.begin());
    h.SelectedFeats = get32(b.data() + 48);
    return h;
}

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key) {
    std::array<uint8_t, 8> out{};
    key = trimSpace(key);
    if (key.empty()) return out;
    uint8_t digest[32];
    std::optional<Bytes> raw = decodeHex(key);
    if (raw && !raw->empty()) {
        core::crypto::Digest(core::crypto::Hash::SHA256, {*raw}, digest);
    } else {
        core::crypto::Digest(core::crypto::Hash::SHA256, {textBytes(key)}, digest);
    }
    std::copy_n(digest, 8, out.begin());
    return out;
}

std::string ClientAEADSeed(std::string_view key) {
    key = trimSpace(key);
    if (key.empty()) return "";
    std::optional<Bytes> raw = decodeHex(key);
    if (!raw) return std::string(key);
    if (raw->size() == 32 && crypto::IsValidPoint(*raw)) return utils::EncodeHex(*raw);
    if (raw->size() == 32 || raw->size() == 64) {
        Result<crypto::Point> p = crypto::RecoverPublicKey(key);
        if (p) return crypto::EncodePoint(*p);
    }
    return std::string(key);
}

std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

DirectionalBases derivePSKDirectionalBases(std::string_view seed) {
    const Bytes prk = core::crypto::Digest(core::crypto::Hash::SHA256, textBytes(seed));
    return {core::crypto::HkdfExpand(core::crypto::Hash::SHA256, prk, textBytes("sudoku-psk-c2s"), 32),
            core::crypto::HkdfExpand(core::crypto::Hash::SHA256, prk, textBytes("sudoku-psk-s2c"), 32)};
}

Result<Bytes> x25519SharedSecret(const core::crypto::EcdhKey* priv, ByteView peerPub) {
    if (!priv || !priv->Valid()) return errors::New("nil priv");
    if (peerPub.size() != 32) {
        return gofmt::Errorf("parse peer pub: %w", errors::New("crypto/ecdh: invalid public key"));
    }
    Result<Bytes> shared = priv->Ecdh(peerPub);
    const Error lowOrder = errors::New("crypto/ecdh: bad X25519 remote ECDH input: low order point");
    if (!shared) return gofmt::Errorf("ecdh: %w", lowOrder);
    bool zero = true;
    for (uint8_t b : *shared) zero &= b == 0;
    if (zero) return gofmt::Errorf("ecdh: %w", lowOrder);
    return shared;
}

Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, ByteView shared,
                                                       ByteView nonce) {
    const Bytes salt = core::crypto::Digest(core::crypto::Hash::SHA256, textBytes(seed));
    Bytes ikm(shared.begin(), shared.end());
    ikm.insert(ikm.end(), nonce.begin(), nonce.end());
    const Bytes prk = core::crypto::HkdfExtract(core::crypto::Hash::SHA256, salt, ikm);
    return DirectionalBases{
        core::crypto::HkdfExpand(core::crypto::Hash::SHA256, prk, textBytes("sudoku-session-c2s"), 32),
        core::crypto::HkdfExpand(core::crypto::Hash::SHA256, prk, textBytes("sudoku-session-s2c"), 32)};
}

}  // namespace core::sudoku
