#include "core/engine/transport/hysteria/obfs.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria2/wrapped.h"

namespace core::hysteria {

namespace {

// libsodium takes its fast code paths, and is safe from several threads, only once initialised.
[[maybe_unused]] const int kSodiumReady = sodium_init();

constexpr size_t kBufSize = 65535;
constexpr uint8_t kWeChatFixed[7] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};

class dummyObfuscator final : public Obfuscator {
  public:
    size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
        const size_t n = std::min(in.size(), out.size());
        std::memcpy(out.data(), in.data(), n);
        return n;
    }
    size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
        if (out.size() < in.size()) return 0;
        std::memcpy(out.data(), in.data(), in.size());
        return in.size();
    }
};

class xplusObfuscator final : public Obfuscator {
  public:
    explicit xplusObfuscator(std::string key) : key_(std::move(key)) {}
    size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
        if (out.size() < in.size() + XPlusSaltLen) return 0;
        crypto::RandomBytes(out.first(XPlusSaltLen));
        const auto k = digest(out.first(XPlusSaltLen));
        for (size_t i = 0; i < in.size(); ++i) out[XPlusSaltLen + i] = in[i] ^ k[i % k.size()];
        return in.size() + XPlusSaltLen;
    }
    size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
        if (in.size() <= XPlusSaltLen || out.size() < in.size() - XPlusSaltLen) return 0;
        const auto k = digest(in.first(XPlusSaltLen));
        const size_t n = in.size() - XPlusSaltLen;
        for (size_t i = 0; i < n; ++i) out[i] = in[XPlusSaltLen + i] ^ k[i % k.size()];
        return n;
    }

  private:
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest(std::span<const uint8_t> salt) const {
        std::array<uint8_t, crypto_hash_sha256_BYTES> k{};
        crypto_hash_sha256_state st;
        crypto_hash_sha256_init(&st);
        crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(key_.data()), key_.size());
        crypto_hash_sha256_update(&st, salt.data(), salt.size());
        crypto_hash_sha256_final(&st, k.data());
        return k;
    }
    std::string key_;
};

// Both obfuscated sockets: the QUIC connection reads on one task; writes may overlap (a packet
// sent from another task while one waits for the socket), so a busy write buffer is not shared.
class obfsConn : public hysteria2::wrappedPacketConn {
  public:
    obfsConn(net::PacketConnPtr pc, ObfuscatorPtr obfs, size_t header)
        : wrappedPacketConn(std::move(pc)), obfs_(std::move(obfs)), header_(header) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        for (;;) {
            net::ReadFromResult r = co_await pc_->ReadFrom(readBuf_);
            if (r.err && r.n == 0) co_return net::ReadFromResult{0, r.addr, r.err};
            if (header_ > 0 && r.n <= header_) co_return net::ReadFromResult{0, r.addr, r.err};
            std::span<const uint8_t> body(readBuf_.data() + header_, r.n - header_);
            const size_t n = obfs_->Deobfuscate(body, p);
            if (n > 0) co_return net::ReadFromResult{n, r.addr, r.err};
            if (r.err) co_return net::ReadFromResult{0, r.addr, r.err};
        }
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        std::vector<uint8_t> own;
        const bool shared = !writing_;
        std::vector<uint8_t>& buf = shared ? writeBuf_ : own;
        if (shared) writing_ = true;
        buf.resize(kBufSize);
        if (header_ > 0) writeHeader(buf);
        const size_t n = obfs_->Obfuscate(p, std::span<uint8_t>(buf).subspan(header_));
        net::IoResult r = co_await pc_->WriteTo(std::span<const uint8_t>(buf.data(), header_ + n), addr);
        if (shared) writing_ = false;
        if (r.err) co_return net::IoResult{0, r.err};
        co_return net::IoResult{p.size(), {}};
    }

  protected:
    virtual void writeHeader(std::vector<uint8_t>&) {}

  private:
    ObfuscatorPtr obfs_;
    size_t header_;
    std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(kBufSize);
    std::vector<uint8_t> writeBuf_;
    bool writing_ = false;
};

class wechatConn final : public obfsConn {
  public:
    wechatConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) : obfsConn(std::move(pc), std::move(obfs), WeChatHeaderLen) {
        uint8_t r[2];
        crypto::RandomBytes(r);
        sn_ = uint32_t(r[0]) << 8 | r[1];
    }

  private:
    void writeHeader(std::vector<uint8_t>& buf) override {
        buf[0] = 0xA1;
        buf[1] = 0x08;
        for (int i = 0; i < 4; ++i) buf[2 + i] = uint8_t(sn_ >> (24 - 8 * i));
        std::memcpy(buf.data() + 6, kWeChatFixed, sizeof kWeChatFixed);
        ++sn_;
    }
    uint32_t sn_ = 0;
};

}  // namespace

ObfuscatorPtr NewDummyObfuscator() { return std::make_shared<dummyObfuscator>(); }
ObfuscatorPtr NewXPlusObfuscator(std::string key) { return std::make_shared<xplusObfuscator>(std::move(key)); }

net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) {
    return std::make_shared<obfsConn>(std::move(pc), std::move(obfs), 0);
}

net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) {
    log::Infoln("new wechat");
    return std::make_shared<wechatConn>(std::move(pc), obfs ? std::move(obfs) : NewDummyObfuscator());
}

}  // namespace core::hysteria
