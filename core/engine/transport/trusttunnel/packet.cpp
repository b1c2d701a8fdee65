// The packet connections of the "_udp2" stream and the ICMP channel, both ends.

#include <cstring>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/trusttunnel/conn.h"

namespace core::trusttunnel {

namespace {

// The IP destination of a datagram write; none for a domain name.
std::optional<netip::AddrPort> ipOf(const net::AddrPtr& addr) {
    if (!addr) return std::nullopt;
    if (auto name = addr->AddrString(); name && !name->empty()) return std::nullopt;
    std::optional<netip::AddrPort> ap = addr->AddrPort();
    if (!ap || !ap->IsValid()) return std::nullopt;
    return ap;
}

// Reads and drops n bytes: the part of a datagram that does not fit the caller's buffer.
template <class C>
Task<Error> skip(C& c, size_t n) {
    // Both ReadFrom methods must consume a record to its last byte, or the next call would take
    // leftover payload for a header. Dropping 1200 bytes takes reads of 512, 512 and 176; with n
    // at 0 no read is made.
    uint8_t scratch[512];
    while (n > 0) {
        const size_t step = std::min(n, sizeof(scratch));
        net::IoResult r = co_await c.ReadFull(std::span<uint8_t>(scratch, step));
        if (r.err) co_return r.err;
        n -= step;
    }
    co_return Error();
}

// ReadFull for a plain connection, with the same shape as httpConn's.
net::ReadFromResult readFailed(Error err) { return net::ReadFromResult{0, nullptr, std::move(err)}; }

// Gives a net::Conn the ReadFull member that skip calls. It holds only a reference, so it must not
// outlive the connection.
struct fullReader {
    net::Conn& c;
    Task<net::IoResult> ReadFull(std::span<uint8_t> p) { return net::ReadFull(c, p); }
};

}  // namespace

// ---- client

ClientPacketConn::ClientPacketConn(std::shared_ptr<httpConn> c) : c_(std::move(c)) {}

// Calls must not overlap: header, payload and remainder are separate reads of one byte stream, and
// a second reader in between would take payload for a header.
Task<net::ReadFromResult> ClientPacketConn::ReadFrom(std::span<uint8_t> p) {
    if (Error err = co_await c_->waitCreated()) co_return readFailed(err);
    std::array<uint8_t, kServerHeaderSize> head;
    net::IoResult r = co_await c_->ReadFull(head);
    if (r.err) co_return readFailed(r.err);
    Result<ServerRecordHead> h = ParseServerHeader(head);
    // A bad length ends the association in practice, since the stream has no marker from which the
    // next record could be found.
    if (!h) co_return readFailed(h.Err());
    // A 1500-byte datagram read into 1200 bytes gives the first 1200; the other 300 are dropped
    // without an error.
    const size_t n = std::min(h->payload, p.size());
    r = co_await c_->ReadFull(p.first(n));
    if (r.err) co_return readFailed(r.err);
    if (Error err = co_await skip(*c_, h->payload - n)) co_return readFailed(err);
    co_return net::ReadFromResult{n, net::UDPAddr(h->source), {}};
}

// The destination and size are checked before a buffer is taken, so a refused datagram puts
// nothing on the stream. The count returned is the payload's, without the header.
Task<net::IoResult> ClientPacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    std::optional<netip::AddrPort> dst = ipOf(addr);
    if (!dst) co_return net::IoResult{0, ErrOnlyIP};
    if (p.size() > kMaxPayload) co_return net::IoResult{0, net::ErrDatagramTooLarge};
    // One record in one write: its header and payload never part. The buffer is the pool's and goes
    // back at once, so an idle association holds none.
    buf::Buffer record = buf::Buffer::NewSize(FrontHeadroom() + p.size());
    // The header's length is known only from PutClientHeader, so the bytes go into free space
    // first and Extend then counts in exactly header plus payload.
    std::span<uint8_t> room = record.FreeBytes();
    const size_t head = PutClientHeader(room, *dst, p.size());
    // An empty datagram still goes out as a bare header; the test keeps a possibly null pointer
    // away from memcpy.
    if (!p.empty()) std::memcpy(room.data() + head, p.data(), p.size());
    record.Extend(head + p.size());
    net::IoResult w = co_await c_->Write(record.Bytes());
    if (w.err) co_return net::IoResult{0, w.err};
    co_return net::IoResult{p.size(), {}};
}

