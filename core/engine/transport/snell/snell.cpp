/*
 * Carries requests, replies and datagrams over an encrypted stream. StreamConn and
 * ServerStreamConn pick the framing by version and wrap it in a Conn, whose reply_ flag makes a
 * client's first read consume the server's reply. A client sends its header first, with
 * WriteHeaderWithReuse or WriteUDPHeader; PacketConn then maps each datagram to one chunk or frame
 * through WritePacket and ReadPacket. ParseUDPRequest and WritePacketResponse are the server's
 * side of that exchange.
 */
#include "core/engine/transport/snell/snell.h"

#include <argon2.h>

#include <cstring>

#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::snell {

const Error ErrCommandNotSupport = errors::Sentinel("command not support");
const Error ErrUnsupportUDPVersion = errors::Sentinel("unsupport UDP version");
const Error ErrUDPAddrTooLarge = errors::Sentinel("snell UDP address too large");
const Error ErrUDPPayloadTooLarge = errors::Sentinel("snell UDP payload too large");
const Error ErrUDPAddrInvalid = errors::Sentinel("snell UDP address invalid");
const Error ErrUDPResponseAddrInvalid = errors::Sentinel("snell UDP response address invalid");
const Error ErrInsufficientUDPLength = errors::Sentinel("insufficient UDP length");
const Error ErrIPVersionInvalid = errors::Sentinel("ip version invalid");
const Error ErrInvalidUDPRequest = errors::Sentinel("snell invalid UDP request");
const Error ErrInvalidUDPDomainRequest = errors::Sentinel("snell invalid UDP domain request");
const Error ErrInvalidUDPIPRequest = errors::Sentinel("snell invalid UDP IP request");
const Error ErrInvalidUDPIPv4Request = errors::Sentinel("snell invalid UDP IPv4 request");
const Error ErrInvalidUDPIPv6Request = errors::Sentinel("snell invalid UDP IPv6 request");
const Error ErrInvalidUDPAddressType = errors::Sentinel("snell invalid UDP address type");
const Error ErrHostTooLong = errors::Sentinel("snell host too long");

Result<std::array<uint8_t, 32>> KDF(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
    std::array<uint8_t, 32> out{};
    int rc =
        argon2id_hash_raw(3, 8, 1, psk.data(), psk.size(), salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return errors::New(std::string("argon2id: ") + argon2_error_message(rc));
    return out;
}

namespace {

class SnellCipher final : public shadowaead::Cipher {
  public:
    SnellCipher(std::span<const uint8_t> psk, size_t keySize, shadowaead::AeadKind kind)
        : psk_(psk.begin(), psk.end()), keySize_(keySize), kind_(kind) {}
    Result<shadowaead::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
    Result<shadowaead::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
    size_t KeySize() const override { return keySize_; }
    size_t SaltSize() const override { return snell::SaltSize; }

  private:
    // Serves both directions, which differ only in the salt they pass. Each call runs Argon2id
    // afresh, and a KDF failure is returned in place of an AEAD.
    Result<shadowaead::AEADPtr> Make(std::span<const uint8_t> salt) const {
        Result<std::array<uint8_t, 32>> key = KDF(psk_, salt);
        if (!key) return key.Err();
        shadowaead::AEADPtr aead = shadowaead::NewAEAD(kind_, std::span(*key).first(keySize_));
        key->fill(0);
        return aead;
    }

    std::vector<uint8_t> psk_;
    size_t keySize_;
    shadowaead::AeadKind kind_;
};

net::ExtendedConnPtr Encrypted(net::ConnPtr conn, std::span<const uint8_t> psk, int version) {
    if (version > 3) return std::make_shared<V4Conn>(std::move(conn), psk);
    auto stream = shadowaead::NewConn(std::move(conn), NewCipher(psk, version));
    // A read gives one chunk, so one datagram.
    stream->SetChunkReads(true);
    return stream;
}

void PutPort(std::vector<uint8_t>& b, uint16_t port) {
    b.push_back(uint8_t(port >> 8));
    b.push_back(uint8_t(port));
}

}  // namespace

shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version) {
    if (version == 1) return std::make_shared<SnellCipher>(psk, 32, shadowaead::AeadKind::ChaCha20Poly1305);
    return std::make_shared<SnellCipher>(psk, 16, shadowaead::AeadKind::AES128GCM);
}

