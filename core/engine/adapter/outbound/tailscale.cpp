/*
 * Builds an outbound around a Tailscale node and starts that node lazily. Dials, UDP requests and
 * DNS questions first pass ensureStarted(), which runs start() once and then waits until
 * watchBackendState() or a failure reports through setBackendInitialized(). After that, traffic
 * uses the node's stack, and host names are resolved through exchange(), the same path that serves
 * the registered name server. Start and init results are kept under mu_, so later callers get the
 * stored outcome. Close() cancels ctx_, which ends both the watcher and the waiting dials.
 */
#include "core/engine/adapter/outbound/tailscale.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/constant/path.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/tailscale/node.h"
#include "core/engine/transport/trusttunnel/trusttunnel.h"
#include "platform/netstack/netstack.h"

namespace core::adapter::outbound {

namespace {

using platform::netstack::TunnelPtr;

// Bounds each preference edit on its own: the one inside start() and the one the watcher makes
// later. Both timeouts derive from ctx_, so Close can end them sooner.
constexpr auto kPrefsTimeout = std::chrono::seconds(30);
constexpr std::string_view kExitNodeFailed = "[Tailscale](%s) set exit node failed: %v";

// Once per process: the client version every node reports, and no log upload.
const bool kHooksInstalled = [] {
    // The version is computed when the hook runs, not when it is registered.
    tailscale::RegisterHostinfoHook(
        [](tailscale::Hostinfo& h) { h.IPNVersion = tailscaleClientVersion(tailscale::Version()); });
    tailscale::SetNoLogsNoSupport("true");
    return true;
}();

// Joins addresses with spaces inside brackets for the log, giving "[]" for an empty list.
std::string AddrList(const std::vector<netip::Addr>& addrs) {
    std::string s = "[";
    for (size_t i = 0; i < addrs.size(); ++i) s += (i ? " " : "") + addrs[i].String();
    return s + "]";
}

std::string ErrText(const Error& err) { return err ? err.Message() : "<nil>"; }

// The DNS client through which questions reach the node.
class tailscaleDNSTransport final : public dns::dnsClient {
  public:
    // The reference is weak because the outbound owns a resolver built from this transport; a
    // shared one would form a cycle and keep the outbound alive.
    tailscaleDNSTransport(std::weak_ptr<Tailscale> out, std::string name) : out_(std::move(out)), name_(std::move(name)) {}
    std::string Address() const override { return "tailscale://" + name_; }
    Task<Result<dnsmsg::Msg>> ExchangeContext(ContextPtr ctx, const dnsmsg::Msg& m) override {
        // The locked pointer lives in the coroutine frame, so the outbound cannot be destroyed
        // while the exchange is suspended.
        std::shared_ptr<Tailscale> out = out_.lock();
        if (!out) co_return errors::New("tailscale outbound closed");
        co_return co_await out->exchange(std::move(ctx), m);
    }
    void ResetConnection() override {}