Error ClientPacketConn::Close() { return c_->Close(); }
net::AddrPtr ClientPacketConn::LocalAddr() const { return c_->LocalAddr(); }
// Both deadlines go to the one SetDeadline of the stream, so neither direction can be limited
// alone.
Error ClientPacketConn::SetReadDeadline(net::Deadline t) { return c_->SetDeadline(t); }
Error ClientPacketConn::SetWriteDeadline(net::Deadline t) { return c_->SetDeadline(t); }

// Returns once the request is written. Nothing here pairs it with a reply: the caller matches id
// and seq, which ReadPing hands back.
Task<Error> IcmpConn::WritePing(uint16_t id, const netip::Addr& destination, uint16_t seq, uint8_t ttl,
                                uint16_t dataSize) {
    if (!destination.IsValid()) co_return ErrOnlyIP;
    const std::array<uint8_t, kICMPRequestSize> b = EncodePingRequest({id, destination, seq, ttl, dataSize});
    co_return (co_await c_->Write(b)).err;
}

// Returns the next reply on the stream, whatever its type or code. As in ReadFrom, calls must not
// overlap.
Task<Result<PingReply>> IcmpConn::ReadPing() {
    if (Error err = co_await c_->waitCreated()) co_return err;
    std::array<uint8_t, kICMPReplySize> b;
    net::IoResult r = co_await c_->ReadFull(b);
    if (r.err) co_return r.err;
    co_return ParsePingReply(b);
}

Error IcmpConn::Close() { return c_->Close(); }

// ---- server

ServerPacketConn::ServerPacketConn(net::ConnPtr c) : c_(std::move(c)) {}

// Learns the association's destination before the handler is called, and keeps the datagram for
// the first later ReadFrom. It must run before that: haveFirst_ is still false, so its own
// ReadFrom goes to the stream. A payload over 16384 bytes is cut to that size.
Task<Error> ServerPacketConn::ReadFirst() {
    first_.resize(16384);
    net::ReadFromResult r = co_await ReadFrom(first_);
    if (r.err) {
        // Swapping with an empty vector gives the 16 KB back, where clear would keep the capacity.
        std::vector<uint8_t>().swap(first_);
        co_return r.err;
    }
    first_.resize(r.n);
    // A ReadFrom without an error returns an address built by UDPAddr from an IP and port, so
    // there is one to take.
    firstDst_ = *r.addr->AddrPort();
    haveFirst_ = true;
    co_return Error();
}

Task<net::ReadFromResult> ServerPacketConn::ReadFrom(std::span<uint8_t> p) {
    // The kept datagram is handed out once, cut to the caller's buffer like one from the stream.
    if (haveFirst_) {
        haveFirst_ = false;
        const size_t n = std::min(p.size(), first_.size());
        std::memcpy(p.data(), first_.data(), n);
        std::vector<uint8_t>().swap(first_);
        co_return net::ReadFromResult{n, net::UDPAddr(firstDst_), {}};
    }
    fullReader in{*c_};
    std::array<uint8_t, kClientHeaderBase> head;
    net::IoResult r = co_await in.ReadFull(head);
    if (r.err) co_return readFailed(r.err);
    Result<ClientRecordHead> h = ParseClientHeader(head);
    if (!h) co_return readFailed(h.Err());
    // The client's name lies between the fixed header and the payload; it is passed over unread to
    // reach the data.
    if (Error err = co_await skip(in, h->nameLength)) co_return readFailed(err);
    const size_t n = std::min(h->payload, p.size());
    r = co_await in.ReadFull(p.first(n));
    if (r.err) co_return readFailed(r.err);
    if (Error err = co_await skip(in, h->payload - n)) co_return readFailed(err);
    const netip::AddrPort dst(h->destination.Address().Unmap(), h->destination.Port());
    co_return net::ReadFromResult{n, net::UDPAddr(dst), {}};
}

Task<net::IoResult> ServerPacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    std::optional<netip::AddrPort> src = ipOf(addr);
    if (!src) co_return net::IoResult{0, ErrOnlyIP};
    if (p.size() > kMaxPayload) co_return net::IoResult{0, net::ErrDatagramTooLarge};
    buf::Buffer record = buf::Buffer::NewSize(kServerHeaderSize + p.size());
    // This header has a fixed size, so the whole record can be claimed before it is filled.
    std::span<uint8_t> room = record.Extend(kServerHeaderSize + p.size());
    PutServerHeader(room, *src, p.size());
    if (!p.empty()) std::memcpy(room.data() + kServerHeaderSize, p.data(), p.size());
    net::IoResult w = co_await c_->Write(record.Bytes());
    if (w.err) co_return net::IoResult{0, w.err};
    co_return net::IoResult{p.size(), {}};
}

}  // namespace core::trusttunnel
