/*
 * Carries connections over MASQUE in one of two ways: asking the server for each TCP target
 * through an L4 client, or running an IP tunnel fed by an in-process network stack. In tunnel mode
 * each dial first calls run(), which lets one caller start the tunnel while others wait, and then
 * opens its connection on the stack. Two loops move packets: one reads the stack for the adapter's
 * life and looks up the present tunnel in current_, the other belongs to a single tunnel. Ending a
 * tunnel cancels its context, whose callback clears running_, so the next dial starts a new one.
 * Close must be called to release the stack and the resolver.
 */
#include "core/engine/adapter/outbound/masque.h"

#include <algorithm>
#include <array>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/masque/masque.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "platform/netstack/netstack.h"

namespace core::adapter::outbound {

namespace {

// A Network other than these two selects the IP tunnel over HTTP/3.
constexpr std::string_view kL4Network = "h3-l4proxy";
constexpr std::string_view kH2Network = "h2";
// Used when the options leave MTU at 0.
constexpr int kMasqueMtu = 1280;
// The stack's packets read at once: as many of MTU size as this room holds, at most kMasqueBatch.
constexpr size_t kMasqueDeviceBuffer = 32768;
// Also the length of the fixed arrays in deviceToTunnel, which bounds how many packets one read
// can return.
constexpr size_t kMasqueBatch = 32;

// The local prefixes of the tunnel: IPv4 first; "/32" or "/128" added where no length is given.
Result<std::vector<netip::Prefix>> prefixes(const MasqueOption& o) {
    std::vector<netip::Prefix> out;
    if (!o.Ip.empty()) {
        Result<netip::Prefix> p =
            netip::ParsePrefix(o.Ip.find('/') == std::string::npos ? o.Ip + "/32" : o.Ip);
        if (!p) return gofmt::Errorf("ip address parse error: %w", p.Err());
        out.push_back(*p);
    }
    if (!o.Ipv6.empty()) {
        Result<netip::Prefix> p =
            netip::ParsePrefix(o.Ipv6.find('/') == std::string::npos ? o.Ipv6 + "/128" : o.Ipv6);
        if (!p) return gofmt::Errorf("ipv6 address parse error: %w", p.Err());
        out.push_back(*p);
    }
    // One family is enough, but with neither the stack would have no address to send from.
    if (out.empty()) return errors::New("missing local address");
    return out;
}

// Both packet loops use this to tell a finished connection, which ends the tunnel, from an error
// they only log before carrying on.
bool MasqueClosedError(const Error& err) {
    return errors::Is(err, net::ErrClosed) || errors::Is(err, errors::ErrClosedPipe);
}

// The HTTP/2 transport of the "h2" mode: each call a TLS connection of its own to the server,
// with the prepared identity, speaking HTTP/2 at once.
masque::H2Transport NewMasqueH2Transport(std::weak_ptr<Masque> weak,
                                         std::shared_ptr<const stdtls::Config> tls) {
    // The outbound stores this function, so it keeps only a weak pointer back; a strong one would
    // make the outbound own itself.
    return [weak, tls](ContextPtr ctx) -> Task<Result<std::shared_ptr<http2::ClientConn>>> {
        auto self = weak.lock();
        if (!self) co_return net::ErrClosed;
        // Going through the outbound's own dialer keeps a configured dialer proxy in the path.
        Result<net::ConnPtr> raw = co_await self->BaseDialer()->DialContext(ctx, "tcp", self->Addr());
        if (!raw) co_return raw.Err();
        stdtls::ConnPtr conn = stdtls::Client(*raw, tls);
        // A failed handshake must close the connection here, because nobody else has seen it yet.
        if (Error err = co_await conn->Handshake(ctx)) {
            (void)conn->Close();
            co_return err;
        }
        http2::ClientOptions o;
        o.pingInterval = std::chrono::seconds(30);
        co_return http2::NewClientConn(conn, o);
    };
}

// Rewrites the identity prepared for QUIC as a TLS config for TCP, so both transports present the
// same certificate and server name.
Result<std::shared_ptr<const stdtls::Config>> MasqueStdTls(const quic::TlsConfig& q) {
    Result<stdtls::Certificate> pair = stdtls::X509KeyPair(q.certificatePem, q.privateKeyPem);
    if (!pair) return pair.Err();
    auto c = std::make_shared<stdtls::Config>();
    c->Certificates = {*pair};
    c->ServerName = q.serverName;
    // Only HTTP/2 is offered, since the caller starts speaking it right after the handshake.
    c->NextProtos = {std::string(kH2Network)};
    c->InsecureSkipVerify = true;
    // The server is judged by the same callback as over QUIC, fed with the raw certificates. It
    // needs no verified chains, so the second argument is ignored.
    if (q.verifyPeer) {
        c->VerifyPeerCertificate = [check = q.verifyPeer](const std::vector<stdtls::Bytes>& raw,
                                                          const std::vector<std::vector<stdtls::Bytes>>&) {
            return check(raw);
        };
    }
    return std::shared_ptr<const stdtls::Config>(std::move(c));
}

}  // namespace

// One tunnel's life: its packet loops hold it; ending it closes the tunnel.
struct Masque::Current {
    // This state is held apart from Masque so that the stack's reader can share it without keeping
    // the adapter alive.
    std::mutex mu;  // guards run, pumping
    // Null before the first tunnel. It still points to the last one after that has ended, so
    // readers must also check its context.
    std::shared_ptr<TunnelRun> run;
    // Set by the first tunnel and never cleared, which is what limits the stack to one reader.
    bool pumping = false;
};

struct Masque::TunnelRun {
    std::string name;
    std::shared_ptr<platform::netstack::Tunnel> device;
    std::shared_ptr<masque::IpConn> ip;
    ContextPtr ctx;
    // Cancels ctx; the closing work itself is done by the callback registered in onEnd.
    runtime::CancelFunc end;
    // Kept with the run so that the registration lasts as long as the tunnel's state does.
    runtime::CancelRegistration onEnd;
};

Masque::Masque(Base base, MasqueOption option)
    : Base(std::move(base)), option_(std::move(option)), current_(std::make_shared<Current>()) {
    SetDialer(option_.NewDialer(DialOptions()));
}

// Destruction takes the same path as an explicit close.
Masque::~Masque() { (void)Close(); }

Task<Result<constant::ConnPtr>> Masque::dialContextL4(ContextPtr ctx, MetadataPtr metadata) {
    // The proxy is asked for an IP: a name is resolved here first.
    // With remote resolving a name goes to the outbound's own servers, even when an IP is known.
    netip::Addr ip = metadata->DstIP.Unmap();
    if (!ip.IsValid() || (resolver_ && !metadata->Host.empty())) {
        // Named first: a temporary inside co_await would be destroyed twice.
        const resolver::ResolverPtr via = resolver_ ? resolver_ : resolver::DefaultResolver();
        Result<netip::Addr> r = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, via);
        if (!r) co_return r.Err();
        ip = r->Unmap();
    }
    const std::string address = netip::JoinHostPort(ip.String(), std::to_string(metadata->DstPort));
    Result<net::ConnPtr> c = co_await l4Client_->DialContext(std::move(ctx), "tcp", address);
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

// The presence of l4Client_ decides the mode; with it there is no stack and run() must not be
// reached.
Task<Result<constant::ConnPtr>> Masque::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (l4Client_) co_return co_await dialContextL4(std::move(ctx), std::move(metadata));
    // The stack can carry a connection only while a tunnel runs, so this comes before the dial.
    if (Error err = co_await run(ctx)) co_return err;
    Result<net::ConnPtr> conn =
        co_await ipStackDialMetadata(tunDevice_, ctx, DialOptions(), resolver_, ipv6_, metadata);
    if (!conn) co_return conn.Err();
    if (!*conn) co_return errors::New("conn is nil");
    co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    // The L4 client serves TCP targets only, and without a stack there is nothing to open a UDP
    // socket on.
    if (l4Client_) co_return errors::New("masque L4 proxy mode is not supported for UDP");
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await run(ctx)) co_return err;
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    // The empty address leaves the choice of local address and port to the stack.
    Result<net::PacketConnPtr> pc = co_await tunDevice_->ListenUDP(ctx, netip::AddrPort());
    if (!pc) co_return pc.Err();
    if (!*pc) co_return errors::New("packetConn is nil");
    co_return NewPacketConn(std::move(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Not a coroutine itself: it hands back the helper's task, which takes over both arguments.
Task<Error> Masque::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    return ipStackResolveUDP(std::move(ctx), std::move(metadata), prefer_, resolver_);
}

// Returns once a tunnel is running. The atomic check keeps the usual case free of the lock, and
// starting_ makes sure that concurrent dials share one start.
Task<Error> Masque::run(ContextPtr ctx) {
    if (running_.load()) co_return Error();
    // The start ends with the caller's context or with the adapter's life.
    auto [startCtx, cancel] = runtime::WithCancel(ctx);
    // Ties the adapter's cancellation to startCtx, so a caller waiting below is released when the
    // adapter closes.
    runtime::CancelRegistration link = runCtx_->OnCancel([cancel = cancel] { cancel(); });
    for (;;) {
        std::optional<runtime::Signal> wait;
        {
            std::lock_guard lock(mu_);
            // Checked again under the lock, because another caller may have finished a start since
            // the first look.
            if (running_.load()) co_return Error();
            // After Close this context is cancelled, so no new tunnel can come up.
            if (Error err = runCtx_->Err()) co_return err;
            // The signal is copied under the lock and awaited after it is released; a mutex must
            // not be held across a suspension.
            if (starting_) {
                wait = *starting_;
            } else {
                starting_.emplace();
            }
        }
        if (wait) {
            if (Error err = co_await wait->Wait(startCtx)) co_return err;
            // The start waited for may have failed. Going round again finds either a running
            // tunnel or an empty slot, in which case this caller starts one itself.
            continue;
        }
        // A start of its own on the stack's loop, so that the tunnel's connection lives there too and
        // a packet crosses no thread between the stack and the connection. It is bounded by the
        // timeout and the adapter's life, not by this caller; without a timeout, by the caller.
        struct Outcome {
            Error err;
            runtime::Signal done;
        };
        // Shared with the spawned task, since the caller may stop waiting and leave while the
        // start goes on.
        auto outcome = std::make_shared<Outcome>();
        ContextPtr own = startCtx;
        runtime::CancelFunc ownCancel;
        if (option_.HandshakeTimeout > 0) {
            std::tie(own, ownCancel) =
                runtime::WithTimeout(runCtx_, std::chrono::seconds(option_.HandshakeTimeout));
        }
        std::weak_ptr<Masque> weak = std::static_pointer_cast<Masque>(shared_from_this());
        // Everything goes in as parameters, not captures: parameters are copied into the
        // coroutine's frame, while captures would vanish with this temporary lambda at the end of
        // the statement.
        runtime::SpawnOn(*loop_, [](std::weak_ptr<Masque> weak, ContextPtr own, runtime::CancelFunc ownCancel,
                          std::shared_ptr<Outcome> outcome) -> Task<void> {
            auto self = weak.lock();
            if (self) {
                outcome->err = co_await self->startLocked(own);
            } else {
                outcome->err = net::ErrClosed;
            }
            ownCancel();
            if (self) {
                runtime::Signal done;
                {
                    std::lock_guard lock(self->mu_);
                    // The slot is emptied under the lock before the signal fires. In the reverse
                    // order a woken waiter could find the old signal, already fired, and loop on
                    // it.
                    done = *self->starting_;
                    self->starting_.reset();
                }
                done.Fire();
            }
            // Fired last, after err is written, so the caller reads a finished result.
            outcome->done.Fire();
        }(weak, own, ownCancel, outcome));
        // Giving up here ends only this caller's wait when a handshake timeout is set; the start
        // goes on for the others.
        if (Error err = co_await outcome->done.Wait(startCtx)) co_return err;
        co_return outcome->err;
    }
}

// mu_ is not held here. The filled starting_ slot is what keeps a second start out while this one
// awaits the network.
Task<Error> Masque::startLocked(ContextPtr ctx) {
    masque::IpConnPtr ip;
    // Hides which kind of connection was made, so the code after the branches is the same for
    // HTTP/2 and HTTP/3.
    std::function<void()> closeConn;
    if (h2Transport_) {
        Result<masque::H2Tunnel> t = co_await masque::ConnectTunnelH2(ctx, h2Transport_, option_.URI);
        if (!t) co_return t.Err();
        ip = t->ip;
        closeConn = [conn = t->conn] { conn->Close(); };
    } else {
        Result<quic::ConnectionPtr> q = co_await dialQuic(ctx);
        if (!q) co_return q.Err();
        Result<masque::H3Tunnel> t = co_await masque::ConnectTunnel(ctx, *q, option_.URI);
        if (!t) co_return t.Err();
        ip = t->ip;
        closeConn = [conn = t->conn] { conn->Close(); };
    }
    auto run = std::make_shared<TunnelRun>();
    run->name = option_.Name;
    run->device = tunDevice_;
    run->ip = ip;
    // The tunnel's context hangs from the adapter's, not from ctx: ctx carries the handshake
    // timeout and would cut a working tunnel short.
    auto [tctx, end] = runtime::WithCancel(runCtx_);
    run->ctx = tctx;
    run->end = end;
    // The end of the tunnel: back to idle, the tunnel and its connection closed.
    std::weak_ptr<Masque> weak = std::static_pointer_cast<Masque>(shared_from_this());
    // The callback holds the connection but not the run object. Capturing the run, which owns this
    // registration, would make a cycle.
    run->onEnd = tctx->OnCancel([weak, ip, closeConn] {
        if (auto self = weak.lock()) self->running_.store(false);
        (void)ip->Close();
        closeConn();
    });
    bool pump = false;
    {
        std::lock_guard lock(current_->mu);
        current_->run = run;
        // exchange returns the former value: false for the first tunnel, giving pump = true, and
        // true for later ones, giving false.
        pump = !std::exchange(current_->pumping, true);
    }
    // Set only after current_ points to the new run, so a dial that takes the quick path finds a
    // tunnel for its packets.
    running_.store(true);
    // One reader of the stack for the adapter's life, so that no ended tunnel takes a packet.
    if (pump) runtime::SpawnOn(*loop_, deviceToTunnel(tunDevice_, current_));
    runtime::SpawnOn(*loop_, tunnelToDevice(run));
    co_return Error();
}

Task<Result<quic::ConnectionPtr>> Masque::dialQuic(ContextPtr ctx) {
    tuic_common::DialQuicOption how;
    how.Early = false;
    // 20 bytes is the longest connection ID that QUIC version 1 allows.
    how.ConnectionIDLength = 20;
    auto r = co_await tuic_common::DialQuic(std::move(ctx), Addr(), DialOptions(), *BaseDialer(), *tlsConfig_,
                                            *quicConfig_, how);
    if (!r) co_return r.Err();
    co_return r->conn;
}

// Takes the stack and the shared state instead of the adapter, because a loop this long-lived
// would otherwise stop the adapter from being destroyed.
Task<void> Masque::deviceToTunnel(std::shared_ptr<platform::netstack::Tunnel> device,
                                  std::shared_ptr<Current> current) {
    // What the stack made since the last read goes out together: over HTTP/2 a batch is one
    // write (one record, one send) instead of one a packet.
    const size_t slot = std::max<size_t>(device->MTU(), 576);
    // With an MTU of 1280 the room holds 32768 / 1280 = 25 packets, if the device's batch allows
    // it. The lower bound of 1 serves an MTU larger than the whole room. The floor of 576 on a
    // slot also rules out a division by zero.
    const size_t count = std::clamp<size_t>(kMasqueDeviceBuffer / slot, 1, device->BatchSize());
    buf::Buffer b = buf::Buffer::NewSize(slot * count);
    std::array<std::span<uint8_t>, kMasqueBatch> room;
    std::array<size_t, kMasqueBatch> sizes{};
    const size_t slots = std::min(count, room.size());
    // Each slot is a fixed slice of the one buffer, with slot i starting at i * slot, so nothing
    // is allocated for each read.
    for (size_t i = 0; i < slots; i++) room[i] = b.FreeBytes().subspan(i * slot, slot);
    for (;;) {
        Result<size_t> n = co_await device->Read(std::span(room).first(slots), std::span(sizes).first(slots), 0);
        // The tunnel is looked up after the read, since it may have been replaced while the read
        // waited. The copied pointer keeps it alive through the write below.
        std::shared_ptr<TunnelRun> t;
        {
            std::lock_guard lock(current->mu);
            t = current->run;
        }
        if (!n) {
            // The stack closes with the adapter.
            if (t && !t->ctx->Done())
                log::Errorln("[Masque](%s) error reading from TUN device: %v", t->name, n.Err());
            if (t) t->end();
            co_return;
        }
        // While no tunnel runs, nothing passes.
        if (*n == 0 || !t || t->ctx->Done()) continue;
        std::array<std::span<uint8_t>, kMasqueBatch> packets;
        // The slots are cut down to the bytes really read; these are views, so the write must
        // finish before the next read reuses the buffer.
        for (size_t i = 0; i < *n; i++) packets[i] = room[i].first(sizes[i]);
        Error err = co_await t->ip->WritePackets(std::span(packets).first(*n));
        if (!err) continue;
        if (MasqueClosedError(err)) {
            log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", t->name, err);
            // Only the tunnel ends. The loop itself goes on and serves the next one.
            t->end();
        } else {
            log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", t->name, err);
        }
    }
}

// One of these runs for each tunnel and stops with it, unlike the reader in the other direction.
Task<void> Masque::tunnelToDevice(std::shared_ptr<TunnelRun> t) {
    // Sized for the largest capsule, and reused for every packet.
    buf::Buffer b = buf::Buffer::NewSize(masque::kMaxCapsuleLength);
    std::span<uint8_t> room = b.FreeBytes().first(masque::kMaxCapsuleLength);
    while (!t->ctx->Done()) {
        Result<size_t> n = co_await t->ip->ReadPacket(room);
        if (!n) {
            if (MasqueClosedError(n.Err())) {
                log::Errorln("[Masque](%s) connection closed while reading from IP connection: %v", t->name,
                             n.Err());
                break;
            }
            log::Warnln("[Masque](%s) error reading from IP connection: %v, continuing...", t->name, n.Err());
            // The loop condition is checked again before the next read, so a tunnel ended
            // meanwhile stops here.
            continue;
        }
        // The device takes a batch, so the single packet is passed as a batch of one.
        std::span<uint8_t> bufs[1] = {room.first(*n)};
        if (Result<size_t> w = t->device->Write(bufs, 0); !w) {
            log::Errorln("[Masque](%s) error writing to TUN device: %v", t->name, w.Err());
            break;
        }
    }
    // Reached on each way out of the loop. It marks the adapter idle through onEnd, so the next
    // dial can start afresh.
    t->end();
}

constant::ProxyInfo Masque::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

// Zero in L4 mode, which has no stack.
int Masque::MTU() const { return tunDevice_ ? int(tunDevice_->MTU()) : 0; }

Error Masque::Close() {
    // Cancelled before the device is closed, so that the reader sees its tunnel already done and
    // does not log the close as an error.
    if (runCancel_) runCancel_();
    if (tunDevice_) (void)tunDevice_->Close();
    // Its name servers hold this outbound: let go of them.
    resolver_.reset();
    return l4Client_ ? l4Client_->Close() : Error();
}

// Checks the options and builds the L4 client or the stack. The connection to the server is left
// to the first dial.
Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option) {
    if (option.HandshakeTimeout < 0) return errors::New("masque handshake timeout must be non-negative");
    IPStackOption stackOpt = option.IPStack.value_or(IPStackOption{});
    // Normalised before validation, so the checks see the completed values; a missing section
    // counts as an empty one.
    stackOpt.normalize();
    if (Error err = stackOpt.validate()) return err;
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    BaseSettings settings = basicSettings(option.Name, AdapterType::Masque, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    const bool l4 = option.Network == kL4Network;
    const bool h2 = option.Network == kH2Network;
    if (l4 && option.UDP) {
        log::Warnln("[Masque](%s) L4 proxy mode is not supported for UDP", option.Name);
        // Asking for UDP in L4 mode is not an error: it is logged and the adapter reports no UDP
        // support.
        settings.UDP = false;
    }
    // Copied now, because settings is moved into the base further down.
    const constant::DNSPrefer prefer = settings.Prefer;

    Result<masque::ECKey> privateKey = masque::ParsePrivateKey(option.PrivateKey);
    if (!privateKey) return privateKey.Err();
    Result<masque::ECKey> publicKey = masque::ParsePublicKey(option.PublicKey);
    if (!publicKey) return publicKey.Err();
    // There is no service to fall back on: a profile names its server's endpoint itself.
    if (option.URI.empty() && !l4)
        return errors::New("masque: uri is required (the CONNECT-IP URI template)");
    if (option.SNI.empty()) return errors::New("masque: sni is required (the server's TLS name)");
    Result<quic::TlsConfig> tls =
        masque::PrepareTlsConfig(*privateKey, *publicKey, option.SNI, option.SkipCertVerify);
    if (!tls) return gofmt::Errorf("failed to prepare TLS config: %v\n", tls.Err());
    std::shared_ptr<const stdtls::Config> h2Tls;
    if (h2) {
        Result<std::shared_ptr<const stdtls::Config>> t = MasqueStdTls(*tls);
        if (!t) return gofmt::Errorf("failed to prepare TLS config: %v\n", t.Err());
        h2Tls = *t;
    }

    auto quicConfig = std::make_shared<quic::Config>();
    quicConfig->enableDatagrams = true;
    quicConfig->initialPacketSize = masque::kInitialPacketSize;
    quicConfig->maxPacketSize = masque::kMaxPacketSize;
    quicConfig->keepAlivePeriod = std::chrono::seconds(30);
    (void)tuic_common::SetCongestionController(*quicConfig, option.CongestionController, option.CWND,
                                               option.BBRProfile);

    std::vector<netip::Prefix> local;
    // Local addresses belong to the stack, so L4 mode neither needs nor parses them.
    if (!l4) {
        Result<std::vector<netip::Prefix>> p = prefixes(option);
        if (!p) return p.Err();
        local = std::move(*p);
    }

    // The options are copied, not moved, since the stack and name server settings are still read
    // from them below.
    auto out = std::make_shared<Masque>(NewBase(std::move(settings)), option);
    out->prefer_ = prefer;
    out->tlsConfig_ = std::make_shared<const quic::TlsConfig>(std::move(*tls));
    out->quicConfig_ = std::move(quicConfig);
    // This context spans the adapter's life: tunnels hang from it, and cancelling it in Close ends
    // them all.
    auto [runCtx, runCancel] = runtime::WithCancel(runtime::Context::Background());
    out->runCtx_ = runCtx;
    out->runCancel_ = std::move(runCancel);
    std::weak_ptr<Masque> weak = out;
    bool ipv6 = true;
    if (l4) {
        // Held weakly for the same reason as the HTTP/2 transport: the outbound owns the client
        // that owns this function.
        masque::DialFunc dial = [weak](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
            auto self = weak.lock();
            if (!self) co_return net::ErrClosed;
            co_return co_await self->dialQuic(std::move(ctx));
        };
        out->l4Client_ = masque::NewL4Client(std::move(dial), std::move(runCtx));
    } else {
        // True when at least one local prefix is real IPv6; an IPv4 address in IPv6 form does not
        // count.
        ipv6 = std::any_of(local.begin(), local.end(),
                           [](const netip::Prefix& p) { return !p.Address().Unmap().Is4(); });
        out->ipv6_ = ipv6;
        // The stack and both packet loops are placed on this one loop, so changing it for one
        // means changing it for all.
        out->loop_ = &runtime::HomeLoop();
        // Over HTTP/3 a packet larger than the path's datagrams allow is dropped as a link drops it.
        const int mtu = option.MTU == 0 ? kMasqueMtu : option.MTU;
        Result<std::shared_ptr<platform::netstack::Tunnel>> stack =
            newIPStack(stackOpt.Mode, stackOpt.CongestionController, local, mtu, out->loop_);
        if (!stack) return gofmt::Errorf("create device: %w", stack.Err());
        out->tunDevice_ = *stack;
        if (h2) out->h2Transport_ = NewMasqueH2Transport(weak, std::move(h2Tls));
    }
    if (option.RemoteDnsResolve && !option.Dns.empty()) {
        Result<std::vector<dns::NameServer>> servers = dns::ParseNameServerList(option.Dns);
        // The stack already exists by now, so a bad server list has to close the outbound before
        // returning.
        if (!servers) {
            (void)out->Close();
            return servers.Err();
        }
        // Their questions travel through this outbound.
        for (dns::NameServer& ns : *servers) ns.ProxyAdapter = out;
        dns::Config cfg;
        cfg.NameServer = std::move(*servers);
        // From here the outbound and its name servers hold each other, so dropping the last
        // outside pointer does not destroy it; the owner has to call Close.
        out->resolver_ = std::get<0>(dns::NewResolver(cfg));
    }
    return out;
}

}  // namespace core::adapter::outbound