ConnPtr StreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version) {
    return std::make_shared<Conn>(Encrypted(std::move(conn), psk, version), false);
}

ConnPtr ServerStreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version) {
    return std::make_shared<Conn>(Encrypted(std::move(conn), psk, version), true);
}

// Reads the reply once per request. The bytes 02 05 03 and then "bad" give code 5, length 3 and
// the error "server reported code: 5, message: bad".
Task<Error> Conn::ReadReply() {
    if (reply_) co_return Error();
    net::IoResult r = co_await net::ReadFull(*stream_, std::span(scratch_, 1));
    if (r.err) co_return r.err;
    // Set as soon as the first byte came, so after a refusal later reads go straight to the
    // stream. A failed first read leaves it false, and the next call tries again.
    reply_ = true;
    switch (scratch_[0]) {
        case ResponseTunnel:
            co_return Error();
        case ResponseError: {
            net::IoResult head = co_await net::ReadFull(*stream_, std::span(scratch_, 2));
            if (head.err) co_return head.err;
            // Both values are copied out before the message overwrites scratch_; a one-byte length
            // is at most 255, the size of scratch_.
            const int code = scratch_[0];
            const size_t len = scratch_[1];
            net::IoResult msg = co_await net::ReadFull(*stream_, std::span(scratch_, len));
            if (msg.err) co_return msg.err;
            co_return errors::New("server reported code: " + std::to_string(code) +
                                  ", message: " + std::string(reinterpret_cast<const char*>(scratch_), len));
        }
        default:
            co_return ErrCommandNotSupport;
    }
}

Task<net::IoResult> Conn::Read(std::span<uint8_t> p) {
    if (!reply_) {
        Error err = co_await ReadReply();
        if (err) co_return net::IoResult{0, err};
    }
    net::IoResult r = co_await stream_->Read(p);
    co_return r;
}

Task<net::IoResult> Conn::Write(std::span<const uint8_t> p) {
    net::IoResult w = co_await stream_->Write(p);
    co_return w;
}

Task<Error> Conn::WriteBuffer(buf::Buffer& buffer) {
    Error err = co_await stream_->WriteBuffer(buffer);
    co_return err;
}

Task<Error> Conn::ReadBuffer(buf::Buffer& buffer) {
    net::IoResult r = co_await Read(buffer.FreeBytes());
    // Extended before the error is returned, so bytes that came along with an error stay in the
    // buffer.
    buffer.Extend(r.n);
    co_return r.err;
}

// Version 4 has its own call for one frame per packet; the other versions use the plain write.
// WritePacket and WritePacketResponse hold p within MaxPayload before they come here.
Task<net::IoResult> Conn::WritePacketFrame(std::span<const uint8_t> p) {
    if (auto* v4 = dynamic_cast<V4Conn*>(stream_.get())) {
        net::IoResult w = co_await v4->WritePacketFrame(p);
        co_return w;
    }
    net::IoResult w = co_await stream_->Write(p);
    co_return w;
}

Task<Error> Conn::HalfClose() {
    net::IoResult w = co_await stream_->Write({});
    // Only after the marker was written does a client expect a new reply; on a server stream
    // reply_ stays true.
    if (!w.err) ClearReply();
    co_return w.err;
}

Task<Error> WriteHeaderWithReuse(net::Conn& conn, std::string_view host, uint16_t port, int version,
                                 bool reuse) {
    if (host.size() > 255) co_return ErrHostTooLong;
    std::vector<uint8_t> b;
    // Four fixed bytes, the host and two port bytes: a.com, port 443, version 3 without reuse
    // gives 01 01 00 05, the five name bytes, then 01 bb.
    b.reserve(6 + host.size());
    b.push_back(1);
    b.push_back(version == 2 || reuse ? CommandConnectV2 : CommandConnect);
    b.push_back(0);
    b.push_back(uint8_t(host.size()));
    b.insert(b.end(), host.begin(), host.end());
    PutPort(b, port);
    net::IoResult w = co_await conn.Write(b);
    co_return w.err;
}