  private:
    std::weak_ptr<Tailscale> out_;
    std::string name_;
};

}  // namespace

std::string tailscaleClientVersion(std::string_view libraryVersion) {
    (void)kHooksInstalled;
    // Trimming matters because the library's text may carry a line end: " 1.2.3\n" must still
    // begin the result as "1.2.3-".
    return gofmt::Sprintf("%s-%s-%s", std::string(utils::TrimSpace(libraryVersion)), std::string(trusttunnel::kCoreName),
                          std::string(trusttunnel::kCoreVersion));
}

bool tailscaleExitNodeNeedsStatus(const std::string& exitNode) {
    if (exitNode.empty()) return false;
    // The prefix is 5 characters, so "auto:any" counts as automatic and is set during start, while
    // a bare "auto:" falls through and is treated like a named node.
    if (exitNode.rfind("auto:", 0) == 0 && exitNode.size() > 5) return false;
    return true;
}

Tailscale::Tailscale(Base base, TailscaleOption option) : Base(std::move(base)), option_(std::move(option)) {}

Tailscale::~Tailscale() {
    // cancel_ is still empty if the object was constructed without NewTailscale filling it in.
    if (cancel_) cancel_();
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option) {
    if (option.StateDir.empty()) option.StateDir = "tailscale";
    constant::path& paths = constant::Path();
    const std::string stateDir = paths.Resolve(option.StateDir);
    // The path is checked before anything is built, so a refused directory leaves no node and no
    // registered DNS client behind.
    if (!paths.IsSafePath(stateDir)) return paths.ErrNotSafePath(stateDir);

    BaseSettings settings = basicSettings(option.Name, AdapterType::Tailscale, option);
    settings.Addr = option.ControlURL.empty() ? "tailscale" : option.ControlURL;
    settings.UDP = option.UDP;
    auto out = std::make_shared<Tailscale>(NewBase(std::move(settings)), option);
    // The root of the watcher's context and of both preference timeouts. It must be set before the
    // outbound is handed out, since start() and every wait dereference it.
    std::tie(out->ctx_, out->cancel_) = runtime::WithCancel(runtime::Context::Background());
    out->SetDialer(option.NewDialer(out->DialOptions()));

    const std::string name = option.Name;
    // Taken after SetDialer, so it is the configured dialer. The hooks below capture this and the
    // name by value rather than the outbound, which owns the node that holds them.
    constant::DialerPtr d = out->BaseDialer();
    tailscale::NodeOptions no;
    no.Dir = stateDir;
    no.Hostname = option.Hostname;
    no.AuthKey = option.AuthKey;
    no.ControlURL = option.ControlURL;
    no.Ephemeral = option.Ephemeral;
    // The node's own connections, such as those to the control server, leave through the
    // outbound's base dialer and so follow its dialer settings.
    no.SystemDial = [name, d](ContextPtr ctx, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
        log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", name, network, address);
        Result<net::ConnPtr> c = co_await d->DialContext(ctx, network, address);
        log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %v", name, network, address,
                     ErrText(c ? Error() : c.Err()));
        co_return c;
    };
    no.SystemListenPacket = [name, d](ContextPtr ctx, std::string network,
                                      std::string address) -> Task<Result<net::PacketConnPtr>> {
        log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", name, network, address);
        Result<net::PacketConnPtr> pc = co_await d->ListenPacket(ctx, network, address, netip::AddrPort());
        log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %v", name, network, address,
                     ErrText(pc ? Error() : pc.Err()));
        co_return pc;
    };
    no.RootCAs = ca::GetCertPool();
    no.LookupHook = [name](ContextPtr ctx, std::string host) -> Task<Result<std::vector<netip::Addr>>> {
        log::Debugln("[Tailscale](%s) LookupHook: start lookup %s", name, host);
        // Uses the resolver for proxy server hosts. The outbound's own resolver ends in
        // exchange(), which would wait for the very login that needs this name.
        Result<resolver::Addrs> ips =
            co_await resolver::LookupIPWithResolver(ctx, host, resolver::ProxyServerHostResolver());
        log::Debugln("[Tailscale](%s) LookupHook: finish lookup %s, ips: %v, err: %v", name, host,
                     AddrList(ips ? *ips : resolver::Addrs{}), ErrText(ips ? Error() : ips.Err()));
        if (!ips) co_return ips.Err();
        co_return std::vector<netip::Addr>(ips->begin(), ips->end());
    };
    no.UserLogf = [name](const std::string& m) { log::Infoln("[Tailscale](%s) %s", name, m); };
    no.Logf = [name](const std::string& m) { log::Debugln("[Tailscale](%s) %s", name, m); };
    // This creates the node without starting it; start() does that on first use.
    out->server_ = tailscale::Node::New(std::move(no));

    // One transport serves both this outbound's host names and the name server registered under
    // its name. The returned function is kept so that Close can undo the registration.
    auto transport = std::make_shared<tailscaleDNSTransport>(out, name);
    out->dnsResolver_ = dns::NewResolverFromClient(transport);
    out->unregisterDNSResolver_ = dns::RegisterTailscaleDnsClient(name, transport);
    return out;
}

// ---- start ----------------------------------------------------------------------------------------

