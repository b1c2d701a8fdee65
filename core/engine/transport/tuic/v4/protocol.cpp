/*
 * Translates the version 4 commands between structs and wire bytes. Writing puts the two head
 * bytes first and then the fields in order, appending to the caller's vector. Reading has two
 * stages: ReadCommandHead takes version and type, and the matching function for that head checks
 * the type before it touches the body. Callers that must branch on the type run the stages
 * themselves, while ReadConnect, ReadPacket and ReadResponse join them where one command is
 * expected.
 */
#include "core/engine/transport/tuic/v4/protocol.h"

#include "core/engine/common/blake3/blake3.h"

namespace core::tuic_v4 {

namespace {

// Indexed by CommandType, so the order has to follow the values 0 to 4. Response, at 0xff, is
// named by CommandName itself.
constexpr const char* kNames[] = {"Authenticate", "Connect", "Packet", "Dissociate", "Heartbeat"};

Error checkType(const CommandHead& head, uint8_t want) {
    return tuic_types::CheckType(head.TYPE, want, CommandTypeString);
}

void writeHead(const CommandHead& h, std::vector<uint8_t>& out) { tuic_types::WriteHead(h.VER, h.TYPE, out); }

using tuic_types::BodyErr;

size_t overhead() {
    Packet p;
    // The unspecified address "::" is a valid IPv6 address, so it takes the full 16 bytes despite
    // the flag: 8 + 1 + 16 + 2 = 27.
    p.ADDR = tuic_types::NewAddressAddrPort(netip::AddrPort(netip::Addr::IPv6Unspecified(), 0), true);
    return p.BytesLen();
}

}  // namespace

// Computed during start-up, so initializers of globals in other source files cannot count on it
// being set.
const size_t PacketOverHead = overhead();

std::string CommandTypeString(uint8_t type) { return tuic_types::CommandName(type, kNames, true); }

void Authenticate::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    // The digest has a fixed size and no length field: 34 bytes with the head.
    out.insert(out.end(), TKN.begin(), TKN.end());
}

void Connect::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    ADDR.WriteTo(out, false);
}

// LEN is written as it stands, not taken from DATA. WritePacket relies on this: it sets LEN,
// leaves DATA empty and appends the payload itself.
void Packet::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    tuic_types::PutU32(out, ASSOC_ID);
    tuic_types::PutU16(out, LEN);
    ADDR.WriteTo(out, false);
    out.insert(out.end(), DATA.begin(), DATA.end());
}

void Dissociate::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    tuic_types::PutU32(out, ASSOC_ID);
}

void Response::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    out.push_back(REP);
}

Result<CommandHead> ReadCommandHead(ByteReader& r) {
    CommandHead h;
    // ErrEOF is kept here, so empty input can be told from a command that was cut short.
    if (Error err = r.ReadByte(h.VER)) return err;
    if (Error err = r.ReadByte(h.TYPE)) return BodyErr(err);
    return h;
}

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, AuthenticateType)) return err;
    Authenticate a;
    a.head = head;
    if (Error err = r.ReadFull(a.TKN)) return BodyErr(err);
    return a;
}

Result<Connect> ReadConnectWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, ConnectType)) return err;
    Connect c;
    c.head = head;
    auto a = tuic_types::ReadAddress(r, false);
    // ReadAddress reports a missing type byte as ErrEOF; after a head that is a cut command.
    if (!a) return BodyErr(a.Err());
    c.ADDR = std::move(*a);
    return c;
}

Result<Packet> ReadPacketWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, PacketType)) return err;
    Packet p;
    p.head = head;
    if (Error err = r.ReadU32(p.ASSOC_ID)) return BodyErr(err);
    if (Error err = r.ReadU16(p.LEN)) return BodyErr(err);
    auto a = tuic_types::ReadAddress(r, false);
    if (!a) return BodyErr(a.Err());
    p.ADDR = std::move(*a);
    // LEN comes from the peer, so it is checked before memory is reserved: a LEN of 65535 with 10
    // bytes left fails here. Bytes beyond LEN stay unread in r.
    if (r.Remaining() < p.LEN) return errors::ErrUnexpectedEOF;
    p.DATA.resize(p.LEN);
    if (Error err = r.ReadFull(p.DATA)) return BodyErr(err);
    return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, DissociateType)) return err;
    Dissociate d;
    d.head = head;
    if (Error err = r.ReadU32(d.ASSOC_ID)) return BodyErr(err);
    return d;
}

// A heartbeat has no body, so the type is all there is to check.
Error ReadHeartbeatWithHead(const CommandHead& head, ByteReader&) { return checkType(head, HeartbeatType); }

Result<Response> ReadResponseWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, ResponseType)) return err;
    Response resp;
    resp.head = head;
    // Any REP value is accepted; IsFailed gives it its meaning.
    if (Error err = r.ReadByte(resp.REP)) return BodyErr(err);
    return resp;
}

Result<Connect> ReadConnect(ByteReader& r) {
    auto h = ReadCommandHead(r);
    if (!h) return h.Err();
    return ReadConnectWithHead(*h, r);
}

Result<Packet> ReadPacket(ByteReader& r) {
    auto h = ReadCommandHead(r);
    if (!h) return h.Err();
    return ReadPacketWithHead(*h, r);
}

Result<Response> ReadResponse(ByteReader& r) {
    auto h = ReadCommandHead(r);
    if (!h) return h.Err();
    return ReadResponseWithHead(*h, r);
}

std::array<uint8_t, 32> GenTKN(std::string_view token) {
    std::array<uint8_t, 32> out{};
    // Hashes the size() bytes of the text without a terminator. Client and server must hash the
    // same text, since the server compares digests.
    blake3::Hash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token.data()), token.size()), out);
    return out;
}

}  // namespace core::tuic_v4
