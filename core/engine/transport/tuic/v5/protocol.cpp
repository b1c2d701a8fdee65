/*
 * Turns v5 commands into bytes and back, and splits packets into fragments and joins them again.
 * Writers append to the caller's buffer, and readers consume a ByteReader field by field in the
 * same order, so the two sides must change together. FragWriteNative numbers the pieces of a
 * packet, and deFragger::Feed collects them by PKT_ID until the set is complete. The reassembly
 * state is shared between tasks under one mutex; the rest of the code keeps no changing state.
 */
#include "core/engine/transport/tuic/v5/protocol.h"

#include "core/engine/common/runtime/await.h"

namespace core::tuic_v5 {

namespace {

// In the order of CommandType's values, 0 to 4; a new type needs its name at the matching place.
constexpr const char* kNames[] = {"Authenticate", "Connect", "Packet", "Dissociate", "Heartbeat"};

Error checkType(const CommandHead& head, uint8_t want) {
    return tuic_types::CheckType(head.TYPE, want, CommandTypeString);
}

void writeHead(const CommandHead& h, std::vector<uint8_t>& out) { tuic_types::WriteHead(h.VER, h.TYPE, out); }

using tuic_types::BodyErr;

size_t overhead() {
    Packet p;
    p.ADDR = tuic_types::NewAddressAddrPort(netip::AddrPort(netip::Addr::IPv6Unspecified(), 0));
    return p.BytesLen();
}

}  // namespace

// An empty Packet counts 10 bytes plus 19 for the IPv6 address (type 1, host 16, port 2), giving
// 29. MaxFragSize is computed from this value, so it must stay defined after it: 1197 - 29 = 1168.
const size_t PacketOverHead = overhead();
const size_t MaxFragSize = 1197 - PacketOverHead;
const Error ErrFragSize = errors::Sentinel("tuic: fragment size below 1");
const Error ErrTooManyFragments = errors::Sentinel("tuic: packet needs more than 255 fragments");

std::string CommandTypeString(uint8_t type) { return tuic_types::CommandName(type, kNames, false); }

void Authenticate::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    out.insert(out.end(), UUID.begin(), UUID.end());
    out.insert(out.end(), TOKEN.begin(), TOKEN.end());
}

void Connect::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    ADDR.WriteTo(out, true);
}

// SIZE is written as it stands, not taken from DATA, so the caller sets it first; the reader uses
// it to know how many data bytes follow.
void Packet::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    tuic_types::PutU16(out, ASSOC_ID);
    tuic_types::PutU16(out, PKT_ID);
    out.push_back(FRAG_TOTAL);
    out.push_back(FRAG_ID);
    tuic_types::PutU16(out, SIZE);
    ADDR.WriteTo(out, true);
    out.insert(out.end(), DATA.begin(), DATA.end());
}

void Dissociate::WriteTo(std::vector<uint8_t>& out) const {
    writeHead(head, out);
    tuic_types::PutU16(out, ASSOC_ID);
}

// A failure on the first byte is returned as the reader gave it, while one on a later byte goes
// through BodyErr, as in the body readers: by then a command has begun.
Result<CommandHead> ReadCommandHead(ByteReader& r) {
    CommandHead h;
    if (Error err = r.ReadByte(h.VER)) return err;
    if (Error err = r.ReadByte(h.TYPE)) return BodyErr(err);
    return h;
}

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, AuthenticateType)) return err;
    Authenticate a;
    a.head = head;
    if (Error err = r.ReadFull(a.UUID)) return BodyErr(err);
    if (Error err = r.ReadFull(a.TOKEN)) return BodyErr(err);
    return a;
}

Result<Connect> ReadConnectWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, ConnectType)) return err;
    Connect c;
    c.head = head;
    auto a = tuic_types::ReadAddress(r, true);
    if (!a) return BodyErr(a.Err());
    c.ADDR = std::move(*a);
    return c;
}

Result<Packet> ReadPacketWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, PacketType)) return err;
    Packet p;
    p.head = head;
    if (Error err = r.ReadU16(p.ASSOC_ID)) return BodyErr(err);
    if (Error err = r.ReadU16(p.PKT_ID)) return BodyErr(err);
    if (Error err = r.ReadByte(p.FRAG_TOTAL)) return BodyErr(err);
    if (Error err = r.ReadByte(p.FRAG_ID)) return BodyErr(err);
    if (Error err = r.ReadU16(p.SIZE)) return BodyErr(err);
    auto a = tuic_types::ReadAddress(r, true);
    if (!a) return BodyErr(a.Err());
    p.ADDR = std::move(*a);
    // SIZE is at most 65535 and the source must hold it all: nothing is allocated beyond the input.
    if (r.Remaining() < p.SIZE) return errors::ErrUnexpectedEOF;
    p.DATA.resize(p.SIZE);
    if (Error err = r.ReadFull(p.DATA)) return BodyErr(err);
    return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, ByteReader& r) {
    if (Error err = checkType(head, DissociateType)) return err;
    Dissociate d;
    d.head = head;
    if (Error err = r.ReadU16(d.ASSOC_ID)) return BodyErr(err);
    return d;
}

// A heartbeat is a head and nothing more, so the reader is left untouched.
Error ReadHeartbeatWithHead(const CommandHead& head, ByteReader&) { return checkType(head, HeartbeatType); }

// For input whose command kind is already known: a head of another type comes back as checkType's
// error. Code that must first look at TYPE uses ReadCommandHead and the WithHead readers instead.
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