void Tailscale::setBackendInitialized(Error err) {
    {
        std::lock_guard lock(mu_);
        // The first result wins. When the watcher's stream ends after a successful init, its error
        // is dropped here and dials keep working from the stored success.
        if (backendInitDone_) return;
        backendInitDone_ = true;
        backendInitErr_ = std::move(err);
    }
    // Fired after the result is stored and the lock released, because woken waiters take mu_ to
    // read it.
    backendInitCh_.Fire();
}

Task<Error> Tailscale::waitBackendInitialized(ContextPtr ctx) {
    // Either context ends the wait.
    auto [both, cancel] = runtime::WithCancel(ctx);
    // Links the outbound's context to this wait, so Close also wakes a dial whose own context has
    // no limit.
    auto reg = ctx_->OnCancel([cancel = cancel] { cancel(); });
    Error waited = co_await backendInitCh_.Wait(both);
    cancel();
    if (waited) {
        // The outbound's ending is reported ahead of the caller's, so a dial cut off by Close
        // returns the outbound's cancellation.
        if (ctx_->Err()) co_return ctx_->Err();
        co_return ctx->Err() ? ctx->Err() : waited;
    }
    std::lock_guard lock(mu_);
    co_return backendInitErr_;
}

// Starts the node and applies the start-time preferences once. A failure is stored as well, so
// later calls return it without trying again.
Task<Error> Tailscale::start() {
    {
        std::lock_guard lock(mu_);
        if (startDone_) co_return startErr_;
    }
    // An async mutex, because it is held across co_await. mu_ is a plain mutex and is released
    // before each suspension.
    co_await startMu_.Lock();
    runtime::AsyncLockGuard guard(startMu_);
    {
        std::lock_guard lock(mu_);
        // Checked again because callers that queued on the mutex find the work already done by the
        // first one.
        if (startDone_) co_return startErr_;
    }
    Result<std::shared_ptr<tailscale::LocalClient>> lc = server_->Start();
    if (!lc) {
        {
            std::lock_guard lock(mu_);
            // Close may have recorded its own error in the meantime; that one is kept and
            // returned.
            if (!startDone_) {
                startDone_ = true;
                startErr_ = lc.Err();
            }
        }
        setBackendInitialized(lc.Err());
        std::lock_guard lock(mu_);
        co_return startErr_;
    }
    {
        std::lock_guard lock(mu_);
        // Set before the preference edit, which can take 30 seconds, so that a Close during it
        // shuts the node down instead of treating it as unstarted.
        serverStarted_ = true;
    }
    // Derived from the outbound's context and not from a dial's: the outcome is shared by all
    // callers, so one short dial deadline must not decide it.
    auto [pctx, pcancel] = runtime::WithTimeout(ctx_, kPrefsTimeout);
    Error err = co_await applyPrefs(pctx);
    pcancel();
    {
        std::lock_guard lock(mu_);
        startDone_ = true;
        startErr_ = err;
    }
    if (err) {
        // Waiters depend on this event, and no watcher is spawned on this path to fire it.
        setBackendInitialized(err);
        co_return err;
    }
    runtime::Spawn(std::static_pointer_cast<Tailscale>(shared_from_this())->watchBackendState());
    co_return Error();
}

Task<Error> Tailscale::ensureStarted(ContextPtr ctx) {
    // The caller's context limits the wait for the backend, not start(), which is shared work.
    if (Error err = co_await start()) co_return err;
    co_return co_await waitBackendInitialized(ctx);
}

