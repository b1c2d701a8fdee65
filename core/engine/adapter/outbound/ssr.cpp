#include "core/engine/adapter/outbound/ssr.h"

#include <cstring>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/shadowsocks/core/core.h"
#include "core/engine/transport/shadowsocks/shadowaead/wrap.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/ssr/obfs/obfs.h"
#include "core/engine/transport/ssr/protocol/protocol.h"

namespace core::adapter::outbound {

namespace {

const Error ErrParseAddr = errors::Sentinel("parse addr error");
const Error ErrInvalidConnType = errors::Sentinel("invalid connection type");

// The size of the complete IPv4 or IPv6 address at the front of b; 0 for anything else.
size_t sourceAddrSize(std::span<const uint8_t> b) {
    if (b.empty()) return 0;
    size_t n = 0;
    if (b[0] == 1)
        n = 7;
    else if (b[0] == 4)
        n = 19;
    else
        return 0;
    return b.size() >= n ? n : 0;
}

// Datagrams to and from one server, each behind the SOCKS5 address of its peer.
class ssrPacketConn final : public shadowaead::WrapPacketConn {
  public:
    ssrPacketConn(net::EnhancePacketConnPtr inner, net::AddrPtr rAddr)
        : WrapPacketConn(std::move(inner)), rAddr_(std::move(rAddr)) {}

    // The target's address and the payload, put together in a pooled buffer.
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        const socks5::Addr target = socks5::ParseAddrToSocksAddr(addr);
        if (target.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        const size_t n = target.Size() + p.size();
        if (n > pool::kMaxClass) co_return net::IoResult{0, net::ErrDatagramTooLarge};
        pool::Bytes b = pool::Get(n);
        std::memcpy(b.data(), target.Bytes().data(), target.Size());
        if (!p.empty()) std::memcpy(b.data() + target.Size(), p.data(), p.size());
        net::IoResult w = co_await inner_->WriteTo(b.span().first(n), rAddr_);
        (void)pool::Put(std::move(b));
        co_return net::IoResult{p.size(), w.err};
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        net::ReadFromResult r = co_await inner_->ReadFrom(p);
        if (r.err) co_return r;
        std::span<uint8_t> got = p.first(r.n);
        const size_t n = sourceAddrSize(got);
        if (n == 0) co_return net::ReadFromResult{0, nullptr, ErrParseAddr};
        net::AddrPtr from = socks5::Addr(got.first(n)).UDPAddr();
        std::memmove(p.data(), got.data() + n, got.size() - n);
        co_return net::ReadFromResult{got.size() - n, std::move(from), Error()};
    }

    Task<net::WaitReadFromResult> WaitReadFrom() override {
        net::WaitReadFromResult r = co_await inner_->WaitReadFrom();
        if (r.err) co_return r;
        const size_t n = sourceAddrSize(r.buffer.Bytes());
        if (n == 0) {
            r.buffer.Release();
            co_return net::WaitReadFromResult{buf::Buffer(), nullptr, ErrParseAddr};
        }
        r.addr = socks5::Addr(r.buffer.Bytes().first(n)).UDPAddr();
        r.buffer.Advance(n);
        co_return r;
    }

  private:
    net::AddrPtr rAddr_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(Base base, ShadowSocksROption option,
                           std::shared_ptr<const shadowsocks::Cipher> cipher,
                           std::shared_ptr<const ssr::obfs::Obfs> obfs,
                           std::shared_ptr<const ssr::protocol::Protocol> protocol)
    : streamProxy(std::move(base), option.DialerProxy),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                           MetadataPtr metadata) {
    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, conn);
    net::ConnPtr c = cipher_->StreamConn(obfs_->StreamConn(conn));
    std::vector<uint8_t> iv;
    Error err;
    if (auto* stream = dynamic_cast<shadowstream::Conn*>(c.get())) {
        Result<std::vector<uint8_t>> writeIV = stream->ObtainWriteIV();
        if (writeIV)
            iv = std::move(*writeIV);
        else
            err = writeIV.Err();
    } else if (dynamic_cast<const shadowsocks::AeadCipher*>(cipher_.get())) {
        err = ErrInvalidConnType;
    }
    if (!err) {
        c = protocol_->StreamConn(std::move(c), std::move(iv));
        err = (co_await c->Write(serializesSocksAddr(*metadata))).err;
    }
    if (done) co_await done(&err);
    if (err) co_return err;
    co_return c;
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(ContextPtr ctx,
                                                                        MetadataPtr metadata) {
    Result<proxyUDPSocket> udp = co_await listenProxyUDP(*this, std::move(ctx), std::move(metadata));
    if (!udp) co_return udp.Err();
    net::EnhancePacketConnPtr pc = cipher_->PacketConn(net::NewEnhancePacketConn(std::move(udp->socket)));
    pc = protocol_->PacketConn(std::move(pc));
    co_return NewPacketConn(std::make_shared<ssrPacketConn>(std::move(pc), std::move(udp->server)),
                            shared_from_this());
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option) {
    std::string cipherName = option.Cipher == "none" ? "dummy" : option.Cipher;
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    Result<shadowsocks::CipherPtr> cipher = shadowsocks::PickCipher(cipherName, {}, option.Password);
    if (!cipher)
        return gofmt::Errorf("ssr %s cipher: %s initialize error: %w", addr, cipherName, cipher.Err());
    std::vector<uint8_t> key;
    int ivSize = 0;
    if (cipherName == "dummy") {
        key = shadowsocks::Kdf(option.Password, 16);
    } else if (auto* stream = dynamic_cast<const shadowsocks::StreamCipher*>(cipher->get())) {
        key = stream->Key;
        ivSize = int(stream->IVSize());
    } else {
        return gofmt::Errorf("%s is not none or a supported stream cipher in ssr", cipherName);
    }
    Result<ssr::obfs::Picked> obfs = ssr::obfs::PickObfs(option.Obfs, {.Host = option.Server,
                                                                       .Port = option.Port,
                                                                       .Key = key,
                                                                       .IVSize = ivSize,
                                                                       .Param = option.ObfsParam});
    if (!obfs) return gofmt::Errorf("ssr %s initialize obfs error: %w", addr, obfs.Err());
    Result<ssr::protocol::ProtocolPtr> protocol = ssr::protocol::PickProtocol(
        option.Protocol, {.Key = key, .Overhead = obfs->overhead, .Param = option.ProtocolParam});
    if (!protocol) return gofmt::Errorf("ssr %s initialize protocol error: %w", addr, protocol.Err());
    Base base = NewBase(proxySettings(option.Name, AdapterType::ShadowsocksR, option, option.Server,
                                      option.Port, option.UDP));
    return std::make_shared<ShadowSocksR>(std::move(base), std::move(option), std::move(*cipher),
                                          std::move(obfs->obfs), std::move(*protocol));
}

}  // namespace core::adapter::outbound
