/*
 * Encodes and decodes what both protocol versions have in common: big-endian integers, the
 * two-byte head, and an address made of type, bytes and port. Decoding runs over a ByteReader
 * whose position moves on with each read, so fields have to be read in wire order; encoding
 * appends to the caller's vector. An Address keeps its bytes in wire form, a domain's length byte
 * included, so writing one is a plain copy and String and UDPAddr interpret the bytes on demand.
 * The flags noneHasNoPort and invalidAsEmptyIPv6 carry the differences between the versions.
 * ReadStreamAddress collects the bytes of one address from a connection and then hands them to
 * ReadAddress.
 */
#include "core/engine/transport/tuic/types/types.h"

#include <cstdio>
#include <cstring>

#include "core/engine/common/runtime/task.h"

namespace core::tuic_types {

const Error ClientClosed = errors::Sentinel("tuic: client closed");
const Error TooManyOpenStreams = errors::Sentinel("tuic: too many open streams");
const Error ErrHostTooLong = errors::Sentinel("tuic: host name longer than 255 bytes");

// At the end it returns plain ErrEOF and leaves b alone; a caller in the middle of a command turns
// that into an unexpected end with BodyErr.
Error ByteReader::ReadByte(uint8_t& b) {
    if (pos_ >= data_.size()) return errors::ErrEOF;
    b = data_[pos_++];
    return {};
}

// A short read copies nothing but still uses up the rest: with 2 bytes left and 4 wanted it
// returns ErrUnexpectedEOF, and the next non-empty read gives ErrEOF.
Error ByteReader::ReadFull(std::span<uint8_t> out) {
    // Asking for nothing succeeds even at the end, so an empty domain name or a payload of length
    // 0 is no error.
    if (out.empty()) return {};
    if (Remaining() < out.size()) {
        // Must be taken before pos_ moves to the end, after which Remaining() is 0 in both cases.
        bool none = Remaining() == 0;
        pos_ = data_.size();
        return none ? errors::ErrEOF : errors::ErrUnexpectedEOF;
    }
    std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
}

Error ByteReader::ReadU16(uint16_t& v) {
    uint8_t b[2];
    if (Error err = ReadFull(b)) return err;
    // High byte first: 0x01 0xBB gives 443.
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return {};
}

Error ByteReader::ReadU32(uint32_t& v) {
    uint8_t b[4];
    if (Error err = ReadFull(b)) return err;
    // The bytes are widened to unsigned before the shift; as a promoted int, a first byte of 0x80
    // or more would not fit when shifted by 24.
    v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return {};
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    // s is signed so that the loop can end below zero: 24, 16, 8, 0, then -8 stops it.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void Address::WriteTo(std::vector<uint8_t>& out, bool noneHasNoPort) const {
    out.push_back(TYPE);
    // Without the flag even a "none" address is followed by its port, three bytes in total.
    if (noneHasNoPort && TYPE == AtypNone) return;
    out.insert(out.end(), ADDR.begin(), ADDR.end());
    PutU16(out, PORT);
}

// A domain is shown by name, without its length byte; the rest goes through UDPAddr.
std::string Address::String() const {
    if (TYPE == AtypDomainName && !ADDR.empty()) {
        std::string host(ADDR.begin() + 1, ADDR.end());
        // A host that itself contains colons gets brackets to keep the port apart: "::1" with port
        // 443 becomes "[::1]:443".
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        return host + ":" + std::to_string(PORT);
    }
    return UDPAddr().String();
}

std::vector<uint8_t> Address::SocksAddr() const {
    std::vector<uint8_t> out;
    switch (TYPE) {
        case AtypDomainName:
            out.push_back(0x03);
            break;
        case AtypIPv4:
            out.push_back(0x01);
            break;
        case AtypIPv6:
            out.push_back(0x04);
            break;
        default:
            out.push_back(0x00);
            break;
    }
    out.insert(out.end(), ADDR.begin(), ADDR.end());
    PutU16(out, PORT);
    return out;
}

netip::AddrPort Address::UDPAddr() const {
    // An empty ADDR, as version 4 uses for an invalid IP, ends here: a default address that still
    // keeps the port.
    if (ADDR.size() != 4 && ADDR.size() != 16) return netip::AddrPort(netip::Addr(), PORT);
    return netip::AddrPort(netip::Addr::FromSlice(ADDR.data(), ADDR.size()), PORT);
}

// A missing type byte comes back as plain ErrEOF, so callers that have already read a head pass
// the error through BodyErr.
Result<Address> ReadAddress(ByteReader& r, bool noneHasNoPort) {
    Address a;
    if (Error err = r.ReadByte(a.TYPE)) return err;
    switch (a.TYPE) {
        case AtypDomainName: {
            uint8_t len = 0;
            if (Error err = r.ReadByte(len)) return err;
            // Widened before adding one: a length of 255 needs 256 bytes, the length byte being
            // stored in front of the name.
            a.ADDR.resize(size_t{len} + 1);
            a.ADDR[0] = len;
            if (Error err = r.ReadFull(std::span<uint8_t>(a.ADDR).subspan(1))) {
                // The length byte was there, so a name missing altogether still counts as a cut
                // address.
                return errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err;
            }
            break;
        }
        case AtypIPv4:
            a.ADDR.resize(4);
            if (Error err = r.ReadFull(a.ADDR)) return err;
            break;
        case AtypIPv6:
            a.ADDR.resize(16);
            if (Error err = r.ReadFull(a.ADDR)) return err;
            break;
        // Other types leave ADDR empty. ReadStreamAddress chooses its byte count by the same rule,
        // and the two have to stay in step.
        default:
            break;
    }
    if (noneHasNoPort && a.TYPE == AtypNone) return a;
    if (Error err = r.ReadU16(a.PORT)) return err;
    return a;
}

Result<Address> NewAddress(const constant::Metadata& metadata) {
    Address a;
    a.PORT = metadata.DstPort;
    // The host name wins over the IP when both are set.
    if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
        // The length has to fit one byte; 256 would be cut to 0 by the cast below.
        if (metadata.Host.size() > 255) return ErrHostTooLong;
        a.TYPE = AtypDomainName;
        a.ADDR.push_back(static_cast<uint8_t>(metadata.Host.size()));
        a.ADDR.insert(a.ADDR.end(), metadata.Host.begin(), metadata.Host.end());
        return a;
    }
    if (metadata.DstIP.Is4()) {
        a.TYPE = AtypIPv4;
        auto b = metadata.DstIP.As4();
        a.ADDR.assign(b.begin(), b.end());
    } else {
        a.TYPE = AtypIPv6;
        auto b = metadata.DstIP.As16();
        a.ADDR.assign(b.begin(), b.end());
    }
    return a;
}

