// The settings, the instances and the two handshakes of the encryption layer, and the server's
// ticket store.

#include <algorithm>
#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/blake3/blake3.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/encryption/internal.h"

namespace core::encryption {

namespace {

constexpr std::string_view kMethod = "mlkem768x25519plus";
constexpr size_t kLenMsg = 2 + kTagSize;                         // 18
constexpr size_t kClientPfsMsg = kClientPfsSize + kTagSize;      // 1232
constexpr size_t kServerPfsMsg = kServerPfsSize + kTagSize;      // 1136
constexpr size_t kTicketMsg = 16 + kTagSize;                     // 32
constexpr size_t kZeroRttTail = kLenMsg + kTicketMsg;            // 50
constexpr size_t kFullTail = kLenMsg + kClientPfsMsg;            // 1250: the length and the keys
constexpr size_t kServerHelloHead = kServerPfsMsg + kTicketMsg;  // 1168

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        const size_t i = s.find(sep, start);
        out.push_back(s.substr(start, i == std::string_view::npos ? i : i - start));
        if (i == std::string_view::npos) return out;
        start = i + 1;
    }
}

bool parseInt(std::string_view s, int64_t& v) {
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

std::optional<uint32_t> parseMode(std::string_view s) {
    if (s == "native") return kXorNative;
    if (s == "xorpub") return kXorPub;
    if (s == "random") return kXorRandom;
    return std::nullopt;
}

struct Setting {
    uint32_t mode = 0;
    std::string padding;
    std::vector<Bytes> keys;
};

// The parts every setting shares: method, mode, and the padding items and keys after part 3.
bool parseSetting(const std::vector<std::string_view>& parts, const std::initializer_list<size_t>& keySizes,
                  Setting& out) {
    if (parts.size() < 4 || parts[0] != kMethod) return false;
    std::optional<uint32_t> mode = parseMode(parts[1]);
    if (!mode) return false;
    out.mode = *mode;
    for (size_t i = 3; i < parts.size(); ++i) {
        if (parts[i].size() < 20) {
            if (!out.padding.empty()) out.padding += '.';
            out.padding += parts[i];
            continue;
        }
        base64::Decoded d = base64::Decode(base64::Encoding::kRawURL, parts[i]);
        if (d.err || std::find(keySizes.begin(), keySizes.end(), d.bytes.size()) == keySizes.end())
            return false;
        out.keys.emplace_back(d.bytes.begin(), d.bytes.end());
    }
    return true;
}

std::array<uint8_t, 32> hash32(crypto::ByteView b) {
    std::array<uint8_t, 32> h;
    blake3::Hash(b, h);
    return h;
}

void appendTo(Bytes* capture, crypto::ByteView b) {
    if (capture) capture->insert(capture->end(), b.begin(), b.end());
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::array<uint8_t, 96> unitedKey(crypto::ByteView pfsKey, crypto::ByteView nfsKey) {
    std::array<uint8_t, 96> k;
    std::memcpy(k.data(), pfsKey.data(), 64);
    std::memcpy(k.data() + 64, nfsKey.data(), 32);
    return k;
}

// Seals the length n and then the P - 34 zero bytes already at out + 18 (the hello's padding).
void sealPadding(AEAD& aead, uint8_t* out, int64_t total) {
    uint8_t len[2];
    putLength(len, size_t(total) - kLenMsg);
    aead.Seal(out, nullptr, {len, 2}, {});
    aead.Seal(out + kLenMsg, nullptr, {out + kLenMsg, size_t(total) - kLenMsg - kTagSize}, {});
}

}  // namespace

Task<Error> writePieces(net::Conn& conn, std::span<const uint8_t> hello, Padding padding, size_t extraFirst) {
    padding.lens[0] += int64_t(extraFirst);
    size_t pos = 0;
    for (size_t i = 0; i < padding.lens.size(); ++i) {
        const size_t n = std::min(size_t(padding.lens[i]), hello.size() - pos);
        if (n > 0) {
            if (net::IoResult r = co_await conn.Write(hello.subspan(pos, n)); r.err) co_return r.err;
            pos += n;
        }
        if (i < padding.gaps.size() && padding.gaps[i].count() > 0) co_await runtime::Sleep(padding.gaps[i]);
    }
    co_return Error();
}

// --- client ---

Error ClientInstance::Init(const std::vector<Bytes>& nfsPKeysBytes, uint32_t xorMode, uint32_t seconds,
                           std::string_view padding) {
    if (!NfsPKeys.empty()) return errors::New("already initialized");
    if (nfsPKeysBytes.empty()) return errors::New("empty nfsPKeysBytes");
    for (const Bytes& k : nfsPKeysBytes) {
        if (k.size() == kX25519Size) {
            NfsPKeys.emplace_back(X25519Public{k});
            RelaysLength += kX25519Size + 32;
        } else {
            // Encapsulating once checks the key as parsing it would.
            if (Result<mlkem::Encapsulation> e = mlkem::Encapsulate(k); !e) return e.Err();
            NfsPKeys.emplace_back(k);
            RelaysLength += mlkem::kCiphertextSize + 32;
        }
        NfsPKeysBytes.push_back(k);
        Hash32s.push_back(hash32(k));
    }
    RelaysLength -= 32;
    XorMode = xorMode;
    Seconds = seconds;
    return ParsePadding(padding, PaddingLens, PaddingGaps);
}

Task<Result<CommonConnPtr>> ClientInstance::Handshake(net::ConnPtr conn) {
    return Handshake(std::move(conn), HasAESGCMHardware());
}

Task<Result<CommonConnPtr>> ClientInstance::Handshake(net::ConnPtr conn, bool useAES) {
    if (NfsPKeys.empty()) co_return errors::New("uninitialized");
    auto c = std::make_shared<CommonConn>(conn, useAES);
    const Padding padding = CreatPadding(PaddingLens, PaddingGaps);
    const size_t r = RelaysLength;
    Bytes hello(16 + r + kFullTail + size_t(padding.total), 0);
    std::array<uint8_t, 16> ivBytes;
    crypto::RandomBytes(ivBytes);
    std::memcpy(hello.data(), ivBytes.data(), 16);
    const crypto::ByteView iv(ivBytes);  // outlives the hello

    // The chain: each entry's key material, masked, and the next key's hash under this secret.
    Bytes nfsKey;
    CTR previous;
    size_t pos = 16;
    for (size_t j = 0; j < NfsPKeys.size(); ++j) {
        uint8_t* entry = hello.data() + pos;
        size_t materialSize = 0;
        if (std::holds_alternative<X25519Public>(NfsPKeys[j])) {
            Result<crypto::EcdhKey> eph = crypto::EcdhKey::Generate(crypto::Curve::X25519);
            if (!eph) co_return eph.Err();
            Result<Bytes> secret = eph->Ecdh(NfsPKeysBytes[j]);
            if (!secret) co_return secret.Err();
            std::memcpy(entry, eph->PublicKey().data(), kX25519Size);
            nfsKey = std::move(*secret);
            materialSize = kX25519Size;
        } else {
            Result<mlkem::Encapsulation> e = mlkem::Encapsulate(NfsPKeysBytes[j]);
            if (!e) co_return e.Err();
            std::memcpy(entry, e->ciphertext.data(), mlkem::kCiphertextSize);
            nfsKey.assign(e->key.begin(), e->key.end());
            materialSize = mlkem::kCiphertextSize;
        }
        if (XorMode > kXorNative) NewCTR(NfsPKeysBytes[j], iv).XORKeyStream({entry, materialSize});
        if (j > 0) previous.XORKeyStream({entry, 32});
        pos += materialSize;
        if (j + 1 < NfsPKeys.size()) {
            CTR stream = NewCTR(nfsKey, iv);
            std::memcpy(hello.data() + pos, Hash32s[j + 1].data(), 32);
            stream.XORKeyStream({hello.data() + pos, 32});
            previous = std::move(stream);
            pos += 32;
        }
    }
    AEAD nfsAEAD = NewAEAD(iv, nfsKey, useAES);
    uint8_t* tail = hello.data() + 16 + r;

    if (Seconds > 0) {
        std::shared_lock lock(RWLock);
        if (std::chrono::steady_clock::now() < Expire) {
            c->Client = shared_from_this();
            c->UnitedKey = unitedKey(PfsKey, nfsKey);
            uint8_t len[2];
            putLength(len, kTicketMsg);
            nfsAEAD.Seal(tail, nullptr, {len, 2}, {});
            nfsAEAD.Seal(tail + kLenMsg, nullptr, Ticket, {});
            lock.unlock();
            c->PreWrite.assign(hello.begin(), hello.begin() + ptrdiff_t(16 + r + kZeroRttTail));
            c->aead = NewAEAD({tail + kLenMsg, kTicketMsg}, c->UnitedKey, useAES);
            if (XorMode == kXorRandom)
                c->InstallXor(NewCTR(c->UnitedKey, iv), CTR(), 16 + r + kZeroRttTail, 16);
            co_return c;
        }
    }

    uint8_t len[2];
    putLength(len, kClientPfsMsg);
    nfsAEAD.Seal(tail, nullptr, {len, 2}, {});
    const mlkem::DecapsulationKey dk = mlkem::DecapsulationKey::Generate();
    Result<crypto::EcdhKey> x = crypto::EcdhKey::Generate(crypto::Curve::X25519);
    if (!x) co_return x.Err();
    uint8_t pub[kClientPfsSize];
    std::memcpy(pub, dk.EncapsulationKey().data(), mlkem::kEncapsulationKeySize);
    std::memcpy(pub + mlkem::kEncapsulationKeySize, x->PublicKey().data(), kX25519Size);
    nfsAEAD.Seal(tail + kLenMsg, nullptr, pub, {});
    sealPadding(nfsAEAD, tail + kFullTail, padding.total);
    if (Error err = co_await writePieces(*conn, hello, padding, 16 + r + kFullTail)) co_return err;
    Bytes().swap(hello);

    uint8_t server[kServerPfsMsg];
    if (net::IoResult rr = co_await net::ReadFull(*conn, server); rr.err) co_return rr.err;
    if (!nfsAEAD.Open(server, kMaxNonce, server, {})) co_return ErrOpen;
    Result<mlkem::SharedKey> mk = dk.Decapsulate({server, mlkem::kCiphertextSize});
    if (!mk) co_return mk.Err();
    Result<Bytes> xk = x->Ecdh({server + mlkem::kCiphertextSize, kX25519Size});
    if (!xk) co_return xk.Err();
    std::array<uint8_t, 64> pfsKey;
    std::memcpy(pfsKey.data(), mk->data(), 32);
    std::memcpy(pfsKey.data() + 32, xk->data(), 32);
    c->UnitedKey = unitedKey(pfsKey, nfsKey);
    c->aead = NewAEAD(pub, c->UnitedKey, useAES);
    c->PeerAEAD = NewAEAD({server, kServerPfsSize}, c->UnitedKey, useAES);

    uint8_t ticket[kTicketMsg];
    if (net::IoResult rr = co_await net::ReadFull(*conn, ticket); rr.err) co_return rr.err;
    if (!c->PeerAEAD.Open(ticket, nullptr, ticket, {})) co_return ErrOpen;
    const size_t lifetime = getLength(ticket);
    if (Seconds > 0 && lifetime > 0) {
        std::unique_lock lock(RWLock);
        Expire = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
        PfsKey = pfsKey;
        std::memcpy(Ticket.data(), ticket, 16);
    }
    uint8_t plen[kLenMsg];
    if (net::IoResult rr = co_await net::ReadFull(*conn, plen); rr.err) co_return rr.err;
    if (!c->PeerAEAD.Open(plen, nullptr, plen, {})) co_return ErrOpen;
    c->PeerPadding = getLength(plen);
    if (XorMode == kXorRandom)
        c->InstallXor(NewCTR(c->UnitedKey, iv), NewCTR(c->UnitedKey, {ticket, 16}), 0, c->PeerPadding);
    co_return c;
}

Result<ClientInstancePtr> NewClient(std::string_view encryption) {
    if (encryption.empty() || encryption == "none") return ClientInstancePtr();
    const std::vector<std::string_view> parts = split(encryption, '.');
    Setting s;
    uint32_t seconds = 0;
    bool ok = parseSetting(parts, {kX25519Size, mlkem::kEncapsulationKeySize}, s);
    if (ok) {
        if (parts[2] == "0rtt")
            seconds = 1;
        else if (parts[2] != "1rtt")
            ok = false;
    }
    if (!ok) return gofmt::Errorf("invaild vless encryption value: %s", encryption);
    auto c = std::make_shared<ClientInstance>();
    if (Error err = c->Init(s.keys, s.mode, seconds, s.padding))
        return gofmt::Errorf("failed to use encryption: %w", err);
    return c;
}

// --- server ---

ServerInstance::~ServerInstance() {
    if (stop_) stop_();
}

Error ServerInstance::Init(const std::vector<Bytes>& nfsSKeysBytes, uint32_t xorMode, int64_t secondsFrom,
                           int64_t secondsTo, std::string_view padding) {
    if (!NfsSKeys.empty()) return errors::New("already initialized");
    if (nfsSKeysBytes.empty()) return errors::New("empty nfsSKeysBytes");
    for (const Bytes& k : nfsSKeysBytes) {
        if (k.size() == kX25519Size) {
            Result<crypto::EcdhKey> key = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, k);
            if (!key) return key.Err();
            NfsPKeysBytes.push_back(key->PublicKey());
            NfsSKeys.emplace_back(std::move(*key));
            RelaysLength += kX25519Size + 32;
        } else {
            if (k.size() != mlkem::kSeedSize) return mlkem::ErrInvalidDecapsulationKey;
            mlkem::DecapsulationKey dk = mlkem::DecapsulationKey::FromSeed(
                std::span<const uint8_t, mlkem::kSeedSize>(k.data(), k.size()));
            NfsPKeysBytes.push_back(dk.EncapsulationKey());
            NfsSKeys.emplace_back(std::move(dk));
            RelaysLength += mlkem::kCiphertextSize + 32;
        }
        Hash32s.push_back(hash32(NfsPKeysBytes.back()));
    }
    RelaysLength -= 32;
    XorMode = xorMode;
    SecondsFrom = secondsFrom;
    SecondsTo = secondsTo;
    if (Error err = ParsePadding(padding, PaddingLens, PaddingGaps)) return err;
    if (SecondsFrom > 0 || SecondsTo > 0) {
        store_ = true;
        Tickets.reserve(1024);
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        stop_ = cancel;
        runtime::Spawn(cleanupTask(weak_from_this(), ctx));
    }
    return Error();
}