Task<void> Tailscale::watchBackendState() {
    // Holds the outbound until its context ends.
    auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
    // After a successful start(), Start() is used here and in the methods below to get the node's
    // local client.
    Result<std::shared_ptr<tailscale::LocalClient>> lc = server_->Start();
    if (!lc) {
        setBackendInitialized(lc.Err());
        co_return;
    }
    Result<std::unique_ptr<tailscale::Watcher>> watch = (*lc)->WatchIPNBus(ctx_, true);
    if (!watch) {
        setBackendInitialized(watch.Err());
        co_return;
    }
    const bool needsStatus = tailscaleExitNodeNeedsStatus(option_.ExitNode);
    bool initialized = false;
    for (;;) {
        Result<tailscale::Notify> n = co_await (*watch)->Next();
        if (!n) {
            // Releases waiting dials with the error if the stream ends before any state arrived;
            // after a success this changes nothing.
            setBackendInitialized(n.Err());
            break;
        }
        if (!n->BackendState) continue;
        const tailscale::State st = *n->BackendState;
        // Any state other than NoState releases the dials, including one that comes before
        // Running.
        if (!initialized && st != tailscale::State::NoState) {
            initialized = true;
            setBackendInitialized(Error());
            if (!needsStatus) break;
        }
        // Tested in the same pass as the block above, because the first state reported may already
        // be Running and no later one need follow.
        if (initialized && st == tailscale::State::Running) {
            if (Error err = co_await applyExitNodePrefs(ctx_)) {
                // Dials have already been released by now, so a failure is logged and traffic goes
                // on without the exit node.
                log::Warnln(kExitNodeFailed, Name(), err.Message());
            }
            break;
        }
    }
    (*watch)->Close();
}

// Sends just the preferences the options name; each value needs its Set flag to count. An unset
// accept-routes therefore leaves the node's own value alone, unlike an explicit false.
Task<Error> Tailscale::applyPrefs(ContextPtr ctx) {
    tailscale::MaskedPrefs mp;
    if (option_.AcceptRoutes) {
        mp.Values.RouteAll = *option_.AcceptRoutes;
        mp.RouteAllSet = true;
    }
    if (option_.ExitNode.rfind("auto:", 0) == 0 && option_.ExitNode.size() > 5) {
        mp.Values.AutoExitNode = option_.ExitNode.substr(5);
        mp.AutoExitNodeSet = true;
    }
    // LAN access travels with the exit node: here for none or an automatic one, in
    // applyExitNodePrefs for a named one.
    if (option_.ExitNodeAllowLanAccess && !tailscaleExitNodeNeedsStatus(option_.ExitNode)) {
        mp.Values.ExitNodeAllowLANAccess = *option_.ExitNodeAllowLanAccess;
        mp.ExitNodeAllowLANAccessSet = true;
    }
    if (mp.Empty()) co_return Error();
    Result<std::shared_ptr<tailscale::LocalClient>> lc = server_->Start();
    if (!lc) co_return lc.Err();
    Result<tailscale::Prefs> r = co_await (*lc)->EditPrefs(ctx, mp);
    co_return r ? Error() : r.Err();
}

Task<Error> Tailscale::applyExitNodePrefs(ContextPtr parent) {
    auto [ctx, cancel] = runtime::WithTimeout(parent, kPrefsTimeout);
    Result<std::shared_ptr<tailscale::LocalClient>> lc = server_->Start();
    if (!lc) {
        cancel();
        co_return lc.Err();
    }
    Result<tailscale::Status> st = co_await (*lc)->StatusFull(ctx);
    if (!st) {
        cancel();
        co_return st.Err();
    }
    tailscale::MaskedPrefs mp;
    // Marks the field as part of the edit; the value is filled in by SetExitNodeIP below.
    mp.ExitNodeIPSet = true;
    if (option_.ExitNodeAllowLanAccess) {
        mp.Values.ExitNodeAllowLANAccess = *option_.ExitNodeAllowLanAccess;
        mp.ExitNodeAllowLANAccessSet = true;
    }
    // Matches the option against the peers in the status, which is why a name has to wait for a
    // running node. On failure no edit is sent at all.
    if (Error err = mp.SetExitNodeIP(option_.ExitNode, *st)) {
        cancel();
        co_return err;
    }
    Result<tailscale::Prefs> r = co_await (*lc)->EditPrefs(ctx, mp);
    cancel();
    co_return r ? Error() : r.Err();
}

// ---- traffic --------------------------------------------------------------------------------------

