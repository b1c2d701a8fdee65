#pragma once

// The ShadowQuic wire: the request that opens every client stream (a command and a SOCKS5 address),
// the UDP control records (address and packet id), datagram- and stream-mode packets and the QUIC
// version names. Users are proved in the handshake (jls.h).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::shadowquic {

using runtime::Task;

constexpr uint8_t CommandConnect = 0x01;
constexpr uint8_t CommandUDPDatagram = 0x03;
constexpr uint8_t CommandUDPStream = 0x04;
constexpr uint8_t CommandExtension = 0xFF;

constexpr size_t MaxPacketSize = 65535;

extern const Error ErrInvalidAddress;   // "shadowquic: invalid address"
extern const Error ErrInvalidDatagram;  // "shadowquic: invalid datagram"
extern const Error ErrPacketTooLarge;   // "shadowquic: packet too large"

// The command byte, then the address; an empty address writes nothing.
Task<Error> WriteRequest(net::Conn& w, uint8_t command, std::span<const uint8_t> addr);
Task<Result<uint8_t>> ReadCommand(net::Conn& r);
Task<Result<socks5::Addr>> ReadRequestAddr(net::Conn& r);

// The address, then the id.
Task<Error> WriteUDPControl(net::Conn& w, std::span<const uint8_t> addr, uint16_t id);
struct UDPControl {
    socks5::Addr addr;
    uint16_t id = 0;
};
Task<Result<UDPControl>> ReadUDPControl(net::Conn& r);
Task<Result<uint16_t>> ReadUint16(net::Conn& r);

void EncodeDatagram(uint16_t id, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
struct Datagram {
    uint16_t id = 0;
    std::span<const uint8_t> payload;  // a view of the datagram
};
Result<Datagram> DecodeDatagram(std::span<const uint8_t> datagram);

Task<Error> WritePacketStreamHeader(net::Conn& w, uint16_t id);
// The 2-byte length, then the payload; over 65535 bytes nothing is written.
Task<Error> WritePacketStreamPayload(net::Conn& w, std::span<const uint8_t> payload);

// The address bytes of "host:port"; "shadowquic: invalid address: <text>" when it does not parse.
Result<socks5::Addr> AddrFromText(const std::string& text);
// A network address's bytes; none gives the invalid-address error.
Result<socks5::Addr> AddrFromNetAddr(const net::AddrPtr& addr);
socks5::Addr UnspecifiedAddr();

// " V1 ", "rfc_9000" and the like; "unsupported QUIC version %q (supported: v1, v2)".
Result<uint32_t> ParseQUICVersion(const std::string& text);
Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& texts);
constexpr uint32_t QUICVersion1 = 0x00000001;
constexpr uint32_t QUICVersion2 = 0x6b3343cf;

}  // namespace core::shadowquic
