/*
 * Defines the error values of the SOCKS5 code and converts between UDP datagrams and their address
 * and payload. ViewUDPPacket makes the header checks, DecodeUDPPacket runs it and copies out the
 * address, and EncodeUDPPacket builds the reverse form. Decoded payloads stay views, so the caller
 * must keep the datagram alive while it uses them.
 */
#include "core/engine/transport/socks5/socks5.h"

#include <string>

namespace core::socks5 {

std::string Error::Message() const { return "SOCKS error: " + std::to_string(code_); }

bool Error::Is(const errors::ErrorNode& target) const {
    auto* other = dynamic_cast<const Error*>(&target);
    // The cast gives null for another node type, which then compares as different.
    return other != nullptr && other->code_ == code_;
}

const core::Error ErrCommandNotSupported = errors::Sentinel(errors::Make<Error>(7));
const core::Error ErrAddressNotSupported = errors::Sentinel(errors::Make<Error>(8));

const core::Error ErrAuth = errors::Sentinel("auth failed");
const core::Error ErrVersion = errors::Sentinel("SOCKS version error");
const core::Error ErrNeedAuth = errors::Sentinel("SOCKS need auth");
const core::Error ErrRejectedUserPass = errors::Sentinel("rejected username/password");
const core::Error ErrShortBuffer = errors::Sentinel("short buffer");
const core::Error ErrCredentialsTooLong =
    errors::Sentinel("SOCKS user name or password longer than 255 bytes");
const core::Error ErrInsufficientLength = errors::Sentinel("insufficient length of packet");
const core::Error ErrReservedNotZero = errors::Sentinel("reserved fields should be zero");
const core::Error ErrFragmented = errors::Sentinel("discarding fragmented payload");
const core::Error ErrUDPHeader = errors::Sentinel("failed to read UDP header");
const core::Error ErrInvalidAddress = errors::Sentinel("address is invalid");

UDPPacketView ViewUDPPacket(std::span<const uint8_t> packet) {
    // Three fixed bytes plus two of the address, enough for a type and a name length; SplitAddr
    // checks the rest.
    if (packet.size() < 5) return {{}, {}, ErrInsufficientLength};
    if (packet[0] != 0 || packet[1] != 0) return {{}, {}, ErrReservedNotZero};
    if (packet[2] != 0) return {{}, {}, ErrFragmented};
    std::span<const uint8_t> rest = packet.subspan(3);
    std::span<const uint8_t> addr = SplitAddr(rest);
    // The bytes after the fixed three come back even though the address is bad: a 9-byte packet
    // cut in its port gives 6. Check err before using the payload.
    if (addr.empty()) return {{}, rest, ErrUDPHeader};
    return {addr, rest.subspan(addr.size()), {}};
}

UDPPacket DecodeUDPPacket(std::span<const uint8_t> packet) {
    UDPPacketView v = ViewUDPPacket(packet);
    return {v.addr.empty() ? Addr() : Addr(v.addr), v.payload, v.err};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
    if (addr.Empty()) return ErrInvalidAddress;
    std::vector<uint8_t> out;
    out.reserve(3 + addr.Size() + payload.size());
    out.insert(out.end(), {0, 0, 0});
    out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace core::socks5
