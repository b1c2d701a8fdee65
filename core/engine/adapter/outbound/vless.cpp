#include "core/engine/adapter/outbound/vless.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/map_hash.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::adapter::outbound {

vless::DstAddr ParseVlessAddr(const constant::Metadata& metadata, bool xudp) {
    vless::DstAddr d;
    d.UDP = metadata.NetWork == constant::NetWork::UDP;
    d.Port = metadata.DstPort;
    d.Mux = d.UDP && xudp;
    if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
        // A name too long for its length byte is cut rather than sent with a wrong length.
        const std::string& host = metadata.Host;
        const size_t n = std::min<size_t>(host.size(), 255);
        d.AddrType = vless::kAddrDomain;
        d.Addr.push_back(uint8_t(n));
        d.Addr.insert(d.Addr.end(), host.begin(), host.begin() + ptrdiff_t(n));
    } else if (metadata.DstIP.Is4()) {
        d.AddrType = vless::kAddrIPv4;
        std::array<uint8_t, 4> b = metadata.DstIP.As4();
        d.Addr.assign(b.begin(), b.end());
    } else {
        d.AddrType = vless::kAddrIPv6;
        std::array<uint8_t, 16> b = metadata.DstIP.As16();
        d.Addr.assign(b.begin(), b.end());
    }
    return d;
}

Vless::Vless(Base base, VlessOption option, vless::Client client, V2rayStream stream,
             std::shared_ptr<encryption::ClientInstance> encryption)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      stream_(std::move(stream)),
      encryption_(std::move(encryption)) {
    SetDialer(option_.NewDialer(DialOptions()));
    stream_.StartGrpc(BaseDialer());
}

Error Vless::Close() {
    std::vector<Error> errs;
    if (Error e = stream_.Close()) errs.push_back(e);
    if (xhttpClient_) {
        if (Error e = xhttpClient_->Close()) errs.push_back(e);
    }
    return errors::Join(errs);
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) {
    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, conn);
    Result<net::ConnPtr> layered = co_await stream_.Layer(ctx, std::move(conn));
    if (layered && encryption_) {
        Result<encryption::CommonConnPtr> enc = co_await encryption_->Handshake(*layered);
        layered = enc ? Result<net::ConnPtr>(net::ConnPtr(*enc)) : Result<net::ConnPtr>(enc.Err());
    }
    Error err = layered ? Error() : layered.Err();
    if (done) co_await done(&err);
    if (err) co_return err;

    vless::DstAddr dst;
    if (metadata->NetWork != constant::NetWork::UDP) {
        dst = ParseVlessAddr(*metadata, false);
    } else {
        constant::Metadata m;
        m.NetWork = constant::NetWork::UDP;
        if (option_.PacketAddr) {
            m.Host = std::string(vmess::kPacketAddrHost);
            m.DstPort = 443;
        } else {
            m.DstIP = metadata->DstIP;
            m.DstPort = metadata->DstPort;
        }
        dst = ParseVlessAddr(m, option_.XUDP);
    }
    co_return client_.StreamConn(std::move(*layered), std::move(dst));
}

Task<Result<net::ConnPtr>> Vless::dial(ContextPtr ctx, MetadataPtr metadata) {
    Result<net::ConnPtr> raw = errors::ErrEOF;
    if (xhttpClient_)
        raw = co_await xhttpClient_->Dial(ctx);
    else
        raw = co_await stream_.Dial(ctx, BaseDialer());
    if (!raw) co_return gofmt::Errorf("%s connect error: %s", Addr(), raw.Err().Message());
    Result<net::ConnPtr> c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
    if (!c) {
        (void)(*raw)->Close();
        co_return gofmt::Errorf("%s connect error: %s", Addr(), c.Err().Message());
    }
    co_return c;
}

Task<Result<constant::ConnPtr>> Vless::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<net::ConnPtr> c = co_await dial(std::move(ctx), std::move(metadata));
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<net::ConnPtr> c = co_await dial(ctx, metadata);
    if (!c) co_return c.Err();
    net::PacketConnPtr pc;
    if (option_.XUDP) {
        std::array<uint8_t, 8> id{};
        if (metadata->SourceValid()) id = utils::GlobalID(metadata->SourceAddress());
        const net::SocksAddr dest(metadata->DstIP, metadata->DstPort);
        pc = vmess::NewXUDPConn(std::move(*c), dest, id);
    } else if (option_.PacketAddr) {
        pc = vmess::NewPacketAddrConn(client_.PacketConn(std::move(*c), metadata->UDPAddr()));
    } else {
        pc = client_.PacketConn(std::move(*c), metadata->UDPAddr());
    }
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
}

constant::ProxyInfo Vless::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
    std::shared_ptr<const vless::Addons> addons;
    if (option.Flow.size() >= 16) {
        option.Flow.resize(16);
        if (option.Flow != vless::kFlowVision) return gofmt::Errorf("unsupported xtls flow type: %s", option.Flow);
        addons = std::make_shared<const vless::Addons>(vless::Addons{option.Flow, ""});
    }
    if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
        option.PacketAddr = true;
        option.XUDP = false;
    } else if (!option.PacketAddr) {
        option.XUDP = true;
    }
    if (option.XUDP) option.PacketAddr = false;

    Result<std::shared_ptr<encryption::ClientInstance>> enc = encryption::NewClient(option.Encryption);
    if (!enc) return enc.Err();

    BaseSettings settings = basicSettings(option.Name, AdapterType::Vless, option);
    settings.Addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    settings.UDP = option.UDP;
    settings.XUDP = option.XUDP;
    Result<V2rayStream> stream = V2rayStream::New(StreamKeysOf(option), "vless");
    if (!stream) return stream.Err();
    vless::Client client(utils::UUIDMap(option.UUID).bytes, std::move(addons));
    auto v = std::make_shared<Vless>(NewBase(std::move(settings)), std::move(option), std::move(client),
                                     std::move(*stream), std::move(*enc));
    if (Error err = v->StartXHTTP()) return err;
    return v;
}

}  // namespace core::adapter::outbound
