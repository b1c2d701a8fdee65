// Segments, sealing and header disguises of mKCP packets.

#include <algorithm>
#include <cstring>
#include <random>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/mkcp/mkcp.h"

namespace core::mkcp {

const Error ErrInvalidAuth = errors::Sentinel("mkcp: invalid auth");

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

uint16_t Random16() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    return uint16_t(rng());
}

uint32_t Fnv1a(std::span<const uint8_t> b) {
    uint32_t h = 2166136261u;
    for (uint8_t c : b) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

class SimpleAuthenticator final : public Authenticator {
  public:
    size_t NonceSize() const override { return 0; }
    size_t Overhead() const override { return 6; }
    void Seal(std::span<const uint8_t>, std::span<const uint8_t> plain, uint8_t* out) const override {
        const size_t n = plain.size() + 6;
        PutBe16(out + 4, uint16_t(plain.size()));
        if (!plain.empty()) std::memcpy(out + 6, plain.data(), plain.size());
        PutBe32(out, Fnv1a(std::span<const uint8_t>(out + 4, n - 4)));
        // Each byte takes the one 4 before it, already scrambled: a running xor of 4-byte words.
        uint32_t prev, w;
        std::memcpy(&prev, out, 4);
        size_t i = 4;
        for (; i + 4 <= n; i += 4) {
            std::memcpy(&w, out + i, 4);
            prev ^= w;
            std::memcpy(out + i, &prev, 4);
        }
        for (; i < n; ++i) out[i] ^= out[i - 4];
    }
    Result<std::span<uint8_t>> Open(std::span<const uint8_t>, std::span<uint8_t> in) const override {
        if (in.size() < 6) return ErrInvalidAuth;
        // Undone from the end, each byte with the still scrambled one 4 before it: the odd tail
        // first, then whole words.
        const size_t words = (in.size() - 4) / 4;
        for (size_t i = in.size() - 1; i >= 4 + 4 * words; --i) in[i] ^= in[i - 4];
        for (size_t k = words; k > 0; --k) {
            uint8_t* at = in.data() + 4 * k;
            uint32_t w, before;
            std::memcpy(&w, at, 4);
            std::memcpy(&before, at - 4, 4);
            w ^= before;
            std::memcpy(at, &w, 4);
        }
        if (Be32(in.data()) != Fnv1a(in.subspan(4)) || Be16(in.data() + 4) != in.size() - 6) return ErrInvalidAuth;
        return in.subspan(6);
    }
};

class GcmAuthenticator final : public Authenticator {
  public:
    explicit GcmAuthenticator(crypto::Aead aead) : aead_(std::move(aead)) {}
    size_t NonceSize() const override { return 12; }
    size_t Overhead() const override { return 16; }
    void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* out) const override {
        aead_.Seal(nonce, {}, plain, out);
    }
    Result<std::span<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<uint8_t> in) const override {
        if (in.size() < 16 || !aead_.Open(nonce, {}, in, in.data())) return ErrInvalidAuth;
        return in.first(in.size() - 16);
    }

  private:
    mutable crypto::Aead aead_;
};

class NoopHeader final : public PacketHeader {
  public:
    size_t Size() const override { return 0; }
    void Serialize(uint8_t*) override {}
};

class SrtpHeader final : public PacketHeader {
  public:
    size_t Size() const override { return 4; }
    void Serialize(uint8_t* out) override {
        ++number_;
        PutBe16(out, 0xB5E8);
        PutBe16(out + 2, number_);
    }

  private:
    uint16_t number_ = Random16();
};

class UtpHeader final : public PacketHeader {
  public:
    size_t Size() const override { return 4; }
    void Serialize(uint8_t* out) override {
        PutBe16(out, connectionID_);
        out[2] = 1;  // header
        out[3] = 0;  // extension
    }

  private:
    uint16_t connectionID_ = Random16();
};

class WechatVideoHeader final : public PacketHeader {
  public:
    size_t Size() const override { return 13; }
    void Serialize(uint8_t* out) override {
        ++sn_;
        out[0] = 0xA1;
        out[1] = 0x08;
        PutBe32(out + 2, sn_);
        const uint8_t tail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
        std::memcpy(out + 6, tail, sizeof tail);
    }

  private:
    uint32_t sn_ = Random16();
};

class DtlsHeader final : public PacketHeader {
  public:
    size_t Size() const override { return 13; }
    void Serialize(uint8_t* out) override {
        out[0] = 0x17;
        out[1] = 0xFE;
        out[2] = 0xFD;
        PutBe16(out + 3, epoch_);
        out[5] = 0;
        out[6] = 0;
        PutBe32(out + 7, sequence_);
        PutBe16(out + 11, length_);
        ++sequence_;
        length_ += 17;
        if (length_ > 100) length_ -= 50;
    }

  private:
    uint16_t epoch_ = Random16();
    uint16_t length_ = 17;
    uint32_t sequence_ = 0;
};

class WireguardHeader final : public PacketHeader {
  public:
    size_t Size() const override { return 4; }
    void Serialize(uint8_t* out) override {
        const uint8_t h[] = {0x04, 0x00, 0x00, 0x00};
        std::memcpy(out, h, 4);
    }
};

}  // namespace

uint32_t Config::SendingWindow() const {
    uint32_t ticks = 1000 / GetTTI();
    return std::max<uint32_t>(8, GetUplinkCapacity() * 1024u * 1024u / GetMTU() / ticks);
}

uint32_t Config::ReceivingWindow() const {
    uint32_t ticks = 1000 / GetTTI();
    return std::max<uint32_t>(8, GetDownlinkCapacity() * 1024u * 1024u / GetMTU() / ticks);
}