Task<Error> WriteUDPHeader(net::Conn& conn, int version) {
    if (version < 3) co_return ErrUnsupportUDPVersion;
    static constexpr uint8_t kHeader[] = {1, CommandUDP, 0};
    net::IoResult w = co_await conn.Write(kHeader);
    co_return w.err;
}

// Counts what WritePacket puts before the payload: 1 + 2 + 4 + 2 = 9 for IPv4, 1 + 2 + 16 + 2 = 21
// for IPv6, and 1 + 1 + name + 2 for a domain, so 9 for a.com. The fallback 16384 lies above
// MaxPayload, which makes WritePacket refuse the address.
size_t UDPRequestHeaderLength(std::span<const uint8_t> a) {
    if (a.empty()) return 16384;
    switch (a[0]) {
        case 1:
            return 9;
        case 3:
            return a.size() < 2 ? 16384 : size_t(a[1]) + 4;
        case 4:
            return 21;
        default:
            return 16384;
    }
}

Task<net::IoResult> WritePacket(Conn& conn, std::span<const uint8_t> a, std::span<const uint8_t> payload) {
    const size_t head = UDPRequestHeaderLength(a);
    // Also keeps the next subtraction from wrapping, and stops an empty address before a[0] is
    // read below.
    if (head >= MaxPayload) co_return net::IoResult{0, ErrUDPAddrTooLarge};
    if (payload.size() > MaxPayload - head) co_return net::IoResult{0, ErrUDPPayloadTooLarge};
    pool::Bytes b = pool::Get(int64_t(head + payload.size()));
    uint8_t* at = b.data();
    *at++ = 1;
    // The header length came from the type and name length, not from the bytes present, so each
    // branch checks that the address is complete; a short one ends in ErrUDPAddrInvalid.
    if (a[0] == 1 && a.size() >= 7) {
        *at++ = 0;
        *at++ = 4;
        std::memcpy(at, a.data() + 1, 6);
        at += 6;
    } else if (a[0] == 3 && a.size() >= size_t(a[1]) + 4) {
        // Past its type byte, the SOCKS5 form (length, name, port) is already the wire form.
        std::memcpy(at, a.data() + 1, size_t(a[1]) + 3);
        at += size_t(a[1]) + 3;
    } else if (a[0] == 4 && a.size() >= 19) {
        *at++ = 0;
        *at++ = 6;
        std::memcpy(at, a.data() + 1, 18);
        at += 18;
    } else {
        (void)pool::Put(std::move(b));
        co_return net::IoResult{0, ErrUDPAddrInvalid};
    }
    std::memcpy(at, payload.data(), payload.size());
    at += payload.size();
    net::IoResult w = co_await conn.WritePacketFrame({b.data(), size_t(at - b.data())});
    (void)pool::Put(std::move(b));
    if (w.err) co_return net::IoResult{0, w.err};
    co_return net::IoResult{payload.size(), Error()};
}

Task<ReadPacketResult> ReadPacket(net::Conn& conn, std::span<uint8_t> buf) {
    pool::Bytes b = pool::Get(16384);
    // One read has to return one whole datagram; the buffer holds one byte more than MaxPayload.
    net::IoResult r = co_await conn.Read(b.span());
    ReadPacketResult out;
    const uint8_t* p = b.data();
    if (r.err) {
        out.err = r.err;
    } else if (r.n == 0 || (p[0] == 4 && r.n < 7) || (p[0] == 6 && r.n < 19)) {
        // The shortest headers are 1 + 4 + 2 = 7 bytes for IPv4 and 1 + 16 + 2 = 19 for IPv6. The
        // empty read is tested first, since p[0] then holds nothing received.
        out.err = ErrInsufficientUDPLength;
    } else if (p[0] != 4 && p[0] != 6) {
        out.err = ErrIPVersionInvalid;
    } else {
        const size_t alen = p[0] == 4 ? 4 : 16;
        netip::Addr ip = netip::Addr::FromSlice(p + 1, alen);
        uint16_t port = uint16_t(p[1 + alen] << 8 | p[2 + alen]);
        out.from = netip::AddrPort(ip, port);
        // A 27-byte IPv4 datagram carries 27 - 3 - 4 = 20 payload bytes; what does not fit buf is
        // dropped, not kept for the next call.
        const size_t n = std::min(buf.size(), r.n - 3 - alen);
        std::memcpy(buf.data(), p + 3 + alen, n);
        out.n = n;
    }
    (void)pool::Put(std::move(b));
    co_return out;
}