Address NewAddressAddrPort(const netip::AddrPort& ap, bool invalidAsEmptyIPv6) {
    Address a;
    a.PORT = ap.Port();
    netip::Addr ip = ap.Address().Unmap();
    if (ip.Is4()) {
        a.TYPE = AtypIPv4;
        auto b = ip.As4();
        a.ADDR.assign(b.begin(), b.end());
    } else if (ip.IsValid() || !invalidAsEmptyIPv6) {
        a.TYPE = AtypIPv6;
        auto b = ip.As16();
        a.ADDR.assign(b.begin(), b.end());
    } else {
        a.TYPE = AtypIPv6;
    }
    return a;
}

// Tries the address's own IP and port, then its text as an IP and port, and last its text as a
// remote address through Metadata, which is the path for host names.
Result<Address> NewAddressNetAddr(const net::Addr& addr, bool invalidAsEmptyIPv6) {
    if (auto ap = addr.AddrPort(); ap && ap->Address().IsValid())
        return NewAddressAddrPort(*ap, invalidAsEmptyIPv6);
    std::string text = addr.String();
    if (auto ap = netip::ParseAddrPort(text)) return NewAddressAddrPort(*ap, invalidAsEmptyIPv6);
    constant::Metadata m;
    if (Error err = m.SetRemoteAddress(text)) return err;
    return NewAddress(m);
}

void WriteHead(uint8_t ver, uint8_t type, std::vector<uint8_t>& out) {
    out.push_back(ver);
    out.push_back(type);
}

// name is the version's own type-to-text function, so the error message uses that version's
// command names.
Error CheckType(uint8_t type, uint8_t want, std::string (*name)(uint8_t)) {
    if (type == want) return {};
    return errors::New("error command type: " + name(type));
}

Error BodyErr(Error err) { return errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err; }

// names is indexed by the wire value of the type. hasResponse is for a version whose Response has
// type 0xff, far outside the table.
std::string CommandName(uint8_t type, std::span<const char* const> names, bool hasResponse) {
    if (type < names.size()) return names[type];
    if (hasResponse && type == 0xff) return "Response";
    char b[32];
    // The longest result, with a type such as 0xfe, takes 20 bytes with its terminator and fits
    // the buffer.
    std::snprintf(b, sizeof b, "UnknowCommand: %#x", type);
    return b;
}

// A Connect's address from a stream: the type, then as many bytes as it announces.
runtime::Task<Result<Address>> ReadStreamAddress(net::Conn& c, bool noneHasNoPort) {
    uint8_t typ = 0;
    auto r = co_await net::ReadFull(c, std::span<uint8_t>(&typ, 1));
    if (r.err) co_return BodyErr(r.err);
    // Rebuilds the wire form, type byte included, because ReadAddress parses from the type on.
    std::vector<uint8_t> wire{typ};
    size_t more = 0;
    switch (typ) {
        case AtypIPv4:
            more = 4 + 2;
            break;
        case AtypIPv6:
            more = 16 + 2;
            break;
        case AtypDomainName: {
            uint8_t len = 0;
            r = co_await net::ReadFull(c, std::span<uint8_t>(&len, 1));
            if (r.err) co_return BodyErr(r.err);
            wire.push_back(len);
            // The name and the port: a length of 11 asks for 13 more bytes, making 15 with the
            // type and length bytes.
            more = size_t(len) + 2;
            break;
        }
        default:
            // Version 5 has "none" with nothing after it and names any other type; version 4 reads
            // any other type as a bare port.
            more = noneHasNoPort ? 0 : 2;
            break;
    }
    // Taken before the resize: 2 after a domain's length byte, otherwise 1.
    size_t at = wire.size();
    wire.resize(at + more);
    // With nothing to follow, the connection is not read again; a read could wait for bytes the
    // peer has no reason to send.
    if (more) {
        r = co_await net::ReadFull(c, std::span<uint8_t>(wire.data() + at, more));
        if (r.err) co_return BodyErr(r.err);
    }
    ByteReader br(wire);
    co_return ReadAddress(br, noneHasNoPort);
}

}  // namespace core::tuic_types
