#include "core/engine/transport/vless/vless.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/vless/vision/vision.h"

namespace core::vless {

const Error ErrUnexpectedResponseVersion = errors::Sentinel("unexpected response version");
const Error ErrShortBuffer = errors::Sentinel("short buffer");
const Error ErrAddonsTooLong = errors::Sentinel("vless: addons longer than 255 bytes");

namespace {

// A pooled scratch buffer that goes back to the pool on every way out.
struct pooled {
    explicit pooled(size_t n) : bytes(pool::Get(int64_t(n))) {}
    ~pooled() { (void)pool::Put(std::move(bytes)); }
    pool::Bytes bytes;
};

void putVarint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

bool getVarint(std::span<const uint8_t> in, size_t& pos, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= in.size()) return false;
        uint8_t b = in[pos++];
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

void putField(std::vector<uint8_t>& out, uint8_t tag, const std::string& value) {
    if (value.empty()) return;  // proto3 leaves empty fields out
    out.push_back(tag);
    putVarint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

const Error errAddons = errors::Sentinel("vless: malformed addons");

}  // namespace

std::vector<uint8_t> EncodeAddons(const Addons& a) {
    std::vector<uint8_t> out;
    putField(out, 0x0A, a.Flow);
    putField(out, 0x12, a.Seed);
    return out;
}

Result<Addons> DecodeAddons(std::span<const uint8_t> in) {
    Addons a;
    size_t pos = 0;
    while (pos < in.size()) {
        uint64_t key = 0;
        if (!getVarint(in, pos, key)) return errAddons;
        const uint64_t field = key >> 3;
        switch (key & 7) {
            case 0: {
                uint64_t ignored = 0;
                if (!getVarint(in, pos, ignored)) return errAddons;
                break;
            }
            case 1:
                if (in.size() - pos < 8) return errAddons;
                pos += 8;
                break;
            case 5:
                if (in.size() - pos < 4) return errAddons;
                pos += 4;
                break;
            case 2: {
                uint64_t n = 0;
                if (!getVarint(in, pos, n) || n > in.size() - pos) return errAddons;
                std::string value(reinterpret_cast<const char*>(in.data() + pos), size_t(n));
                pos += size_t(n);
                if (field == 1) a.Flow = std::move(value);
                if (field == 2) a.Seed = std::move(value);
                break;
            }
            default:
                return errAddons;
        }
        if (field == 0) return errAddons;
    }
    return a;
}

Result<std::vector<uint8_t>> EncodeRequest(const UUIDBytes& uuid, const Addons* addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload) {
    std::vector<uint8_t> add = addons ? EncodeAddons(*addons) : std::vector<uint8_t>{};
    if (add.size() > 255) return ErrAddonsTooLong;
    std::vector<uint8_t> out;
    out.reserve(22 + add.size() + dst.Addr.size() + payload.size());
    out.push_back(0);
    out.insert(out.end(), uuid.begin(), uuid.end());
    out.push_back(uint8_t(add.size()));
    out.insert(out.end(), add.begin(), add.end());
    if (dst.Mux) {
        out.push_back(kCommandMux);
    } else {
        out.push_back(dst.UDP ? kCommandUDP : kCommandTCP);
        out.push_back(uint8_t(dst.Port >> 8));
        out.push_back(uint8_t(dst.Port));
        out.push_back(dst.AddrType);
        out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

namespace {

// The client's stream: the request goes out with the first write, the response is taken before
// the first read; after both the relay may go around it.
class clientConn final : public net::ExtendedConn, public net::EarlyDataConn {
  public:
    clientConn(net::ExtendedConnPtr stream, const UUIDBytes& id, std::shared_ptr<const Addons> addons,
               DstAddr dst)
        : stream_(std::move(stream)), id_(id), addons_(std::move(addons)), dst_(std::move(dst)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (!received_) {
            Error err = co_await readResponse();
            if (err) co_return net::IoResult{0, err};
        }
        co_return co_await stream_->Read(p);
    }
    Task<Error> ReadBuffer(buf::Buffer& b) override {
        if (!received_) {
            if (Error err = co_await readResponse()) co_return err;
        }
        co_return co_await stream_->ReadBuffer(b);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (sent_) co_return co_await stream_->Write(p);
        Result<std::vector<uint8_t>> head = EncodeRequest(id_, addons_.get(), dst_, {});
        if (!head) co_return net::IoResult{0, head.Err()};
        pooled b(head->size() + p.size());
        std::memcpy(b.bytes.data(), head->data(), head->size());
        if (!p.empty()) std::memcpy(b.bytes.data() + head->size(), p.data(), p.size());
        net::IoResult r = co_await stream_->Write(b.bytes.span());
        if (r.err) co_return net::IoResult{0, r.err};
        sent_ = true;
        co_return net::IoResult{p.size(), Error()};
    }
    Task<Error> WriteBuffer(buf::Buffer& b) override {
        if (sent_) co_return co_await stream_->WriteBuffer(b);
        net::IoResult r = co_await Write(b.Bytes());
        co_return r.err;
    }
    Error Close() override { return stream_->Close(); }
    Error CloseWrite() override { return stream_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return stream_; }
    bool ReaderReplaceable() const override { return received_; }
    bool WriterReplaceable() const override { return sent_; }
    bool NeedHandshake() const override { return !sent_; }
    Task<Error> WaitReadable() override { return stream_->WaitReadable(); }

  private:
    Task<Error> readResponse() {
        uint8_t head[2];
        if (net::IoResult r = co_await net::ReadFull(*stream_, head); r.err) co_return r.err;
        if (head[0] != 0) co_return ErrUnexpectedResponseVersion;
        if (head[1] > 0) {
            // A failure here shows on the next read of the stream.
            uint8_t skip[255];
            (void)co_await net::ReadFull(*stream_, {skip, head[1]});
        }
        received_ = true;
        co_return Error();
    }

    net::ExtendedConnPtr stream_;
    UUIDBytes id_;
    std::shared_ptr<const Addons> addons_;
    DstAddr dst_;
    bool received_ = false;  // reading side only
    bool sent_ = false;      // writing side only
};

// Length-prefixed datagrams over a stream. Reads belong to one reader; writes are serialised,
// since replies of one association may come from several tasks.
class packetConn final : public net::EnhancePacketConn {
  public:
    packetConn(net::ConnPtr stream, net::AddrPtr rAddr) : stream_(std::move(stream)), rAddr_(std::move(rAddr)) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        uint8_t head[2];
        if (net::IoResult r = co_await net::ReadFull(*stream_, head); r.err)
            co_return net::ReadFromResult{0, nullptr, r.err};
        size_t length = size_t(head[0]) << 8 | head[1];
        if (length > p.size()) {
            // Drop this datagram but keep the framing for the next.
            while (length > 0) {
                uint8_t sink[512];
                const size_t n = std::min(length, sizeof sink);
                if (net::IoResult r = co_await net::ReadFull(*stream_, {sink, n}); r.err)
                    co_return net::ReadFromResult{0, nullptr, r.err};
                length -= n;
            }
            co_return net::ReadFromResult{0, nullptr, ErrShortBuffer};
        }
        if (length > 0) {
            if (net::IoResult r = co_await net::ReadFull(*stream_, p.first(length)); r.err)
                co_return net::ReadFromResult{0, nullptr, r.err};
        }
        co_return net::ReadFromResult{length, rAddr_, Error()};
    }

    Task<net::WaitReadFromResult> WaitReadFrom() override {
        uint8_t head[2];
        if (net::IoResult r = co_await net::ReadFull(*stream_, head); r.err)
            co_return net::WaitReadFromResult{buf::Buffer(), nullptr, r.err};
        const size_t length = size_t(head[0]) << 8 | head[1];
        buf::Buffer b = buf::Buffer::NewSize(std::max<size_t>(length, 1));
        if (length > 0) {
            if (net::IoResult r = co_await net::ReadFull(*stream_, b.FreeBytes().first(length)); r.err)
                co_return net::WaitReadFromResult{buf::Buffer(), nullptr, r.err};
        }
        b.Extend(length);
        co_return net::WaitReadFromResult{std::move(b), rAddr_, Error()};
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        if (p.size() > 0xFFFF) co_return net::IoResult{0, ErrShortBuffer};
        runtime::AsyncLockGuard lock = co_await runtime::Acquire(write_);
        // Length and payload in one write: one record below, and no datagram torn by an error.
        pooled b(2 + p.size());
        b.bytes.data()[0] = uint8_t(p.size() >> 8);
        b.bytes.data()[1] = uint8_t(p.size());
        if (!p.empty()) std::memcpy(b.bytes.data() + 2, p.data(), p.size());
        net::IoResult r = co_await stream_->Write(b.bytes.span());
        if (r.err) co_return net::IoResult{0, r.err};
        co_return net::IoResult{p.size(), Error()};
    }

    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }

  private:
    net::ConnPtr stream_;
    net::AddrPtr rAddr_;
    runtime::AsyncMutex write_;
};

// The server's stream: the two response bytes go in front of the first write.
class serverConn final : public net::ExtendedConn {
  public:
    explicit serverConn(net::ExtendedConnPtr stream) : stream_(std::move(stream)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override { return stream_->Read(p); }
    Task<Error> ReadBuffer(buf::Buffer& b) override { return stream_->ReadBuffer(b); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (written_) co_return co_await stream_->Write(p);
        written_ = true;
        pooled b(2 + p.size());
        b.bytes.data()[0] = 0;
        b.bytes.data()[1] = 0;
        if (!p.empty()) std::memcpy(b.bytes.data() + 2, p.data(), p.size());
        net::IoResult r = co_await stream_->Write(b.bytes.span());
        if (r.err) co_return net::IoResult{0, r.err};
        co_return net::IoResult{p.size(), Error()};
    }
    Task<Error> WriteBuffer(buf::Buffer& b) override {
        if (!written_) {
            if (b.Start() < 2) co_return (co_await Write(b.Bytes())).err;
            written_ = true;
            std::span<uint8_t> h = b.ExtendHeader(2);
            h[0] = 0;
            h[1] = 0;
        }
        co_return co_await stream_->WriteBuffer(b);
    }
    size_t FrontHeadroom() const override { return (written_ ? 0 : 2) + stream_->FrontHeadroom(); }
    size_t RearHeadroom() const override { return stream_->RearHeadroom(); }
    Error Close() override { return stream_->Close(); }
    Error CloseWrite() override { return stream_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return stream_; }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return written_; }
    Task<Error> WaitReadable() override { return stream_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return stream_->TryRead(p); }

  private:
    net::ExtendedConnPtr stream_;
    bool written_ = false;  // writing side only
};

}  // namespace

Result<net::ConnPtr> Client::StreamConn(net::ConnPtr stream, DstAddr dst) const {
    net::ConnPtr c = std::make_shared<clientConn>(net::NewExtendedConn(stream), uuid_, addons_, std::move(dst));
    if (addons_ && addons_->Flow == kFlowVision) return vision::NewConn(std::move(c), stream, uuid_);
    return c;
}

net::PacketConnPtr Client::PacketConn(net::ConnPtr stream, net::AddrPtr rAddr) const {
    return std::make_shared<packetConn>(std::move(stream), std::move(rAddr));
}

Task<Result<Request>> ReadRequest(net::Conn& r) {
    Request req;
    uint8_t b[256];
    if (net::IoResult x = co_await net::ReadFull(r, {b, 1}); x.err) co_return x.err;
    req.version = b[0];
    if (req.version != 0) co_return gofmt::Errorf("unknown version: %d", int(req.version));
    if (net::IoResult x = co_await net::ReadFull(r, req.uuid); x.err) co_return x.err;
    if (net::IoResult x = co_await net::ReadFull(r, {b, 1}); x.err) co_return x.err;
    if (const size_t n = b[0]; n > 0) {
        if (net::IoResult x = co_await net::ReadFull(r, {b, n}); x.err) co_return x.err;
        Result<Addons> a = DecodeAddons({b, n});
        if (!a) co_return a.Err();
        req.addons = std::move(*a);
    }
    if (net::IoResult x = co_await net::ReadFull(r, {b, 1}); x.err) co_return x.err;
    req.command = b[0];
    if (req.command == kCommandMux) co_return req;
    if (net::IoResult x = co_await net::ReadFull(r, {b, 3}); x.err) co_return x.err;
    const uint16_t port = uint16_t(b[0] << 8 | b[1]);
    const uint8_t type = b[2];
    if (type == kAddrIPv4 || type == kAddrIPv6) {
        const size_t n = type == kAddrIPv4 ? 4 : 16;
        if (net::IoResult x = co_await net::ReadFull(r, {b, n}); x.err) co_return x.err;
        std::array<uint8_t, 16> raw{};
        std::memcpy(raw.data(), b, n);
        netip::Addr ip = type == kAddrIPv4 ? netip::Addr::From4({b[0], b[1], b[2], b[3]}) : netip::Addr::From16(raw);
        req.destination = net::SocksAddr(ip, port);
    } else if (type == kAddrDomain) {
        if (net::IoResult x = co_await net::ReadFull(r, {b, 1}); x.err) co_return x.err;
        const size_t n = b[0];
        if (n > 0) {
            if (net::IoResult x = co_await net::ReadFull(r, {b, n}); x.err) co_return x.err;
        }
        req.destination = net::SocksAddr(std::string(reinterpret_cast<const char*>(b), n), port);
    } else {
        co_return gofmt::Errorf("vless: bad address type %d", int(type));
    }
    co_return req;
}

net::ConnPtr NewServerConn(net::ConnPtr stream) {
    return std::make_shared<serverConn>(net::NewExtendedConn(std::move(stream)));
}

net::PacketConnPtr NewServerPacketConn(net::ConnPtr serverConn, const net::SocksAddr& destination) {
    net::AddrPtr from = net::PacketDestination(std::make_shared<net::SocksAddr>(destination));
    return std::make_shared<packetConn>(std::move(serverConn), std::move(from));
}

}  // namespace core::vless
