// The client: underlays to the one server endpoint, shared by sessions as the multiplexing level
// allows, and the request each session starts with.

#include <chrono>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/transport/mieru/udp_underlay.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::mieru {

namespace {

// DialContext gives this one value both when the client is stopped and when no config is stored.
const Error ErrNotRunning = errors::Sentinel("client is not running");

// A session that takes its underlay down with it (multiplexing off).
class ownUnderlayConn final : public net::Conn {
  public:
    // Holds the underlay by strong reference. The client keeps a mere weak one in own_, so this
    // wrapper is what keeps the underlay alive once DialContext has returned.
    ownUnderlayConn(net::ConnPtr conn, std::shared_ptr<mux::detail::SessionBase> u)
        : conn_(std::move(conn)), u_(std::move(u)) {}
    // A connection dropped without Close still ends its underlay here. After an explicit Close
    // this is a second Close on u_.
    ~ownUnderlayConn() override { (void)u_->Close(); }
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    // The session goes first, while its underlay is still up. The underlay's error is the one
    // reported.
    Error Close() override {
        (void)conn_->Close();
        return u_->Close();
    }
    // A half-close concerns the session alone. The underlay has to stay up, as the rest of the
    // answer is still to be read through it.
    Error CloseWrite() override { return conn_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return conn_->TryRead(p); }
    net::ConnPtr Upstream() const override { return conn_; }
    runtime::Loop* Home() const override { return conn_->Home(); }

  private:
    net::ConnPtr conn_;
    std::shared_ptr<mux::detail::SessionBase> u_;
};

// Reads the server's answer to the request: version, status, a zero byte, the bound address.
Task<Error> readReply(net::Conn& c) {
    // The bound address is not used, but it has to come off the stream, since the session's own
    // data follows right behind it. An answer of 5, 0, 0 and then address type 1 with six zero
    // bytes gives Code 0, which is success.
    Result<detail::SocksHead> h = co_await detail::ReadSocksHead(c);
    if (!h) co_return h.Err();
    if (h->Code != 0) co_return gofmt::Errorf("mieru server refused the request: reply %d", int(h->Code));
    co_return Error();
}

// mu_ is held for short changes of state and released before each co_await. The coroutines keep
// themselves alive through shared_from_this, so an instance must be owned by a shared_ptr, as
// NewClient arranges.
class clientImpl final : public Client, public std::enable_shared_from_this<clientImpl> {
  public:
    // Every check runs before the config is moved in, so a refused config leaves the stored one in
    // place. A dial already under way goes on with the copy it took at its start.
    Error Store(ClientConfig config) override {
        const ClientProfile& p = config.Profile;
        if (p.Credential.Name.empty() || p.Credential.Password.empty()) {
            return errors::New("client config is invalid: no user name or password");
        }
        if (p.Servers.size() != 1)
            return errors::New("client config is invalid: exactly one server is needed");
        const ServerEndpoint& s = p.Servers[0];
        // Equal emptiness means both are missing or both are given; exactly one has to be set.
        if (s.IPAddress.empty() == s.DomainName.empty()) {
            return errors::New("client config is invalid: the server needs an IP address or a domain name");
        }
        if (s.PortBindings.size() != 1)
            return errors::New("client config is invalid: exactly one port binding is needed");
        const PortBinding& b = s.PortBindings[0];
        // A range takes precedence over Port, here and in dialUnderlay, so Port 0 beside the range
        // 2000-2010 is accepted.
        if (b.PortRange.empty() && (b.Port < 1 || b.Port > 65535)) {
            return gofmt::Errorf("client config is invalid: port %d", b.Port);
        }
        if (!b.PortRange.empty()) {
            // Parsed for the check alone. dialUnderlay parses the text again and dereferences the
            // result untested, which rests on this line.
            if (auto r = ParsePortRange(b.PortRange); !r)
                return gofmt::Errorf("client config is invalid: %w", r.Err());
        }
        if (p.Pattern) {
            if (Error e = ValidateTrafficPattern(*p.Pattern))
                return gofmt::Errorf("client config is invalid: %w", e);
        }
        std::lock_guard lock(mu_);
        config_ = std::move(config);
        return Error();
    }

    Result<ClientConfig> Load() const override {
        std::lock_guard lock(mu_);
        if (!config_) return errors::New("no client config is stored");
        return *config_;
    }

    // Opens no connection: the first DialContext dials the first underlay. Indexing the server and
    // its binding without a test relies on Store having insisted on exactly one of each.
    Error Start() override {
        std::lock_guard lock(mu_);
        if (!config_) return errors::New("no client config is stored");
        if (config_->Profile.Servers[0].PortBindings[0].Protocol == TransportProtocol::UDP) {
            if (!config_->PacketDialer) return errors::New("no packet dialer is set");
        } else if (!config_->Dialer) {
            return errors::New("no dialer is set");
        }
        running_ = true;
        return Error();
    }

