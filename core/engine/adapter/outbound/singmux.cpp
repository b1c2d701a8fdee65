/*
 * Carries an adapter's traffic through a multiplexing client whose own connections are dialled
 * through that same adapter. NewSingMux ties the two together; afterwards dials become streams of
 * the client, and UDP does too unless the option restricts multiplexing to TCP, in which case it
 * goes straight to the adapter.
 */
#include "core/engine/adapter/outbound/singmux.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/proxydialer/proxydialer.h"

namespace core::adapter::outbound {

namespace {

const Error ErrPacketConnNil = errors::Sentinel("packetConn is nil");

// Opens an underlying connection to the fixed session destination; the real targets are named
// later, per stream. The arguments are taken by value so that they live in the coroutine's frame.
Task<Result<net::ConnPtr>> dialSession(constant::DialerPtr dialer, runtime::ContextPtr ctx) {
    std::string destination =
        netip::JoinHostPort(mux::kSessionDestination, std::to_string(mux::kSessionDestinationPort));
    Result<net::ConnPtr> c = co_await dialer->DialContext(std::move(ctx), "tcp", std::move(destination));
    co_return c;
}

// A host name wins over the address. JoinHostPort adds the brackets that IPv6 needs: ::1 and 443
// give [::1]:443.
std::string destinationOf(const constant::Metadata& m) {
    std::string host = !m.Host.empty() ? m.Host : m.DstIP.String();
    return netip::JoinHostPort(host, std::to_string(m.DstPort));
}

}  // namespace

mux::ClientOptions singMuxClientOptions(const SingMuxOption& option) {
    mux::ClientOptions o;
    o.protocol = option.Protocol;
    o.maxConnections = option.MaxConnections;
    o.minStreams = option.MinStreams;
    o.maxStreams = option.MaxStreams;
    o.padding = option.Padding;
    o.tcpTimeout = std::chrono::seconds(5);
    o.brutal.enabled = option.BrutalOpts.Enabled;
    o.brutal.sendBps = utils::StringToBps(option.BrutalOpts.Up);
    o.brutal.receiveBps = utils::StringToBps(option.BrutalOpts.Down);
    return o;
}

Task<Result<constant::ConnPtr>> SingMux::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    Result<net::ConnPtr> stream = co_await client_->DialContext(std::move(ctx), destinationOf(*metadata));
    if (!stream) co_return stream.Err();
    co_return NewConn(std::move(*stream), *this);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (onlyTcp_) {
        Result<constant::PacketConnPtr> r =
            co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
        co_return r;
    }
    // Must come first, since the destination below is built from DstIP alone. ctx is copied here
    // because it is used again.
    if (Error err = co_await adapter_->ResolveUDP(ctx, metadata)) co_return err;
    netip::AddrPort destination(metadata->DstIP, metadata->DstPort);
    Result<net::PacketConnPtr> pc = co_await client_->ListenPacket(std::move(ctx), destination.String());
    if (!pc) co_return pc.Err();
    // A success that holds no connection becomes an error, so the wrapper below never receives
    // null.
    if (!*pc) co_return ErrPacketConnNil;
    // shared_from_this needs this object to be owned by a shared_ptr, as NewSingMux arranges.
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

constant::ProxyInfo SingMux::ProxyInfo() const {
    constant::ProxyInfo info = adapter_->ProxyInfo();
    info.SMUX = true;
    return info;
}

Error SingMux::Close() {
    // The sessions run over the adapter, so they are dropped before it is closed.
    if (client_) client_->Reset();
    return adapter_->Close();
}

Result<ProxyAdapterPtr> NewSingMux(SingMuxOption option, ProxyAdapterPtr adapter) {
    mux::ClientOptions o = singMuxClientOptions(option);
    constant::DialerPtr dialer = proxydialer::New(adapter, option.Statistic);
    // The lambda is not a coroutine itself: it passes the dialer on by value, so the returned task
    // does not depend on the lambda's captures.
    o.dialer = [dialer](runtime::ContextPtr ctx) { return dialSession(dialer, std::move(ctx)); };
    Result<mux::ClientPtr> client = mux::NewClient(std::move(o));
    if (!client) return client.Err();
    return ProxyAdapterPtr(std::make_shared<SingMux>(std::move(adapter), std::move(*client), option.OnlyTcp));
}

}  // namespace core::adapter::outbound