Error Config::Validate() const {
    if (TTI > 1000) return gofmt::Errorf("mkcp: tti %d out of range 1 to 1000 ms", TTI);
    // 4096 MiB/s and more would wrap the windows' product.
    if (UplinkCapacity >= 4096) return gofmt::Errorf("mkcp: uplink capacity %d too large", UplinkCapacity);
    if (DownlinkCapacity >= 4096) return gofmt::Errorf("mkcp: downlink capacity %d too large", DownlinkCapacity);
    if (MTU != 0 && (MTU < 64 || MTU > 65000)) return gofmt::Errorf("mkcp: mtu %d out of range", MTU);
    return Error();
}

uint32_t Segment::Number(size_t i) const { return Be32(numbers.data() + 4 * i); }

size_t Segment::ByteSize() const {
    if (cmd == CommandData) return 18 + payload.size();
    if (cmd == CommandACK) return 17 + 4 * size_t(count);
    return 16;
}

std::optional<size_t> ReadSegment(std::span<const uint8_t> b, Segment& out) {
    if (b.size() < 4) return std::nullopt;
    out = Segment{};
    out.conv = Be16(b.data());
    out.cmd = b[2];
    out.option = b[3];
    const uint8_t* p = b.data() + 4;
    if (out.cmd == CommandACK) {
        if (b.size() < 17) return std::nullopt;
        out.count = b[16];
        if (b.size() < 17 + 4 * size_t(out.count)) return std::nullopt;
        out.receivingWindow = Be32(p);
        out.receivingNext = Be32(p + 4);
        out.timestamp = Be32(p + 8);
        out.numbers = b.subspan(17, 4 * size_t(out.count));
        return 17 + 4 * size_t(out.count);
    }
    if (out.cmd == CommandData) {
        if (b.size() < 18) return std::nullopt;
        size_t n = Be16(b.data() + 16);
        if (b.size() < 18 + n) return std::nullopt;
        out.timestamp = Be32(p);
        out.number = Be32(p + 4);
        out.sendingNext = Be32(p + 8);
        out.payload = b.subspan(18, n);
        return 18 + n;
    }
    if (b.size() < 16) return std::nullopt;
    out.sendingNext = Be32(p);
    out.receivingNext = Be32(p + 4);
    out.peerRTO = Be32(p + 8);
    return 16;
}

size_t WriteData(uint8_t* out, const DataHeader& h, std::span<const uint8_t> payload) {
    PutBe16(out, h.conv);
    out[2] = CommandData;
    out[3] = h.option;
    PutBe32(out + 4, h.timestamp);
    PutBe32(out + 8, h.number);
    PutBe32(out + 12, h.sendingNext);
    PutBe16(out + 16, uint16_t(payload.size()));
    if (!payload.empty()) std::memcpy(out + 18, payload.data(), payload.size());
    return 18 + payload.size();
}

size_t WriteAck(uint8_t* out, uint16_t conv, uint8_t option, uint32_t receivingWindow, uint32_t receivingNext,
                uint32_t timestamp, std::span<const uint32_t> numbers) {
    PutBe16(out, conv);
    out[2] = CommandACK;
    out[3] = option;
    PutBe32(out + 4, receivingWindow);
    PutBe32(out + 8, receivingNext);
    PutBe32(out + 12, timestamp);
    out[16] = uint8_t(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) PutBe32(out + 17 + 4 * i, numbers[i]);
    return 17 + 4 * numbers.size();
}

size_t WriteCmdOnly(uint8_t* out, uint16_t conv, uint8_t cmd, uint8_t option, uint32_t sendingNext,
                    uint32_t receivingNext, uint32_t peerRTO) {
    PutBe16(out, conv);
    out[2] = cmd;
    out[3] = option;
    PutBe32(out + 4, sendingNext);
    PutBe32(out + 8, receivingNext);
    PutBe32(out + 12, peerRTO);
    return 16;
}

AuthenticatorPtr NewSimpleAuthenticator() { return std::make_shared<SimpleAuthenticator>(); }

Result<AuthenticatorPtr> Security(const Config& c) {
    if (c.Seed.empty()) return NewSimpleAuthenticator();
    crypto::Bytes digest = crypto::Digest(crypto::Hash::SHA256,
                                          crypto::ByteView(reinterpret_cast<const uint8_t*>(c.Seed.data()), c.Seed.size()));
    return AuthenticatorPtr(std::make_shared<GcmAuthenticator>(
        crypto::Aead(crypto::AeadKind::AES128GCM, crypto::ByteView(digest.data(), 16))));
}

std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name) {
    std::string n(name);
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    if (n == "srtp") return std::make_unique<SrtpHeader>();
    if (n == "utp") return std::make_unique<UtpHeader>();
    if (n == "wechat-video" || n == "wechat") return std::make_unique<WechatVideoHeader>();
    if (n == "dtls") return std::make_unique<DtlsHeader>();
    if (n == "wireguard") return std::make_unique<WireguardHeader>();
    return std::make_unique<NoopHeader>();
}

std::optional<std::span<uint8_t>> PacketReader::Open(std::span<uint8_t> packet) const {
    if (headerSize_ >= packet.size()) return std::nullopt;
    packet = packet.subspan(headerSize_);
    const size_t nonce = auth_->NonceSize();
    if (nonce + auth_->Overhead() >= packet.size()) return std::nullopt;
    Result<std::span<uint8_t>> plain = auth_->Open(packet.first(nonce), packet.subspan(nonce));
    if (!plain) return std::nullopt;
    return *plain;
}

}  // namespace core::mkcp
