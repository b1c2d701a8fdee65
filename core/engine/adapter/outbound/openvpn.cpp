/*
 * Brings up an OpenVPN tunnel on demand and sends proxied TCP and UDP through it. A dial first
 * calls run, which under runLock_ hands out the tunnel in use or makes one: connect, handshake,
 * then a userspace stack with the pushed addresses. Background loops move IP packets between stack
 * and client; the first loop to end takes both down, so a later dial starts over. Those loops live
 * under runCtx_, not a dial's context, and Close cancels runCtx_ for good. Objects come from
 * NewOpenVPN, which sets up the state that run relies on.
 */
#include "core/engine/adapter/outbound/openvpn.h"

#include <algorithm>
#include <future>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/openvpn/client.h"
#include "platform/netstack/netstack.h"

namespace core::adapter::outbound {

namespace {

using platform::netstack::TunnelPtr;
constexpr int kDefaultMtu = 1500;
constexpr int64_t kMaxTranWindowSeconds = 9223372036;  // its nanoseconds still fit 63 bits

openvpn::Bytes ToBytes(const std::string& s) { return openvpn::Bytes(s.begin(), s.end()); }

// The errors a connection gives when it has simply ended. The packet loops use this to keep an
// ordinary shutdown out of the log.
bool IsClosed(const Error& err) {
    return errors::Is(err, net::ErrClosed) || errors::Is(err, errors::ErrEOF) ||
           errors::Is(err, errors::ErrClosedPipe);
}
bool IsCanceled(const Error& err) {
    return errors::Is(err, runtime::ErrCanceled) || errors::Is(err, runtime::ErrDeadlineExceeded);
}
// Rounds to whole seconds for the log by adding half a second before the cast cuts off the
// fraction: 1.4 s becomes 1.9 and prints as 1, 1.6 s becomes 2.1 and prints as 2.
std::string Seconds(std::chrono::nanoseconds d) {
    return gofmt::Sprintf(
        "%v", std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

// The flag tells an absent window from an explicit zero: no value gives (0, false), while 0 gives
// (0, true). Negative values and values above the limit are errors.
Result<std::pair<openvpn::Duration, bool>> openVPNTransitionWindow(const std::optional<int64_t>& w) {
    if (!w) return std::pair<openvpn::Duration, bool>(openvpn::Duration(0), false);
    if (*w < 0) return errors::New("openvpn tran-window must be non-negative");
    // The window is later held in nanoseconds. 9223372037 s would be 9223372037000000000 ns, above
    // the signed 64-bit maximum of 9223372036854775807, so it is refused before the conversion.
    if (*w > kMaxTranWindowSeconds) return errors::New("openvpn tran-window is too large");
    return std::pair<openvpn::Duration, bool>(std::chrono::seconds(*w), true);
}

bool openVPNPrefixesHas6(const std::vector<netip::Prefix>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [](const netip::Prefix& p) { return !p.Address().Unmap().Is4(); });
}

}  // namespace

OpenVPN::OpenVPN(Base base, OpenVPNOption option) : Base(std::move(base)), option_(std::move(option)) {}

OpenVPN::~OpenVPN() {
    runCancel_();
    if (client_) client_->Close();
    if (tunDevice_) tunDevice_->Close();
}

constant::ProxyInfo OpenVPN::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

// Checks and converts the option without connecting to the server; that waits for the first use.
// The option is read until the end of the function and is therefore moved into the outbound last.
Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option) {
    if (option.HandshakeTimeout < 0) return errors::New("openvpn handshake timeout must be non-negative");
    Result<std::pair<openvpn::Duration, bool>> window = openVPNTransitionWindow(option.TranWindow);
    if (!window) return window.Err();
    // A missing ip-stack entry becomes a default one, and the normalized value is stored back.
    // startLocked dereferences option_.IPStack without a check and depends on this.
    IPStackOption stack = option.IPStack.value_or(IPStackOption{});
    stack.normalize();
    if (Error err = stack.validate()) return err;
    option.IPStack = stack;

    openvpn::ClientConfig c;
    c.RemoteHost = option.Server;
    // A port outside 1 to 65535 becomes 0 instead of wrapping: a plain cast would turn 70000 into
    // 4464 and point at some other port.
    c.RemotePort = option.Port > 0 && option.Port <= 0xFFFF ? uint16_t(option.Port) : 0;
    c.Proto = option.Proto;
    c.Dev = option.Dev;
    c.Cipher = option.Cipher;
    c.DataCiphers = option.DataCiphers;
    c.FallbackCipher = option.DataCiphersFallback;
    c.Auth = option.Auth;
    c.CompLZO = option.CompLZO;
    c.CA = ToBytes(option.CA);
    c.Cert = ToBytes(option.Cert);
    c.Key = ToBytes(option.Key);
    c.TLSAuth = ToBytes(option.TLSAuth);
    c.TLSCrypt = ToBytes(option.TLSCrypt);
    c.TLSCryptV2 = ToBytes(option.TLSCryptV2);
    c.KeyDirection = option.KeyDirection;
    c.Username = option.Username;
    c.Password = option.Password;
    c.PeerInfo = option.PeerInfo;
    c.PingInterval = std::chrono::seconds(option.Ping);
    c.PingRestart = std::chrono::seconds(option.PingRestart);
    c.TransitionWindow = window->first;
    c.TransitionWindowSet = window->second;
    // Has to come before the address is taken and the configuration is stored, so that both use
    // what Prepare accepted.
    if (Error err = openvpn::Prepare(&c)) return err;

    BaseSettings settings = basicSettings(option.Name, AdapterType::OpenVPN, option);
    settings.Addr = openvpn::RemoteAddress(c);
    // UDP is on whatever the option's own UDP field says; that field is not read here.
    settings.UDP = true;
    auto out = std::make_shared<OpenVPN>(NewBase(std::move(settings)), OpenVPNOption{});
    // The name servers are parsed only when remote resolution is on and the list has entries.
    // Otherwise dns_ stays empty and startLocked builds no resolver.
    if (option.RemoteDnsResolve && !option.Dns.empty()) {
        Result<std::vector<dns::NameServer>> servers = dns::ParseNameServerList(option.Dns);
        if (!servers) return servers.Err();
        out->dns_ = std::move(*servers);
    }
    out->SetDialer(option.NewDialer(out->DialOptions()));
    std::tie(out->runCtx_, out->runCancel_) = runtime::WithCancel(runtime::Context::Background());
    out->config_ = std::move(c);
    out->option_ = std::move(option);
    return out;
}

// Gives the running tunnel or brings one up. The result is a copy of the shared pointers, so the
// caller can go on using them after the lock is released, even if the tunnel is replaced
// meanwhile.
Task<Result<OpenVPN::Tunnel>> OpenVPN::run(ContextPtr ctx) {
    auto [rctx, cancel] = runtime::WithCancel(ctx);
    // Joins the two lifetimes: rctx ends when the caller's context does, and also when Close
    // cancels runCtx_.
    runtime::CancelRegistration reg = runCtx_->OnCancel([c = cancel] { c(); });
    // A dial that arrives during a bring-up waits here, then finds running_ set and shares that
    // tunnel instead of making a second one.
    co_await runLock_.Lock();
    runtime::AsyncLockGuard guard(runLock_);
    if (running_) {
        cancel();
        if (!tunDevice_) co_return net::ErrClosed;
        co_return Tunnel{client_, tunDevice_, resolver_, six_};
    }
    // After Close runCtx_ stays cancelled, so a later dial gets that error and cannot bring the
    // tunnel back.
    if (Error err = runCtx_->Err()) {
        cancel();
        co_return err;
    }
    // Zero means that no time-out is configured. The bring-up then runs inside this call and ends
    // with the caller's context.
    if (option_.HandshakeTimeout == 0) {
        Result<Tunnel> t = co_await startLocked(rctx);
        cancel();
        co_return t;
    }
    // The bring-up belongs to the outbound, not to this caller: it runs under the outbound's life and
    // the time-out, holds the lock until it ends, and installs its tunnel for whoever dials next.
    struct Outcome {
        runtime::Event done;
        Result<Tunnel> result = Error();
    };
    // Shared between the caller and the task, because the caller may give up and return before the
    // task writes its result.
    auto outcome = std::make_shared<Outcome>();
    auto [bctx, bcancel] = runtime::WithTimeout(runCtx_, std::chrono::seconds(option_.HandshakeTimeout));
    // The lambda takes everything as parameters and captures nothing: parameters are copied into
    // the coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. The lock guard moves along, so the lock outlives a caller that leaves early.
    runtime::Spawn([](std::shared_ptr<OpenVPN> self, runtime::AsyncLockGuard held, ContextPtr ctx,
                      runtime::CancelFunc cancel, std::shared_ptr<Outcome> out) -> Task<void> {
        runtime::AsyncLockGuard lock = std::move(held);
        // The result is stored before the event fires, since the waiter reads it as soon as it
        // wakes.
        out->result = co_await self->startLocked(ctx);
        cancel();
        out->done.Fire();
    }(std::static_pointer_cast<OpenVPN>(shared_from_this()), std::move(guard), bctx, bcancel, outcome));
    // Waits under the caller's own context. If that ends first, the caller gets its error while
    // the task carries on; if Close ends the bring-up, the task fires the event and the caller
    // gets the result of the bring-up.
    Error waited = co_await outcome->done.Wait(ctx);
    cancel();
    if (waited) co_return waited;
    co_return outcome->result;
}

// The caller must hold runLock_. The members are set only after each step has succeeded, so a
// failure leaves running_ false and the next dial tries again from the start.
Task<Result<OpenVPN::Tunnel>> OpenVPN::startLocked(ContextPtr ctx) {
    const std::string addr = openvpn::RemoteAddress(config_);
    Result<net::ConnPtr> conn = co_await BaseDialer()->DialContext(ctx, config_.Proto, addr);
    if (!conn) co_return gofmt::Errorf("connect OpenVPN server: %w", conn.Err());
    openvpn::PacketIOPtr io =
        config_.Proto == "tcp" ? openvpn::NewTCPPacketIO(*conn) : openvpn::NewDatagramPacketIO(*conn);
    Result<openvpn::ClientPtr> client = openvpn::NewClient(&config_, io);
    if (!client) {
        // No client came into being here, so the packet link is closed directly. The failures
        // further down close the client instead.
        io->Close();
        co_return client.Err();
    }
    Result<openvpn::PushReply> push = co_await (*client)->Handshake(ctx);
    if (!push) {
        (*client)->Close();
        co_return gofmt::Errorf("make OpenVPN handshake: %w", push.Err());
    }
    log::Debugln(
        "[OpenVPN](%s) handshake complete: prefixes=%v routes=%v peer-id=%d dns=%v redirect=%t block-ipv6=%t",
        Name(), push->Prefixes, push->Routes, push->PeerID, push->DNS, push->Redirect, push->BlockIPv6);
    const IPStackOption& so = *option_.IPStack;
    Result<TunnelPtr> stack = newIPStack(so.Mode, so.CongestionController, push->Prefixes,
                                         option_.MTU > 0 ? option_.MTU : kDefaultMtu);
    if (!stack) {
        (*client)->Close();
        co_return gofmt::Errorf("create OpenVPN stack device: %w", stack.Err());
    }
    // From here the tunnel counts as running, and other dials get it once the lock is released.
    client_ = *client;
    tunDevice_ = *stack;
    running_ = true;
    // The resolver is built once and kept when a loop tears the tunnel down, since it refers to
    // the outbound and not to one particular client. closeLocked is what drops it.
    if (option_.RemoteDnsResolve && !dns_.empty() && !resolver_) {
        // Works on a copy so that dns_ stays free of references to this outbound; only the
        // resolver's servers hold one, and resetting the resolver lets it go.
        std::vector<dns::NameServer> servers = dns_;
        // Their questions travel through this outbound's own tunnel.
        for (dns::NameServer& ns : servers)
            ns.ProxyAdapter = std::static_pointer_cast<constant::ProxyAdapter>(shared_from_this());
        dns::Config cfg;
        cfg.NameServer = std::move(servers);
        resolver_ = std::get<0>(dns::NewResolver(cfg));
    }
    // Worked out again at each bring-up, because the server may push other prefixes the next time.
    six_ = openVPNPrefixesHas6(push->Prefixes);
    Tunnel t{client_, tunDevice_, resolver_, six_};
    // The lock is still held, so if a loop fails at once, its clean-up waits until this bring-up
    // has finished and cannot clear half-set members.
    startPacketLoops(t);
    co_return t;
}

void OpenVPN::startPacketLoops(const Tunnel& t) {
    // Derived from the outbound's context, so the tunnel outlives the dial that happened to start
    // it. Cancelling lctx ends the loops of this tunnel alone.
    auto [lctx, lcancel] = runtime::WithCancel(runCtx_);
    struct Shared {
        std::once_flag once;
    };
    auto shared = std::make_shared<Shared>();
    // The loops hold the client and the stack but only a weak reference to the outbound. A strong
    // one would keep the outbound alive for as long as its tunnel runs.
    std::weak_ptr<OpenVPN> weak = std::static_pointer_cast<OpenVPN>(shared_from_this());
    const std::string name = Name();
    // Any loop that ends tears the tunnel down; the next dial brings up a new one.
    auto stop = [shared, weak, client = t.client, stack = t.stack, cancel = lcancel]() {
        // Every loop calls stop when it ends, and the first one does the work. Cancelling and
        // closing make the remaining loops fail their pending calls and end as well; their own
        // calls then do nothing.
        std::call_once(shared->once, [&] {
            cancel();
            client->Close();
            stack->Close();
            auto self = weak.lock();
            if (!self) return;
            // The members may only change under runLock_, which has to be awaited, so a separate
            // task does it. That task holds the outbound strongly until it has finished.
            runtime::Spawn([](std::shared_ptr<OpenVPN> self, openvpn::ClientPtr client) -> Task<void> {
                co_await self->runLock_.Lock();
                runtime::AsyncLockGuard guard(self->runLock_);
                // Clears the members only while they still belong to this tunnel. If Close has
                // emptied them in the meantime, there is nothing left to do.
                if (self->client_ == client) {
                    self->client_.reset();
                    self->tunDevice_.reset();
                    self->running_ = false;
                }
            }(self, client));
        });
    };
    runtime::Spawn([](openvpn::ClientPtr c, TunnelPtr s, ContextPtr ctx, std::string name,
                      std::function<void()> stop) -> Task<void> {
        // An IP packet's length field has 16 bits, so 65535 bytes is the most one packet can have
        // and the buffer holds any of them. It is reused for each packet; sizes[0] gives the
        // length of the current one.
        std::vector<uint8_t> buf(65536);
        std::span<uint8_t> bufs[1] = {buf};
        size_t sizes[1] = {0};
        for (;;) {
            Result<size_t> n = co_await s->Read(bufs, sizes, 0);
            if (!n) {
                if (!ctx->Done() && !IsClosed(n.Err())) {
                    log::Errorln("[OpenVPN](%s) error reading from stack device: %v", name, n.Err());
                }
                break;
            }
            Error err = co_await c->WriteIPPacket(ctx, std::span<const uint8_t>(buf.data(), sizes[0]));
            if (err) {
                if (!IsCanceled(err) && !IsClosed(err)) {
                    log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %v", name, err);
                }
                break;
            }
        }
        stop();
    }(t.client, t.stack, lctx, name, stop));
    runtime::Spawn([](openvpn::ClientPtr c, TunnelPtr s, ContextPtr ctx, std::string name,
                      std::function<void()> stop) -> Task<void> {
        for (;;) {
            Result<openvpn::Packet> p = co_await c->ReadIPPacket(ctx);
            if (!p) {
                const Error& err = p.Err();
                // A closed link is worth a warning only while the context is live, because then
                // the other side ended it. After a local shutdown the same error is expected and
                // stays silent.
                if (!ctx->Done() && IsClosed(err)) {
                    log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %v", name, err);
                } else if (!IsCanceled(err) && !IsClosed(err)) {
                    log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %v", name, err);
                }
                break;
            }
            std::span<uint8_t> bufs[1] = {p->span()};
            // A packet that the stack refuses is dropped and the loop goes on. This loop ends
            // through the read above, which fails once the client is closed.
            Result<size_t> w = s->Write(bufs, 0);
            if (!w && !IsClosed(w.Err()))
                log::Errorln("[OpenVPN](%s) error writing to stack device: %v", name, w.Err());
        }
        stop();
    }(t.client, t.stack, lctx, name, stop));
    if (option_.Ping > 0) {
        const auto every = std::chrono::seconds(option_.Ping);
        runtime::Spawn([](openvpn::ClientPtr c, ContextPtr ctx, std::string name, std::chrono::seconds every,
                          std::function<void()> stop) -> Task<void> {
            for (;;) {
                Error slept = co_await runtime::Sleep(ctx, every);
                if (slept) break;
                const std::chrono::nanoseconds idle = c->SinceSend();
                // Other traffic also counts as a sign of life, so a ping goes out only after a
                // full interval without sending. With an interval of 10 s and a packet sent 3 s
                // into the sleep, the wake-up at 10 s sees 7 s idle and skips; the one at 20 s
                // sees 17 s and pings.
                if (idle < every) continue;
                Error err = co_await c->WritePing(ctx);
                if (err) {
                    if (!IsCanceled(err) && !IsClosed(err))
                        log::Warnln("[OpenVPN](%s) error writing ping packet: %v", name, err);
                    break;
                }
                log::Debugln("[OpenVPN](%s) sent ping packet after %s idle", name, Seconds(idle));
            }
            stop();
        }(t.client, lctx, name, every, stop));
    }
    if (option_.PingRestart > 0) {
        const auto limit = std::chrono::seconds(option_.PingRestart);
        runtime::Spawn([](openvpn::ClientPtr c, ContextPtr ctx, std::string name, std::chrono::seconds limit,
                          std::function<void()> stop) -> Task<void> {
            for (;;) {
                Error slept = co_await runtime::Sleep(ctx, limit);
                if (slept) break;
                const std::chrono::nanoseconds silent = c->SinceReceive();
                // Silence is checked once per interval, so the restart comes between one and two
                // intervals after the last packet. With a limit of 60 s and a packet at 20 s, the
                // check at 60 s sees 40 s and goes on; the check at 120 s sees 100 s and gives up.
                if (silent < limit) continue;
                log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %s", name,
                            Seconds(silent));
                break;
            }
            stop();
        }(t.client, lctx, name, limit, stop));
    }
}