Task<Result<constant::ConnPtr>> Tailscale::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ensureStarted(ctx)) co_return err;
    Result<TunnelPtr> stack = server_->Netstack();
    if (!stack) co_return stack.Err();
    auto [v4, v6] = server_->TailscaleIPs();
    std::vector<dialer::Option> opts = DialOptions();
    // Names are resolved through the node first, so the dial function below receives an IP and
    // port.
    opts.push_back(dialer::WithResolver(dnsResolver_));
    opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(
        [stack = *stack, v4 = v4, v6 = v6](ContextPtr c, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
            Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
            if (!ap) co_return ap.Err();
            const netip::Addr dst = ap->Address().Unmap();
            const netip::Addr local = dst.Is4() ? v4 : v6;
            co_return co_await stack->DialTCP(c, netip::AddrPort(local, 0), netip::AddrPort(dst, ap->Port()));
        })));
    Result<net::ConnPtr> conn = co_await dialer::NewDialer(std::move(opts)).DialContext(ctx, "tcp", metadata->RemoteAddress());
    if (!conn) co_return conn.Err();
    if (!*conn) co_return errors::New("conn is nil");
    co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await ensureStarted(ctx)) co_return err;
    // Must follow the start, as the resolver asks the node, and precede the bind, as the resolved
    // IP selects the address family.
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    auto [v4, v6] = server_->TailscaleIPs();
    // A missing destination IP counts as IPv4, and so does a mapped one.
    const bool six = metadata->DstIP.IsValid() && !metadata->DstIP.Unmap().Is4();
    const std::string address = six ? "[" + v6.String() + "]:0" : v4.String() + ":0";
    Result<net::PacketConnPtr> pc = co_await server_->ListenPacket(ctx, "udp", address);
    if (!pc) co_return pc.Err();
    if (!*pc) co_return errors::New("packetConn is nil");
    co_return NewPacketConn(std::move(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Error> Tailscale::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    // A host name takes precedence over an IP already in the metadata. Without a name, the IP is
    // left as it is.
    if (metadata->Host.empty()) co_return Error();
    Result<netip::Addr> ip = co_await resolveIPWithResolver(ctx, metadata->Host, Settings().Prefer, dnsResolver_);
    if (!ip) co_return gofmt::Errorf("can't resolve ip: %w", ip.Err());
    metadata->DstIP = *ip;
    co_return Error();
}

Task<Result<dnsmsg::Msg>> Tailscale::exchange(ContextPtr ctx, const dnsmsg::Msg& m) {
    // Checked ahead of ensureStarted, so an empty message does not start the node. Just the first
    // question is forwarded.
    if (m.Question.empty()) co_return errors::New("should have one question at least");
    if (Error err = co_await ensureStarted(ctx)) co_return err;
    const dnsmsg::Question& q = m.Question.front();
    if (!dnsmsg::KnownRRType(q.Qtype)) co_return gofmt::Errorf("unsupported query type: %d", int(q.Qtype));
    Result<std::shared_ptr<tailscale::LocalClient>> lc = server_->Start();
    if (!lc) co_return lc.Err();
    Result<std::vector<uint8_t>> raw = co_await (*lc)->QueryDNS(ctx, q.Name, dnsmsg::TypeToString(q.Qtype));
    if (!raw) co_return raw.Err();
    dnsmsg::Msg answer;
    if (Error err = answer.Unpack(*raw)) co_return err;
    // The caller matches answers by its own message ID, so that replaces the one in the node's
    // reply.
    answer.Id = m.Id;
    co_return answer;
}

Error Tailscale::Close() {
    // Comes first, so waiting dials and the watcher are woken before the node goes away.
    if (cancel_) cancel_();
    // Swapped for null as it is called, so a second Close does not unregister twice.
    if (unregisterDNSResolver_) std::exchange(unregisterDNSResolver_, nullptr)();
    bool started = false;
    bool closedBeforeStart = false;
    {
        std::lock_guard lock(mu_);
        // An unused node is not started just to be closed. Storing the error as the start result
        // makes every later dial fail at once.
        if (!startDone_ && !serverStarted_) {
            startDone_ = true;
            startErr_ = errors::New("tailscale outbound closed");
            closedBeforeStart = true;
        }
        started = serverStarted_;
    }
    if (closedBeforeStart) setBackendInitialized(errors::New("tailscale outbound closed"));
    if (started) return server_->Close();
    return Error();
}

}  // namespace core::adapter::outbound