    Error Stop() override {
        // The underlays are collected under the lock and closed after it is released, so mu_ is
        // not held during their Close.
        std::vector<std::shared_ptr<mux::detail::SessionBase>> us;
        {
            std::lock_guard lock(mu_);
            running_ = false;
            us = std::move(underlays_);
            underlays_.clear();
            for (auto& w : own_) {
                // Entries whose underlay is already gone lock to null and are passed over.
                if (auto u = w.lock()) us.push_back(std::move(u));
            }
            // Appended rather than assigned, so underlays from several Stops before one Wait are
            // all waited for.
            stopped_.insert(stopped_.end(), us.begin(), us.end());
            own_.clear();
        }
        for (auto& u : us) (void)u->Close();
        return Error();
    }

    Task<void> Wait() override {
        auto self = shared_from_this();
        std::vector<std::weak_ptr<mux::detail::SessionBase>> us;
        {
            std::lock_guard lock(mu_);
            // The list moves out under the lock and the waiting happens without it, so the client
            // stays usable meanwhile.
            us = std::move(stopped_);
            stopped_.clear();
        }
        co_await detail::WaitAll(std::move(us));
    }

    bool IsRunning() const override {
        std::lock_guard lock(mu_);
        return running_;
    }

    // Takes an underlay with room or dials one, opens a session on it, writes the request, and
    // then reads the server's answer, either here or, for NoWait, at the caller's first read.
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, NetAddrSpec target) override {
        auto self = shared_from_this();
        if (!ctx) ctx = runtime::Context::Background();
        std::optional<ClientConfig> cfg;
        std::shared_ptr<mux::detail::SessionBase> u;
        {
            std::lock_guard lock(mu_);
            if (!running_ || !config_) co_return ErrNotRunning;
            // A copy, because the config is used across suspension points where the lock is not
            // held; dialUnderlay refers to this copy.
            cfg = *config_;
            u = pickLocked();
        }
        const MultiplexingLevel level = cfg->Profile.Multiplexing.value_or(MultiplexingLevel::Default);
        // The dial runs unlocked. Two callers that find no room at the same moment each dial an
        // underlay of their own.
        if (!u) {
            Result<std::shared_ptr<mux::detail::SessionBase>> made = co_await dialUnderlay(ctx, *cfg);
            if (!made) co_return made.Err();
            u = *made;
            std::lock_guard lock(mu_);
            if (level != MultiplexingLevel::Off) {
                if (running_) underlays_.push_back(u);
            } else {
                // Weak entries outlive their sessions, so the dead ones are swept at each such
                // dial to keep the list from growing.
                std::erase_if(own_, [](const auto& w) { return w.expired(); });
                own_.push_back(u);
            }
        }
        Result<net::ConnPtr> s = co_await u->Open();
        if (!s) {
            // With multiplexing off nobody else uses this underlay. A shared one may carry other
            // sessions and is left open.
            if (level == MultiplexingLevel::Off) (void)u->Close();
            co_return s.Err();
        }
        net::ConnPtr conn = *s;
        // From here on, closing conn on an error path ends the private underlay as well.
        if (level == MultiplexingLevel::Off) conn = std::make_shared<ownUnderlayConn>(conn, u);
        Request req;
        req.Command = target.Net == "udp" ? kCmdUDPAssociate : kCmdConnect;
        req.Target = target;
        const std::vector<uint8_t> head = EncodeRequest(req);
        net::IoResult w = co_await conn->Write(head);
        if (w.err) {
            (void)conn->Close();
            co_return w.err;
        }
        // With NoWait a refusal by the server shows up as an error of the first read instead of an
        // error of the dial.
        if (cfg->Profile.Handshake.value_or(HandshakeMode::Default) == HandshakeMode::NoWait) {
            // The answer is read in front of the first read; the caller may write at once.
            co_return net::ConnPtr(
                net::NewEarlyConn(conn, [conn]() -> Task<Error> { co_return co_await readReply(*conn); }));
        }
        // A server that never answers ends with the dial's context.
        net::ContextDoneFunc done;
        // A context that cannot end needs no watcher. Where there is one, done is awaited before
        // conn is handed out, and it may put the context's error in place of the read's.
        if (ctx->CanEnd()) done = net::SetupContextForConn(ctx, conn);
        Error err = co_await readReply(*conn);
        if (done) co_await done(&err);
        if (err) {
            (void)conn->Close();
            co_return err;
        }
        co_return conn;
    }