// Empties the members before closing anything, so a second call finds null pointers, closes
// nothing and returns no error.
Error OpenVPN::closeLocked() {
    openvpn::ClientPtr client = std::move(client_);
    TunnelPtr stack = std::move(tunDevice_);
    running_ = false;
    // Its name servers hold this outbound: let go of them.
    resolver_.reset();
    if (client) client->Close();
    return stack ? stack->Close() : Error();
}

Error OpenVPN::Close() {
    // Comes before the lock is tried: a bring-up in progress holds the lock, and this is what
    // makes it end and let go.
    runCancel_();
    if (runLock_.TryLock()) {
        runtime::AsyncLockGuard guard(runLock_);
        return closeLocked();
    }
    // A bring-up is in progress; the cancellation ends it, and the tunnel closes once it let go.
    auto closed = std::make_shared<std::promise<Error>>();
    std::future<Error> result = closed->get_future();
    runtime::Spawn(
        [](std::shared_ptr<OpenVPN> self, std::shared_ptr<std::promise<Error>> closed) -> Task<void> {
            co_await self->runLock_.Lock();
            runtime::AsyncLockGuard guard(self->runLock_);
            closed->set_value(self->closeLocked());
        }(std::static_pointer_cast<OpenVPN>(shared_from_this()), closed));
    // A loop's thread cannot wait here: the bring-up may need it to end.
    if (runtime::CurrentLoop()) return Error();
    // Blocks a thread outside the loops until the task has closed the tunnel. On a loop the
    // function has already returned without an error, and the closing finishes in the background.
    return result.get();
}

