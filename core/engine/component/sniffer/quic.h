#pragma once

// The QUIC sniffer's inner parts: the version table, the Initial keys, and the sending wrapper that
// reads the ClientHello from a new UDP flow's Initial packets. Apart from tests, only quic.cpp uses
// this header.

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/constant/sniffer/sniffer.h"
#include "core/engine/constant/tunnel.h"

namespace core::sniffer {

using runtime::Task;

struct quicStructure {
    uint32_t ver;
    uint8_t typeInitial;
    uint8_t typeRetry;
    std::array<uint8_t, 20> initialSalt;
    std::string_view labelPrefix;
};
// The entry of a version; null for a version not in the table.
const quicStructure* getQUICStructure(uint32_t version);

struct quicLabels {
    std::array<uint8_t, 16> hp{};
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 12> iv{};
};

// TLS 1.3's HKDF-Expand-Label with SHA-256 and an empty context.
crypto::Bytes hkdfExpandLabel(crypto::ByteView secret, std::string_view label, size_t length);
quicLabels expandLabels(crypto::ByteView clientSecret, std::string_view prefix);

struct quicDecrypted {
    std::span<const uint8_t> plaintext;  // inside the scratch buffer
    int64_t number;
};

// The client's Initial keys for one destination connection id, keyed once.
struct quicInitialKey {
    quicInitialKey(crypto::ByteView id, const quicStructure& structure);
    // Removes header and packet protection of the Initial packet (the packet number field at pn)
    // into scratch, which takes 16 bytes plus the packet; the packet itself is left as it is.
    Result<quicDecrypted> Open(std::span<const uint8_t> packet, size_t pn, std::span<uint8_t> scratch);

    std::vector<uint8_t> destConnID;
    quicLabels labels;
    int64_t largestPacketNumber = -1;
    crypto::Aead aead;
    crypto::AesBlock hp;
};

// Bit i marks byte offset i of the CRYPTO stream as received.
struct bitmap {
    void setRange(uint64_t start, uint64_t end);
    uint64_t firstUnset(uint64_t start, uint64_t end) const;
    std::vector<uint64_t> words;
};

// Wraps a new UDP flow's sender: every datagram passes on unchanged, and while sniffing is open its
// Initial packets are decrypted and their CRYPTO frames assembled until the ClientHello names the
// server.
class quicPacketSender final : public constant::PacketSender {
  public:
    quicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace);
    ~quicPacketSender() override;

    void AddMapping(const constant::Metadata& originMetadata, const constant::Metadata& metadata) override {
        sender_->AddMapping(originMetadata, metadata);
    }
    void Close() override;
    // Waits up to 3 s for the name, applies it, then asks the wrapped sender.
    Task<Error> DoSniff(constant::MetadataPtr metadata) override;
    Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override {
        return sender_->Process(std::move(conn), std::move(proxy));
    }
    netip::Addr RestoreReadFrom(const netip::Addr& addr) override { return sender_->RestoreReadFrom(addr); }
    void Send(constant::PacketAdapterPtr packet) override;

  private:
    void close();
    Error readQUICData(std::span<const uint8_t> data);
    Result<size_t> readQUICPacket(std::span<const uint8_t> b, bool coalesced, pool::Bytes& scratch);
    Result<std::span<const uint8_t>> decryptQUICInitialPacket(std::span<const uint8_t> packet, size_t pn,
                                                              std::span<const uint8_t> dcid,
                                                              std::span<uint8_t> scratch);
    Error readQUICFrames(std::span<const uint8_t> b);
    Error addCryptoData(uint64_t offset, std::span<const uint8_t> data);
    Result<std::string> tryAssemble();

    const quicStructure* structure_ = nullptr;  // fixed by the first long-header packet
    std::shared_mutex lock_;                    // guards every field below
    std::array<std::unique_ptr<quicInitialKey>, 2> initialKeys_;
    pool::Bytes buffer_;  // CRYPTO reassembly; its length is the highest end offset seen
    bitmap receivedCryptoData_;
    uint64_t contiguousCryptoEnd_ = 0;
    std::string result_;
    constant::sniffer::ReplaceDomain replaceDomain_;
    constant::PacketSenderPtr sender_;
    runtime::Signal done_;  // fired once, under lock_, when sniffing ends
    bool closed_ = false;
};

}  // namespace core::sniffer