// The payload is a view into p, so p must outlive the returned request. A nonzero second byte is a
// name length; zero selects the IP form, with the version in the third byte.
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> p) {
    if (p.size() < 2 || p[0] != 1) return ErrInvalidUDPRequest;
    UDPRequest req;
    const size_t n = p[1];
    if (n > 0) {
        // The header takes n + 4 bytes and at least one payload byte must follow; the IP forms
        // below accept a bare header.
        if (p.size() <= n + 4) return ErrInvalidUDPDomainRequest;
        req.host.assign(reinterpret_cast<const char*>(p.data() + 2), n);
        req.port = uint16_t(p[2 + n] << 8 | p[3 + n]);
        req.payload = p.subspan(n + 4);
        return req;
    }
    if (p.size() < 3) return ErrInvalidUDPIPRequest;
    size_t alen = 0;
    if (p[2] == 4) {
        if (p.size() < 9) return ErrInvalidUDPIPv4Request;
        alen = 4;
    } else if (p[2] == 6) {
        if (p.size() < 21) return ErrInvalidUDPIPv6Request;
        alen = 16;
    } else {
        return ErrInvalidUDPAddressType;
    }
    req.ip = netip::Addr::FromSlice(p.data() + 3, alen).Unmap();
    // For 01 00 04 08 08 08 08 00 35, alen is 4, bytes 7 and 8 give port 53, and the payload
    // starts at 9.
    req.port = uint16_t(p[3 + alen] << 8 | p[4 + alen]);
    req.payload = p.subspan(5 + alen);
    return req;
}

Task<net::IoResult> WritePacketResponse(Conn& conn, netip::AddrPort from, std::span<const uint8_t> payload) {
    const netip::Addr ip = from.Address().Unmap();
    if (!ip.IsValid()) co_return net::IoResult{0, ErrUDPResponseAddrInvalid};
    // The client reads one chunk or frame as one datagram: a longer one would reach it cut in two.
    if (3 + ip.Size() + payload.size() > MaxPayload) co_return net::IoResult{0, ErrUDPPayloadTooLarge};
    pool::Bytes b = pool::Get(int64_t(3 + ip.Size() + payload.size()));
    uint8_t* at = b.data();
    *at++ = ip.Is4() ? 4 : 6;
    std::memcpy(at, ip.Data(), ip.Size());
    at += ip.Size();
    *at++ = uint8_t(from.Port() >> 8);
    *at++ = uint8_t(from.Port());
    std::memcpy(at, payload.data(), payload.size());
    at += payload.size();
    net::IoResult w = co_await conn.WritePacketFrame({b.data(), size_t(at - b.data())});
    (void)pool::Put(std::move(b));
    if (w.err) co_return net::IoResult{0, w.err};
    co_return net::IoResult{payload.size(), Error()};
}

Task<net::ReadFromResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
    // Held while the read is suspended, so concurrent readers take whole datagrams in turn.
    // Writers use writeMu_ and do not wait for a reader.
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(readMu_);
    ReadPacketResult r = co_await ReadPacket(*stream_, p);
    if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
    co_return net::ReadFromResult{r.n, net::UDPAddr(r.from), Error()};
}

Task<net::WaitReadFromResult> PacketConn::WaitReadFrom() {
    buf::Buffer b = buf::NewPacket();
    net::ReadFromResult r = co_await ReadFrom(b.FreeBytes());
    if (r.err) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, r.err};
    b.Extend(r.n);
    co_return net::WaitReadFromResult{std::move(b), r.addr, Error()};
}

Task<net::IoResult> PacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(writeMu_);
    // Stays in the coroutine's frame, so the bytes given to WritePacket remain valid until its
    // write ends.
    socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
    net::IoResult w = co_await WritePacket(*stream_, a.Bytes(), p);
    co_return w;
}

}  // namespace core::snell