Task<Result<constant::ConnPtr>> OpenVPN::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<Tunnel> t = co_await run(ctx);
    if (!t) co_return t.Err();
    Result<net::ConnPtr> conn = Error();
    // With a tunnel resolver the dial takes this path even when an address is already known.
    // Without one, only a destination that has no address needs it.
    if (!metadata->DstIP.IsValid() || t->resolver) {
        std::vector<dialer::Option> opts = DialOptions();
        opts.push_back(dialer::WithResolver(t->resolver ? t->resolver : resolver::DefaultResolver()));
        // A tunnel without IPv6 addresses asks for IPv4 answers only.
        if (t->resolver && !t->six) opts.push_back(dialer::WithOnlySingleStack(true));
        // The dialer picks the address, but the connection itself is opened in the tunnel's stack.
        // The lambda keeps its own reference to the stack while the dial runs.
        TunnelPtr stack = t->stack;
        opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(
            [stack](ContextPtr c, std::string network, std::string address) {
                return ipStackDial(stack, std::move(c), std::move(network), std::move(address));
            })));
        conn = co_await dialer::NewDialer(std::move(opts)).DialContext(ctx, "tcp", metadata->RemoteAddress());
    } else {
        conn = co_await t->stack->DialTCP(ctx, netip::AddrPort(),
                                          netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
    }
    if (!conn) co_return conn.Err();
    if (!*conn) co_return errors::New("conn is nil");
    co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::PacketConnPtr>> OpenVPN::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<Tunnel> t = co_await run(ctx);
    if (!t) co_return t.Err();
    // Fills in metadata->DstIP before the socket is opened, so the caller can read the resolved
    // address from the metadata afterwards.
    if (Error err = co_await resolveUDP(ctx, metadata, t->resolver)) co_return err;
    Result<net::PacketConnPtr> pc = co_await t->stack->ListenUDP(ctx, netip::AddrPort());
    if (!pc) co_return pc.Err();
    if (!*pc) co_return errors::New("packetConn is nil");
    co_return NewPacketConn(std::move(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Error> OpenVPN::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    // The tunnel must be up first, because the resolver is created together with it.
    Result<Tunnel> t = co_await run(ctx);
    if (!t) co_return t.Err();
    co_return co_await resolveUDP(ctx, metadata, t->resolver);
}

Task<Error> OpenVPN::resolveUDP(ContextPtr ctx, MetadataPtr metadata, resolver::ResolverPtr r) {
    // Resolves when there is a host name and either no address yet or a tunnel resolver, whose
    // answer replaces an address found earlier. Without a host name the metadata stays as it is
    // and no error is given.
    if ((!metadata->DstIP.IsValid() || r) && !metadata->Host.empty()) {
        resolver::ResolverPtr use = r ? r : resolver::DefaultResolver();
        Result<netip::Addr> ip =
            co_await resolveIPWithResolver(std::move(ctx), metadata->Host, Settings().Prefer, use);
        if (!ip) co_return gofmt::Errorf("can't resolve ip: %w", ip.Err());
        netip::Addr addr = *ip;
        metadata->Update([&](constant::MetadataFields& f) { f.DstIP = addr; });
    }
    co_return Error();
}

}  // namespace core::adapter::outbound
