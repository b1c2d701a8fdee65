#pragma once

// The data channel of one key: AEAD (AES-GCM, ChaCha20-Poly1305) or AES-CBC with HMAC, the
// receive replay window, the keep-alive ping pattern and the LZO framing byte.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/openvpn/keymethod.h"
#include "core/engine/transport/openvpn/packet.h"
#include "core/engine/transport/openvpn/wrap.h"

struct evp_cipher_ctx_st;

namespace core::openvpn {

class Hmac;

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
inline constexpr uint8_t kPingPayload[16] = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                             0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
bool IsPingPacket(ByteView p);
bool isDataChannelAEAD(std::string_view cipher);

// The packet-id replay window of one receive key: 64 ids below the highest.
struct DataReplay {
    bool seen = false;
    uint32_t highest = 0;
    uint64_t window = 0;
    // Nil when the id is new; the replay error otherwise (and then nothing changes).
    Error accept(uint32_t id);
};

class DataChannel {
  public:
    ~DataChannel();
    // The whole packet, header included, sealed into out (a buffer of the allocator); a lead byte
    // (0 to 255) goes in front of the payload.
    Error Encrypt(ByteView payload, Packet& out, int lead = -1);
    // Opens the packet in place: afterwards it holds the payload. The header's key id and peer id
    // are the caller's to check.
    Error Decrypt(Packet& packet);
    // The same on copies.
    Result<Bytes> Encrypt(ByteView payload);
    Result<Bytes> Decrypt(ByteView packet);
    void MarkPeerActive();
    bool PeerActive() const;
    uint8_t KeyID() const { return keyID_; }
    uint32_t PeerID() const { return peerID_; }

  private:
    friend Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial*, std::string_view,
                                                               std::string_view, uint32_t, uint8_t);
    DataChannel() = default;
    Result<uint32_t> nextPacketID();
    Error acceptPacketID(uint32_t id);
    Error fillCBCIV(uint8_t* iv);
    // The payload's place within p, decrypted in place.
    Result<std::span<uint8_t>> decryptInPlace(std::span<uint8_t> p);

    bool aead_ = false;
    bool chacha_ = false;
    uint8_t keyID_ = 0;
    uint32_t peerID_ = kNoPeerID;
    Bytes header_;
    // Each direction's cipher context is keyed once and used by one packet at a time.
    std::mutex sendMu_, recvMu_;
    evp_cipher_ctx_st* send_ = nullptr;
    evp_cipher_ctx_st* recv_ = nullptr;
    std::unique_ptr<Hmac> sendMac_, recvMac_;
    size_t authSize_ = 0;
    uint8_t sendIV_[12] = {}, recvIV_[12] = {};

    mutable std::mutex mu_;  // guards the fields below
    uint32_t sendPacketID_ = 0;
    bool recvEvidence_ = false;
    DataReplay replay_;

    std::mutex randMu_;  // guards randBuf_, randOffset_
    Bytes randBuf_;
    size_t randOffset_ = 0;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial* km, std::string_view cipher,
                                                    std::string_view auth, uint32_t peerID, uint8_t keyID);

// The uncompressed-packet marker in front of an IP packet.
Bytes lzo1xCompressSafe(ByteView packet);
// The IP packet behind the framing byte; at most `limit` bytes are ever produced.
Result<Bytes> lzo1xDecompressSafe(ByteView payload, size_t limit = 65536);
// The same on a received packet: an uncompressed one is only narrowed.
Error lzo1xDecompressPacket(Packet& p, size_t limit = 65536);

Error pkcs7Unpad(ByteView data, size_t block, size_t* outLen);

}  // namespace core::openvpn