  private:
    // The caller holds mu_. Closed underlays are dropped, then the first with room is taken, so
    // earlier ones fill up first. A limit of one means no sharing: null makes the caller dial.
    std::shared_ptr<mux::detail::SessionBase> pickLocked() {
        std::erase_if(underlays_, [](const auto& u) { return u->IsClosed(); });
        const size_t max =
            MaxSessionsPerUnderlay(config_->Profile.Multiplexing.value_or(MultiplexingLevel::Default));
        if (max <= 1) return nullptr;
        for (const auto& u : underlays_) {
            if (u->NumStreams() < max) return u;
        }
        return nullptr;
    }

    Task<Result<std::shared_ptr<mux::detail::SessionBase>>> dialUnderlay(ContextPtr ctx,
                                                                         const ClientConfig& cfg) {
        const ServerEndpoint& ep = cfg.Profile.Servers[0];
        const PortBinding& b = ep.PortBindings[0];
        int port = b.Port;
        if (!b.PortRange.empty()) {
            const auto [lo, hi] = *ParsePortRange(b.PortRange);
            uint32_t r = 0;
            crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
            // Both ends are included. For 2000-2010 there are 11 ports, so r = 25 gives 25 % 11 =
            // 3 and port 2003; for 5-5 the remainder is 0 and the port 5.
            port = lo + int(r % uint32_t(hi - lo + 1));
        }
        std::string host = ep.IPAddress.empty() ? ep.DomainName : ep.IPAddress;
        // With the bypass set, or without a resolver, the name itself stays in host and goes to
        // the dialer.
        if (ep.IPAddress.empty() && !cfg.DialerDNSBypass && cfg.Resolver) {
            Result<std::vector<netip::Addr>> ips = co_await cfg.Resolver(ctx, host);
            if (!ips) co_return ips.Err();
            if (ips->empty()) co_return gofmt::Errorf("no address for %s", host);
            host = (*ips)[0].String();
        }
        const User& user = cfg.Profile.Credential;
        // Derived once for each underlay from the clock at the dial. Sessions opened later on the
        // same underlay cost no new derivation.
        const Key key = DeriveKey(HashPassword(user.Password, user.Name), TimeSalt(detail::UnixNow()));
        const TrafficPattern pattern = cfg.Profile.Pattern.value_or(TrafficPattern{});
        if (b.Protocol == TransportProtocol::UDP) {
            // A datagram socket wants the address itself.
            if (ep.IPAddress.empty() && cfg.DialerDNSBypass && cfg.Resolver) {
                Result<std::vector<netip::Addr>> ips = co_await cfg.Resolver(ctx, host);
                if (!ips) co_return ips.Err();
                if (ips->empty()) co_return gofmt::Errorf("no address for %s", host);
                host = (*ips)[0].String();
            }
            const std::string raddr = netip::JoinHostPort(host, std::to_string(port));
            Result<netip::AddrPort> ap = netip::ParseAddrPort(raddr);
            if (!ap) co_return gofmt::Errorf("invalid address %s: %w", raddr, ap.Err());
            Result<net::PacketConnPtr> pc = co_await cfg.PacketDialer(ctx, "udp", "", raddr);
            if (!pc) co_return pc.Err();
            // Binding the socket to its one peer gives the underlay a plain Conn to read and
            // write.
            net::ConnPtr conn = net::NewBindPacketConn(*pc, net::UDPAddr(*ap));
            co_return std::shared_ptr<mux::detail::SessionBase>(
                detail::UDPUnderlay::New(conn, true, key, user.Name, pattern));
        }
        const std::string addr = netip::JoinHostPort(host, std::to_string(port));
        Result<net::ConnPtr> c = co_await cfg.Dialer->DialContext(ctx, "tcp", addr);
        if (!c) co_return c.Err();
        auto u = std::make_shared<detail::Underlay>(*c, true, key, pattern, std::nullopt, std::nullopt);
        // The hint is part of the nonce, which goes out once in front of the first segment, so the
        // name is given before Start.
        u->HintUser(user.Name);
        u->Start();
        co_return std::shared_ptr<mux::detail::SessionBase>(u);
    }

    mutable std::mutex mu_;  // guards config_, running_, underlays_, own_, stopped_
    // Empty until the first successful Store, and never emptied again, not even by Stop.
    std::optional<ClientConfig> config_;
    bool running_ = false;
    std::vector<std::shared_ptr<mux::detail::SessionBase>> underlays_;  // shared by sessions
    std::vector<std::weak_ptr<mux::detail::SessionBase>> own_;          // one session's each
    std::vector<std::weak_ptr<mux::detail::SessionBase>> stopped_;      // closed by Stop, for Wait
};

}  // namespace

std::shared_ptr<Client> NewClient() { return std::make_shared<clientImpl>(); }

}  // namespace core::mieru