Result<std::array<uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password) {
    // The UUID goes in as 16 raw bytes with an explicit length, since it may contain zero bytes.
    // The exporter needs a finished handshake, which Client::authenticate awaits before calling.
    auto k = conn.ExportKeyingMaterial(
        std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size()),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()), 32);
    if (!k) return k.Err();
    std::array<uint8_t, 32> token{};
    std::copy(k->begin(), k->end(), token.begin());
    return token;
}

runtime::Task<Error> FragWriteNative(
    const std::function<runtime::Task<Error>(std::span<const uint8_t>)>& send, std::vector<uint8_t>& buf,
    size_t fragSize, const Packet& packet) {
    if (fragSize < 1) co_return ErrFragSize;
    // Rounds up: 2500 bytes at fragSize 1168 give 3667 / 1168 = 3 fragments of 1168, 1168 and 164
    // bytes. The limit is checked before anything is sent, because FRAG_TOTAL is a single byte; a
    // 65535-byte packet needs a fragSize of at least 257.
    size_t total = (packet.DATA.size() + fragSize - 1) / fragSize;
    if (total > 255) co_return ErrTooManyFragments;
    Packet frag;
    frag.head = packet.head;
    frag.ASSOC_ID = packet.ASSOC_ID;
    frag.PKT_ID = packet.PKT_ID;
    frag.FRAG_TOTAL = static_cast<uint8_t>(total);
    frag.ADDR = packet.ADDR;
    for (size_t i = 0, off = 0; off < packet.DATA.size(); ++i, off += fragSize) {
        size_t n = std::min(fragSize, packet.DATA.size() - off);
        frag.FRAG_ID = static_cast<uint8_t>(i);
        frag.SIZE = static_cast<uint16_t>(n);
        frag.DATA.assign(packet.DATA.begin() + static_cast<ptrdiff_t>(off),
                         packet.DATA.begin() + static_cast<ptrdiff_t>(off + n));
        buf.clear();
        frag.WriteTo(buf);
        if (Error err = co_await send(buf)) co_return err;
        // Later fragments go out without the address, which is why Feed builds the whole packet
        // from fragment 0.
        if (i == 0) frag.ADDR = Address{tuic_types::AtypNone, {}, 0};
    }
    co_return Error{};
}

void deFragger::drop(std::unordered_map<uint16_t, packetBag>::iterator it) {
    // The list node goes first: its iterator is stored in the map entry, which the next line
    // destroys.
    order_.erase(it->second.place);
    bags_.erase(it);
}

// Feed moves a bag to the back whenever it is fed, so the front is the stalest and the first fresh
// one ends the scan. Each id in order_ has its bag in bags_, hence no check of the find. Called
// with mu_ held.
void deFragger::expire(Clock::time_point now) {
    while (!order_.empty()) {
        auto it = bags_.find(order_.front());
        if (now - it->second.lastAccess < std::chrono::seconds(10)) break;
        drop(it);
    }
}

std::optional<Packet> deFragger::Feed(Packet packet, Clock::time_point now) {
    // Unfragmented packets, including a FRAG_TOTAL of 0, pass straight through without the lock.
    if (packet.FRAG_TOTAL <= 1) return packet;
    // FRAG_ID indexes the bag's slots below, so it must be under FRAG_TOTAL.
    if (packet.FRAG_ID >= packet.FRAG_TOTAL) return std::nullopt;
    std::lock_guard lock(mu_);
    expire(now);
    auto it = bags_.find(packet.PKT_ID);
    if (it == bags_.end()) {
        if (bags_.size() >= kMaxBags) drop(bags_.find(order_.front()));
        it = bags_.emplace(packet.PKT_ID, packetBag{}).first;
        it->second.place = order_.insert(order_.end(), packet.PKT_ID);
    } else {
        // Splicing relinks the same node, so the iterator kept in place stays valid.
        order_.splice(order_.end(), order_, it->second.place);
    }
    packetBag& bag = it->second;
    bag.lastAccess = now;
    const uint8_t id = packet.FRAG_ID;
    // True for a new bag, which has no slots yet, and for a known PKT_ID with another FRAG_TOTAL.
    // In the second case the old pieces are discarded: a bag holding 2 of 3 that gets a fragment
    // of 4 starts again with count 1.
    if (bag.frags.size() != packet.FRAG_TOTAL) {
        bag.frags.assign(packet.FRAG_TOTAL, std::nullopt);
        bag.frags[id] = std::move(packet);
        bag.count = 1;
        return std::nullopt;
    }
    // A duplicate leaves count alone, so count is the number of filled slots; it has still renewed
    // the bag's time and place.
    if (bag.frags[id]) return std::nullopt;
    bag.frags[id] = std::move(packet);
    if (++bag.count < bag.frags.size()) return std::nullopt;
    // Joined by FRAG_ID, not by arrival: fragments arriving as 2, 0, 1 still give 0, 1, 2.
    // Everything is moved or copied out before drop destroys the bag.
    Packet whole = std::move(*bag.frags[0]);
    for (size_t i = 1; i < bag.frags.size(); ++i) {
        whole.DATA.insert(whole.DATA.end(), bag.frags[i]->DATA.begin(), bag.frags[i]->DATA.end());
    }
    whole.SIZE = static_cast<uint16_t>(std::min<size_t>(whole.DATA.size(), 65535));
    whole.FRAG_TOTAL = 1;
    whole.FRAG_ID = 0;
    drop(it);
    return whole;
}

size_t deFragger::Bags() const {
    std::lock_guard lock(mu_);
    return bags_.size();
}

}  // namespace core::tuic_v5
