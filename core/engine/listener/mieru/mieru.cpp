#include "core/engine/listener/mieru/mieru.h"

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::mierulistener {

namespace {

constexpr size_t kDatagramBuffer = 16 * 1024;
// A broken stream that keeps failing without ever ending stops the association after this many.
constexpr int kMaxReadErrors = 64;

// One datagram of an association; replies go back on the same stream.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    packet(std::shared_ptr<mieru::PacketOverStream> pc, net::AddrPtr addr, buf::Buffer b, size_t at, size_t n)
        : pc_(std::move(pc)), addr_(std::move(addr)), buf_(std::move(b)), at_(at), n_(n) {}
    std::span<const uint8_t> Data() const override {
        return buf_.IsNull() ? std::span<const uint8_t>()
                             : std::span<const uint8_t>(buf_.Bytes().subspan(at_, n_));
    }
    void Drop() override { buf_.Release(); }
    net::AddrPtr LocalAddr() const override { return addr_; }
    net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
        if (a.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        Result<std::vector<uint8_t>> d = socks5::EncodeUDPPacket(a, b);
        if (!d) co_return net::IoResult{0, d.Err()};
        co_return co_await pc_->WriteTo(*d, addr);
    }

  private:
    std::shared_ptr<mieru::PacketOverStream> pc_;
    net::AddrPtr addr_;
    buf::Buffer buf_;
    size_t at_, n_;
};

bool endOfStream(const Error& err) {
    return errors::Is(err, errors::ErrEOF) || errors::Is(err, errors::ErrUnexpectedEOF) ||
           errors::Is(err, errors::ErrClosedPipe) || errors::Is(err, net::ErrClosed);
}

Task<void> serveAssociation(net::ConnPtr conn, constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    auto pc = std::make_shared<mieru::PacketOverStream>(conn);
    int failures = 0;
    for (;;) {
        buf::Buffer b = buf::Buffer::NewSize(kDatagramBuffer);
        net::ReadFromResult r = co_await pc->ReadFrom(b.FreeBytes());
        if (r.err) {
            if (endOfStream(r.err) || ++failures >= kMaxReadErrors) break;
            continue;
        }
        failures = 0;
        b.Extend(r.n);
        socks5::UDPPacket d = socks5::DecodeUDPPacket(b.Bytes());
        if (d.err) break;
        const size_t at = size_t(d.payload.data() - b.Bytes().data());
        auto p = std::make_shared<packet>(pc, r.addr, std::move(b), at, d.payload.size());
        auto [up, m] = inbound::NewPacket(d.addr, p, constant::Type::Mieru, additions);
        tunnel->HandleUDPPacket(std::move(up), std::move(m));
    }
    (void)conn->Close();
}

}  // namespace

constant::MetadataPtr ConnectMetadata(const mieru::AcceptedConn& a, const std::vector<Addition>& additions) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::Mieru;
    m->DstPort = a.Req.Target.Port;
    if (!a.Req.Target.FQDN.empty()) {
        m->Host = a.Req.Target.FQDN;
    } else {
        m->DstIP = a.Req.Target.IP.Unmap();
    }
    inbound::ApplyAdditions(*m, {inbound::WithInUser(a.UserName), inbound::WithSrcAddr(a.Conn->RemoteAddr()),
                                 inbound::WithInAddr(a.Conn->LocalAddr())});
    inbound::ApplyAdditions(*m, additions);
    return m;
}

Task<void> Handle(mieru::AcceptedConn accepted, constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    static constexpr uint8_t kSucceeded[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    net::IoResult w = co_await accepted.Conn->Write(kSucceeded);
    if (w.err) {
        (void)accepted.Conn->Close();
        co_return;
    }
    switch (accepted.Req.Command) {
        case mieru::kCmdConnect: {
            constant::MetadataPtr m = ConnectMetadata(accepted, additions);
            co_await tunnel->HandleTCPConn(std::move(accepted.Conn), std::move(m));
            co_return;
        }
        case mieru::kCmdUDPAssociate:
            co_await serveAssociation(std::move(accepted.Conn), std::move(tunnel), std::move(additions));
            co_return;
        default:
            // Nothing more is said; the stream ends with the underlay or the client.
            co_return;
    }
}

}  // namespace core::mierulistener
