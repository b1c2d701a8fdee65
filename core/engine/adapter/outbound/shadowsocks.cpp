#include "core/engine/adapter/outbound/shadowsocks.h"

#include <chrono>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/uot/uot.h"

namespace core::adapter::outbound {

const Error ErrPluginUnavailable = errors::Sentinel("plugin not available yet");

const structure::Decoder& obfsDecoder() {
    static const structure::Decoder d = structure::NewDecoder({.TagKey = "obfs", .WeakTyping = true});
    return d;
}

namespace {

int64_t ntpUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

template <class Option>
Error decodePluginOpts(const yaml::Value& opts, Option* out) {
    if (opts.IsNull()) return Error();
    return obfsDecoder().Decode(opts, out);
}

// The WebSocket plugins: decoded and their mode checked, then refused, since this build has no
// WebSocket transport for them.
template <class Option>
Error refuseWebSocketPlugin(const ShadowSocksOption& option, const std::string& addr, const char* plugin) {
    Option opts;
    opts.Host = kDefaultObfsHost;
    if (Error err = decodePluginOpts(option.PluginOpts, &opts))
        return gofmt::Errorf("ss %s initialize %s error: %w", addr, plugin, err);
    if (opts.Mode != "websocket") return gofmt::Errorf("ss %s obfs mode error: %s", addr, opts.Mode);
    return gofmt::Errorf("ss %s initialize %s error: %w", addr, plugin, ErrPluginUnavailable);
}

template <class Option>
Error refusePlugin(const ShadowSocksOption& option, const std::string& addr, const char* what, Option opts) {
    if (Error err = decodePluginOpts(option.PluginOpts, &opts))
        return gofmt::Errorf("ss %s initialize %s error: %w", addr, what, err);
    return gofmt::Errorf("ss %s initialize %s error: %w", addr, what, ErrPluginUnavailable);
}

// The Shadowsocks target of a stream: the UDP-over-TCP name for datagrams carried over it, else the
// destination, an IP address when its text is one.
socks5::Addr targetOf(const constant::Metadata& m, bool udpOverTCP, int version) {
    if (m.NetWork == constant::NetWork::UDP && udpOverTCP) return uot::RequestDestination(uint8_t(version));
    std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
    return socks5::ParseAddr(netip::JoinHostPort(host, std::to_string(m.DstPort)));
}

}  // namespace

ShadowSocks::ShadowSocks(Base base, std::shared_ptr<const ssmethod::Method> method, ShadowSocksOption option,
                         std::string obfsMode, simpleObfsSettings obfsOption)
    : Base(std::move(base)),
      method_(std::move(method)),
      option_(std::move(option)),
      obfsMode_(std::move(obfsMode)),
      obfsOption_(std::move(obfsOption)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    Result<net::ConnPtr> c = co_await BaseDialer()->DialContext(ctx, "tcp", Addr());
    if (!c) co_return gofmt::Errorf("%s connect error: %w", Addr(), c.Err());
    net::ConnPtr raw = *c;
    Result<net::ConnPtr> conn = co_await StreamConnContext(std::move(ctx), raw, std::move(metadata));
    if (!conn) {
        (void)raw->Close();
        co_return conn.Err();
    }
    co_return NewConn(std::move(*conn), *this);
}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                          MetadataPtr metadata) {
    if (obfsMode_ == "tls") {
        conn = obfs::NewTLSObfs(std::move(conn), obfsOption_.Host);
    } else if (obfsMode_ == "http") {
        conn = obfs::NewHTTPObfs(std::move(conn), obfsOption_.Host, std::to_string(option_.Port));
    }
    const bool early = net::NeedHandshake(conn);
    socks5::Addr target = targetOf(*metadata, option_.UDPOverTCP, option_.UDPOverTCPVersion);
    if (early) co_return method_->DialEarlyConn(std::move(conn), std::move(target));

    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, conn);
    Result<net::ConnPtr> c = co_await method_->DialConn(conn, std::move(target));
    if (done) {
        Error err = c ? Error() : c.Err();
        co_await done(&err);
        if (err) co_return err;
    }
    co_return c;
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (option_.UDPOverTCP) {
        Result<constant::ConnPtr> stream = co_await DialContext(ctx, metadata);
        if (!stream) co_return stream.Err();
        if (Error err = co_await ResolveUDP(ctx, metadata)) {
            (void)(*stream)->Close();
            co_return err;
        }
        std::optional<uot::Request> request;
        if (option_.UDPOverTCPVersion == uot::Version2) {
            request = uot::Request{.IsConnect = false,
                                   .Destination = socks5::AddrFromStdAddrPort(
                                       netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort))};
        }
        // The UDP-over-TCP connection serialises its writers itself.
        co_return NewPacketConn(uot::NewConn(std::move(*stream), std::move(request)), shared_from_this());
    }
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<net::AddrPtr> server = co_await resolveUDPAddr(ctx, "udp", Addr(), Settings().Prefer);
    if (!server) co_return server.Err();
    Result<net::PacketConnPtr> socket =
        co_await BaseDialer()->ListenPacket(std::move(ctx), "udp", "", *(*server)->AddrPort());
    if (!socket) co_return socket.Err();
    net::EnhancePacketConnPtr pc =
        method_->DialPacketConn(net::NewEnhancePacketConn(std::move(*socket)), *server);
    co_return NewPacketConn(std::move(pc), shared_from_this());
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    Result<ssmethod::MethodPtr> method =
        ssmethod::CreateMethod(option.Cipher, {.Password = option.Password, .Now = &ntpUnixSeconds});
    if (!method)
        return gofmt::Errorf("ss %s cipher: %s initialize error: %w", addr, option.Cipher, method.Err());

    std::string obfsMode;
    simpleObfsSettings obfsOption;
    const std::string& plugin = option.Plugin;
    if (plugin == "obfs") {
        simpleObfsOption opts{.Mode = "", .Host = kDefaultObfsHost};
        if (Error err = decodePluginOpts(option.PluginOpts, &opts))
            return gofmt::Errorf("ss %s initialize obfs error: %w", addr, err);
        if (opts.Mode != "tls" && opts.Mode != "http")
            return gofmt::Errorf("ss %s obfs mode error: %s", addr, opts.Mode);
        obfsMode = opts.Mode;
        obfsOption = {opts.Mode, opts.Host};
    } else if (plugin == "v2ray-plugin") {
        return refuseWebSocketPlugin<v2rayObfsOption>(option, addr, "v2ray-plugin");
    } else if (plugin == "gost-plugin") {
        return refuseWebSocketPlugin<gostObfsOption>(option, addr, "gost-plugin");
    } else if (plugin == "shadow-tls") {
        return refusePlugin(option, addr, "shadow-tls-plugin", shadowTLSOption{});
    } else if (plugin == "restls") {
        return refusePlugin(option, addr, "restls-plugin", restlsOption{});
    } else if (plugin == "jls") {
        return refusePlugin(option, addr, "jls-plugin", jlsOption{});
    } else if (plugin == "kcptun") {
        return refusePlugin(option, addr, "kcptun-plugin", kcpTunOption{});
    }

    if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = uot::Version1;
    if (option.UDPOverTCPVersion != uot::Version1 && option.UDPOverTCPVersion != uot::Version2)
        return gofmt::Errorf("ss %s unknown udp over tcp protocol version: %d", addr,
                             option.UDPOverTCPVersion);

    BaseSettings settings = basicSettings(option.Name, AdapterType::Shadowsocks, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    return std::make_shared<ShadowSocks>(NewBase(std::move(settings)), std::move(*method), std::move(option),
                                         std::move(obfsMode), std::move(obfsOption));
}

}  // namespace core::adapter::outbound