void ServerInstance::Close() {
    {
        std::unique_lock lock(RWLock);
        Closed = true;
    }
    if (stop_) stop_();
}

void ServerInstance::cleanup(int64_t nowUnix) {
    std::unique_lock lock(RWLock);
    if (Closed) return;
    const int64_t m = nowUnix / 60;
    TicketBytes t{};
    if (auto it = Lasts.find(m); it != Lasts.end()) t = it->second;
    Lasts.erase(m);
    Lasts.erase(m - 1);
    if (t == TicketBytes{}) return;
    size_t walked = 0;
    while (walked < Tickets.size()) {
        const TicketBytes& k = Tickets[walked++];
        Sessions.erase(k);
        if (k == t) break;
    }
    Tickets.erase(Tickets.begin(), Tickets.begin() + ptrdiff_t(walked));
}

Task<void> ServerInstance::cleanupTask(std::weak_ptr<ServerInstance> weak, runtime::ContextPtr ctx) {
    for (;;) {
        if (co_await runtime::Sleep(ctx, std::chrono::seconds(60))) co_return;
        std::shared_ptr<ServerInstance> self = weak.lock();
        if (!self) co_return;
        {
            std::shared_lock lock(self->RWLock);
            if (self->Closed) co_return;
        }
        self->cleanup(unixNow());
    }
}

