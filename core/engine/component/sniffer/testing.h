#pragma once

// Test helpers of the sniffers: a recording packet sender, datagrams, ClientHello and TLS record
// builders, and a QUIC Initial packet protector (the client's side of what the sniffer removes).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/component/sniffer/quic.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/tunnel.h"

namespace core::sniffer::testing {

using Bytes = std::vector<uint8_t>;

// Counts what reaches it; DoSniff answers at once.
class RecordingSender final : public constant::PacketSender {
  public:
    void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
    void Close() override { ++closes; }
    Task<Error> DoSniff(constant::MetadataPtr) override {
        ++sniffs;
        co_return Error();
    }
    Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
    netip::Addr RestoreReadFrom(const netip::Addr& addr) override { return addr; }
    void Send(constant::PacketAdapterPtr packet) override {
        ++sent;
        lastSize = packet->Data().size();
    }

    std::atomic<int> sent{0}, closes{0}, sniffs{0};
    std::atomic<size_t> lastSize{0};
};

class datagram final : public constant::PacketAdapter {
  public:
    datagram(Bytes data, constant::MetadataPtr metadata)
        : data_(std::move(data)), metadata_(std::move(metadata)) {}
    std::span<const uint8_t> Data() const override { return data_; }
    void Drop() override {}
    net::AddrPtr LocalAddr() const override { return nullptr; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr) override {
        co_return net::IoResult{b.size(), {}};
    }
    std::string_view Key() const override { return "client"; }
    constant::MetadataPtr Metadata() const override { return metadata_; }

  private:
    Bytes data_;
    constant::MetadataPtr metadata_;
};

inline constant::PacketAdapterPtr Datagram(std::span<const uint8_t> data,
                                           constant::MetadataPtr metadata = nullptr) {
    if (!metadata) metadata = std::make_shared<constant::Metadata>();
    return std::make_shared<datagram>(Bytes(data.begin(), data.end()), std::move(metadata));
}

inline void Put16(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    Put16(b, v);
}
inline void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Append(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

inline Bytes Hex(std::string_view s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}
inline std::string ToHex(std::span<const uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
    }
    return s;
}

struct HelloOptions {
    std::string serverName = "example.com";
    bool withServerName = true;
    size_t padding = 0;        // an extra padding extension of this many bytes, before the name
    bool paddingLast = false;  // the padding extension after the name instead
    bool noExtensions = false;
};

// A ClientHello handshake message (type byte first).
inline Bytes ClientHello(const std::function<void(HelloOptions&)>& tweak = {}) {
    HelloOptions o;
    if (tweak) tweak(o);
    Bytes body;
    Put16(body, 0x0303);
    body.insert(body.end(), 32, 0x11);  // random
    body.push_back(32);
    body.insert(body.end(), 32, 0x22);  // session id
    Put16(body, 4);
    Put16(body, 0x1301);
    Put16(body, 0x1302);
    body.push_back(1);
    body.push_back(0);
    if (!o.noExtensions) {
        Bytes ext;
        auto padding = [&] {
            if (!o.padding) return;
            Put16(ext, 21);
            Put16(ext, o.padding);
            ext.insert(ext.end(), o.padding, 0);
        };
        if (!o.paddingLast) padding();
        if (o.withServerName) {
            Put16(ext, 0);
            Put16(ext, o.serverName.size() + 5);
            Put16(ext, o.serverName.size() + 3);
            ext.push_back(0);
            Put16(ext, o.serverName.size());
            Append(ext, o.serverName);
        }
        // supported_versions, so that the name is not the last extension
        Put16(ext, 43);
        Put16(ext, 3);
        ext.push_back(2);
        Put16(ext, 0x0304);
        if (o.paddingLast) padding();
        Put16(body, ext.size());
        Append(body, ext);
    }
    Bytes msg = {1};
    Put24(msg, body.size());
    Append(msg, body);
    return msg;
}

// The handshake message in TLS records of at most recordSize payload bytes each.
inline Bytes TLSRecords(std::span<const uint8_t> msg, size_t recordSize = 16384) {
    Bytes out;
    for (size_t at = 0; at < msg.size(); at += recordSize) {
        size_t n = std::min(recordSize, msg.size() - at);
        out.push_back(22);
        Put16(out, 0x0301);
        Put16(out, n);
        Append(out, msg.subspan(at, n));
    }
    return out;
}

inline void PutVarint(Bytes& b, uint64_t v) {
    if (v < 64) {
        b.push_back(static_cast<uint8_t>(v));
    } else if (v < 16384) {
        Put16(b, v | 0x4000);
    } else {
        b.push_back(static_cast<uint8_t>(0x80 | v >> 24));
        Put24(b, v & 0xffffff);
    }
}

inline Bytes CryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
    Bytes f = {0x06};
    PutVarint(f, offset);
    PutVarint(f, data.size());
    Append(f, data);
    return f;
}

struct InitialOptions {
    uint32_t version = 1;
    Bytes dcid = Hex("8394c8f03e515708");
    Bytes scid;
    uint64_t packetNumber = 2;
    size_t pnLength = 4;
    size_t padTo = 1162;  // plaintext bytes; PADDING fills the frames up to it
};

// A client Initial packet carrying frames (RFC 9001 section 5).
inline Bytes ProtectInitial(std::span<const uint8_t> frames,
                            const std::function<void(InitialOptions&)>& tweak = {}) {
    InitialOptions o;
    if (tweak) tweak(o);
    const quicStructure* s = getQUICStructure(o.version);
    quicInitialKey keys(o.dcid, *s);
    Bytes plain(frames.begin(), frames.end());
    if (plain.size() < o.padTo) plain.resize(o.padTo, 0);
    if (plain.size() < 4) plain.resize(4, 0);
    Bytes header = {static_cast<uint8_t>(0xc0 | s->typeInitial << 4 | (o.pnLength - 1))};
    header.push_back(static_cast<uint8_t>(o.version >> 24));
    Put24(header, o.version & 0xffffff);
    header.push_back(static_cast<uint8_t>(o.dcid.size()));
    Append(header, o.dcid);
    header.push_back(static_cast<uint8_t>(o.scid.size()));
    Append(header, o.scid);
    header.push_back(0);  // token length
    const size_t length = o.pnLength + plain.size() + 16;
    if (length < 16384) {
        Put16(header, length | 0x4000);  // the two-byte form, as clients write it
    } else {
        PutVarint(header, length);
    }
    const size_t pn = header.size();
    for (size_t i = o.pnLength; i-- > 0;) header.push_back(static_cast<uint8_t>(o.packetNumber >> (8 * i)));
    std::array<uint8_t, 12> nonce;
    std::copy(keys.labels.iv.begin(), keys.labels.iv.end(), nonce.begin());
    for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(o.packetNumber >> (8 * i));
    Bytes packet = header;
    packet.resize(header.size() + plain.size() + 16);
    keys.aead.Seal(nonce, header, plain, packet.data() + header.size());
    uint8_t mask[16];
    keys.hp.Encrypt(packet.data() + pn + 4, mask);
    packet[0] ^= mask[0] & 0x0f;
    for (size_t i = 0; i < o.pnLength; ++i) packet[pn + i] ^= mask[1 + i];
    return packet;
}

}  // namespace core::sniffer::testing
