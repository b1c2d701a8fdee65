#pragma once

// The outer layout of OpenVPN packets: the opcode and key id byte, control packets with their
// acknowledgement array, and the three control-channel wrappers (tls-auth, tls-crypt,
// tls-crypt-v2) keyed from OpenVPN static keys.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::openvpn {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class Opcode : uint8_t {
    P_CONTROL_HARD_RESET_CLIENT_V1 = 1,
    P_CONTROL_HARD_RESET_SERVER_V1 = 2,
    P_CONTROL_SOFT_RESET_V1 = 3,
    P_CONTROL_V1 = 4,
    P_ACK_V1 = 5,
    P_DATA_V1 = 6,
    P_CONTROL_HARD_RESET_CLIENT_V2 = 7,
    P_CONTROL_HARD_RESET_SERVER_V2 = 8,
    P_DATA_V2 = 9,
    P_CONTROL_HARD_RESET_CLIENT_V3 = 10,
    P_CONTROL_WKC_V1 = 11,
};
std::string String(Opcode op);
bool IsControl(Opcode op);
bool HasMessageID(Opcode op);

inline uint8_t opcodeKeyID(Opcode op, uint8_t keyID) { return uint8_t(uint8_t(op) << 3 | (keyID & 7)); }
inline std::pair<Opcode, uint8_t> parseOpcodeKeyID(uint8_t b) { return {Opcode(b >> 3), uint8_t(b & 7)}; }
// Whether a packet with this first byte belongs to the control channel.
inline bool IsControlByte(uint8_t b) {
    return (b >= 8 && b <= 47) || (b >= 56 && b <= 71) || (b >= 80 && b <= 95);
}
// 1 to 7 after the first exchange: key id 0 is the first one's only.
inline uint8_t NextKeyID(uint8_t k) {
    const uint8_t n = uint8_t((k + 1) & 7);
    return n == 0 ? 1 : n;
}

using SessionID = std::array<uint8_t, 8>;
SessionID NewSessionID();

struct ControlPacket {
    core::openvpn::Opcode Opcode = core::openvpn::Opcode::P_CONTROL_V1;
    uint8_t KeyID = 0;
    SessionID LocalSession{};
    std::vector<uint32_t> AckIDs;
    SessionID AckRemoteSession{};
    uint32_t MessageID = 0;
    Bytes Payload;

    Result<Bytes> EncodePlain() const;
};

// A control-channel wrapper.
class ControlCryptor {
  public:
    virtual ~ControlCryptor() = default;
    struct Unwrapped {
        Bytes header;  // 9 bytes
        uint32_t packetID = 0;
        uint32_t time = 0;
        Bytes body;
    };
    virtual Result<Unwrapped> Unwrap(ByteView wire) const = 0;
    virtual Result<Bytes> Wrap(ByteView header, uint32_t packetID, uint32_t time, ByteView body) const = 0;
    // The bytes sent after the client's first reset (tls-crypt-v2's wrapped client key).
    virtual Bytes WrappedClientKey() const { return {}; }
};
using ControlCryptorPtr = std::shared_ptr<const ControlCryptor>;

// The plain body (from offset 9 on) and the whole packet.
Result<Bytes> Encode(const ControlPacket& p, const ControlCryptor* crypt, uint32_t packetID, uint32_t time);
struct DecodedPlain {
    std::vector<uint32_t> ackIDs;
    SessionID ackRemote{};
    uint32_t messageID = 0;
    Bytes payload;
};
Result<DecodedPlain> DecodeControlPlain(Opcode op, ByteView body);
struct DecodedControl {
    ControlPacket packet;
    uint32_t packetID = 0;
    uint32_t time = 0;
};
Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, ByteView wire);

class TLSAuth final : public ControlCryptor {
  public:
    Result<Unwrapped> Unwrap(ByteView wire) const override;
    Result<Bytes> Wrap(ByteView header, uint32_t packetID, uint32_t time, ByteView body) const override;
    Bytes encryptHMACKey, decryptHMACKey;  // 20 bytes each
};
Result<std::shared_ptr<TLSAuth>> NewTLSAuth(ByteView key, std::string_view direction);

class TLSCrypt : public ControlCryptor {
  public:
    Result<Unwrapped> Unwrap(ByteView wire) const override;
    Result<Bytes> Wrap(ByteView header, uint32_t packetID, uint32_t time, ByteView body) const override;
    Bytes encryptCipherKey, encryptHMACKey, decryptCipherKey, decryptHMACKey;  // 32 bytes each
};
Result<std::shared_ptr<TLSCrypt>> NewTLSCrypt(ByteView key, bool clientDirection);

class TLSCryptV2 final : public TLSCrypt {
  public:
    Bytes WrappedClientKey() const override { return wrappedClientKey; }
    Bytes wrappedClientKey;
};
Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(ByteView clientKey, ByteView wrappedKey);
// The client key (256 bytes) and the wrapped key of a tls-crypt-v2 client key file.
Result<std::pair<Bytes, Bytes>> DecodeTLSCryptV2ClientKey(std::string_view pem);

Result<Bytes> aes256ctr(ByteView key, ByteView counter, ByteView data);

}  // namespace core::openvpn