Task<Result<CommonConnPtr>> ServerInstance::Handshake(net::ConnPtr conn, Bytes* capture) {
    if (NfsSKeys.empty()) co_return errors::New("uninitialized");
    auto c = std::make_shared<CommonConn>(conn, true);
    const size_t r = RelaysLength;
    Bytes head(16 + r);
    if (net::IoResult rr = co_await net::ReadFull(*conn, head); rr.err) co_return rr.err;
    appendTo(capture, head);
    const crypto::ByteView iv(head.data(), 16);

    Bytes nfsKey;
    CTR previous;
    size_t pos = 16;
    for (size_t i = 0; i < NfsSKeys.size(); ++i) {
        uint8_t* entry = head.data() + pos;
        const bool x25519 = std::holds_alternative<crypto::EcdhKey>(NfsSKeys[i]);
        const size_t materialSize = x25519 ? kX25519Size : mlkem::kCiphertextSize;
        if (i > 0) previous.XORKeyStream({entry, 32});
        if (XorMode > kXorNative) NewCTR(NfsPKeysBytes[i], iv).XORKeyStream({entry, materialSize});
        if (x25519) {
            if (entry[31] & 0x80)
                co_return errors::New(
                    "the highest bit of the last byte of the peer-sent X25519 public key is not 0");
            Result<Bytes> secret = std::get<crypto::EcdhKey>(NfsSKeys[i]).Ecdh({entry, kX25519Size});
            if (!secret) co_return secret.Err();
            nfsKey = std::move(*secret);
        } else {
            Result<mlkem::SharedKey> k =
                std::get<mlkem::DecapsulationKey>(NfsSKeys[i]).Decapsulate({entry, mlkem::kCiphertextSize});
            if (!k) co_return k.Err();
            nfsKey.assign(k->begin(), k->end());
        }
        pos += materialSize;
        if (i + 1 < NfsSKeys.size()) {
            CTR stream = NewCTR(nfsKey, iv);
            std::span<uint8_t> field(head.data() + pos, 32);
            stream.XORKeyStream(field);
            if (!std::equal(field.begin(), field.end(), Hash32s[i + 1].begin()))
                co_return gofmt::Errorf("unexpected hash32: %v", std::span<const uint8_t>(field));
            previous = std::move(stream);
            pos += 32;
        }
    }

    // The client's cipher shows in which one its first length opens.
    AEAD nfsAEAD = NewAEAD(iv, nfsKey, true);
    uint8_t lenMsg[kLenMsg];
    if (net::IoResult rr = co_await net::ReadFull(*conn, lenMsg); rr.err) co_return rr.err;
    appendTo(capture, lenMsg);
    uint8_t len[2];
    if (!nfsAEAD.Open(len, nullptr, lenMsg, {})) {
        c->UseAES = false;
        nfsAEAD = NewAEAD(iv, nfsKey, false);
        if (!nfsAEAD.Open(len, nullptr, lenMsg, {})) co_return ErrOpen;
    }
    if (capture) capture->clear();
    const size_t l = getLength(len);

    if (l == kTicketMsg) {
        if (SecondsFrom == 0 && SecondsTo == 0) co_return errors::New("0-RTT is not allowed");
        uint8_t sealed[kTicketMsg];
        if (net::IoResult rr = co_await net::ReadFull(*conn, sealed); rr.err) co_return rr.err;
        TicketBytes ticket;
        if (!nfsAEAD.Open(ticket.data(), nullptr, sealed, {})) co_return ErrOpen;
        std::shared_ptr<ServerSession> session;
        if (store_) {
            std::shared_lock lock(RWLock);
            if (auto it = Sessions.find(ticket); it != Sessions.end()) session = it->second;
        }
        if (session) {
            std::array<uint8_t, 32> key;
            std::memcpy(key.data(), nfsKey.data(), 32);
            {
                std::lock_guard lock(session->mu);
                if (!session->NfsKeys.insert(key).second) co_return ErrReplayDetected;
            }
            c->UnitedKey = unitedKey(session->PfsKey, nfsKey);
            c->PreWrite = crypto::RandomBytes(16);
            c->aead = NewAEAD(c->PreWrite, c->UnitedKey, c->UseAES);
            c->PeerAEAD = NewAEAD(sealed, c->UnitedKey, c->UseAES);
            if (XorMode == kXorRandom)
                c->InstallXor(NewCTR(c->UnitedKey, c->PreWrite), NewCTR(c->UnitedKey, iv), 16, 0);
            co_return c;
        }
        // Bytes that open as no record: the client takes it that its ticket expired.
        Bytes noise(size_t(randBetween(1279, 2279)));
        do {
            crypto::RandomBytes(noise);
        } while (!DecodeHeader(noise.data()).err);
        (void)co_await conn->Write(noise);
        co_return ErrExpiredTicket;
    }
    if (l < kClientPfsMsg) co_return errors::New("too short length");

    Bytes msg(l);
    if (net::IoResult rr = co_await net::ReadFull(*conn, msg); rr.err) co_return rr.err;
    if (!nfsAEAD.Open(msg.data(), nullptr, msg, {})) co_return ErrOpen;
    Result<mlkem::Encapsulation> enc = mlkem::Encapsulate({msg.data(), mlkem::kEncapsulationKeySize});
    if (!enc) co_return enc.Err();
    Result<crypto::EcdhKey> x = crypto::EcdhKey::Generate(crypto::Curve::X25519);
    if (!x) co_return x.Err();
    Result<Bytes> xk = x->Ecdh({msg.data() + mlkem::kEncapsulationKeySize, kX25519Size});
    if (!xk) co_return xk.Err();
    std::array<uint8_t, 64> pfsKey;
    std::memcpy(pfsKey.data(), enc->key.data(), 32);
    std::memcpy(pfsKey.data() + 32, xk->data(), 32);
    c->UnitedKey = unitedKey(pfsKey, nfsKey);

    const Padding padding = CreatPadding(PaddingLens, PaddingGaps);
    Bytes hello(kServerHelloHead + size_t(padding.total), 0);
    std::memcpy(hello.data(), enc->ciphertext.data(), mlkem::kCiphertextSize);
    std::memcpy(hello.data() + mlkem::kCiphertextSize, x->PublicKey().data(), kX25519Size);
    c->aead = NewAEAD({hello.data(), kServerPfsSize}, c->UnitedKey, c->UseAES);
    c->PeerAEAD = NewAEAD({msg.data(), kClientPfsSize}, c->UnitedKey, c->UseAES);
    nfsAEAD.Seal(hello.data(), kMaxNonce, {hello.data(), kServerPfsSize}, {});

    TicketBytes ticket;
    crypto::RandomBytes(ticket);
    const int64_t lifetime =
        SecondsTo != 0 ? randBetween(SecondsFrom, SecondsTo) : randBetween(50, 100) * SecondsFrom / 100;
    putLength(ticket.data(), size_t(lifetime) & 0xFFFF);
    if (lifetime > 0) {
        auto session = std::make_shared<ServerSession>();
        session->PfsKey = pfsKey;
        std::unique_lock lock(RWLock);
        Lasts[(unixNow() + std::max(SecondsFrom, SecondsTo)) / 60 + 2] = ticket;
        Tickets.push_back(ticket);
        Sessions[ticket] = std::move(session);
    }
    c->aead.Seal(hello.data() + kServerPfsMsg, nullptr, ticket, {});
    sealPadding(c->aead, hello.data() + kServerHelloHead, padding.total);
    if (Error err = co_await writePieces(*conn, hello, padding, kServerHelloHead)) co_return err;
    Bytes().swap(hello);

    uint8_t plen[kLenMsg];
    if (net::IoResult rr = co_await net::ReadFull(*conn, plen); rr.err) co_return rr.err;
    if (!nfsAEAD.Open(plen, nullptr, plen, {})) co_return ErrOpen;
    {
        pooled pad(getLength(plen));
        if (net::IoResult rr = co_await net::ReadFull(*conn, pad.bytes.span()); rr.err) co_return rr.err;
        if (!nfsAEAD.Open(pad.bytes.data(), nullptr, pad.bytes.span(), {})) co_return ErrOpen;
    }
    if (XorMode == kXorRandom) c->InstallXor(NewCTR(c->UnitedKey, ticket), NewCTR(c->UnitedKey, iv), 0, 0);
    co_return c;
}

Result<ServerInstancePtr> NewServer(std::string_view decryption) {
    if (decryption.empty() || decryption == "none") return ServerInstancePtr();
    const std::vector<std::string_view> parts = split(decryption, '.');
    Setting s;
    int64_t from = 0, to = 0;
    bool ok = parseSetting(parts, {kX25519Size, mlkem::kSeedSize}, s);
    if (ok) {
        std::string_view window = parts[2];
        if (!window.empty() && window.back() == 's') window.remove_suffix(1);
        const std::vector<std::string_view> bounds = split(window, '-');
        ok = bounds.size() <= 2 && parseInt(bounds[0], from) &&
             (bounds.size() == 1 || parseInt(bounds[1], to));
    }
    if (!ok) return gofmt::Errorf("invaild vless decryption value: %s", decryption);
    auto srv = std::make_shared<ServerInstance>();
    if (Error err = srv->Init(s.keys, s.mode, from, to, s.padding))
        return gofmt::Errorf("failed to use decryption: %w", err);
    return srv;
}

}  // namespace core::encryption
