// The server: one listener per port of every binding, the user found by the key that opens the
// first segment, then one accepted request per session.

#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mieru/udp_underlay.h"

namespace core::mieru {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const Error ErrServerStopped = errors::Sentinel("mieru server is stopped");

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kReadyQueue = 64;
constexpr size_t kMaxReplayEntries = 1 << 16;
constexpr size_t kMaxPeers = 4096;

struct UserKeys {
    std::string Name;
    Key Hashed{};
};

// What one run of the server knows of its users, shared with the tasks of that run, so that a
// later Start never changes it under them.
struct Settings {
    std::vector<UserKeys> users;
    TrafficPattern pattern;
    bool mandatoryHint = false;
    std::mutex mu;  // guards slot and keys
    int64_t slot = INT64_MIN;
    std::vector<std::array<Key, 3>> keys;
};
using SettingsPtr = std::shared_ptr<Settings>;

class serverImpl final : public Server, public std::enable_shared_from_this<serverImpl> {
  public:
    Error Store(ServerConfig config) override {
        if (config.Users.empty()) return errors::New("server config is invalid: no user");
        if (config.PortBindings.empty()) return errors::New("server config is invalid: no port binding");
        for (const User& u : config.Users) {
            if (u.Name.empty()) return errors::New("server config is invalid: empty user name");
            if (u.Password.empty()) return errors::New("server config is invalid: empty password");
        }
        for (const PortBinding& b : config.PortBindings) {
            if (b.PortRange.empty() && (b.Port < 1 || b.Port > 65535)) {
                return gofmt::Errorf("server config is invalid: port %d", b.Port);
            }
            if (!b.PortRange.empty()) {
                if (auto r = ParsePortRange(b.PortRange); !r)
                    return gofmt::Errorf("server config is invalid: %w", r.Err());
            }
        }
        if (Error e = ValidateTrafficPattern(config.Pattern))
            return gofmt::Errorf("server config is invalid: %w", e);
        std::lock_guard lock(mu_);
        config_ = std::move(config);
        return Error();
    }

    Error Start() override {
        std::lock_guard lock(mu_);
        if (running_) return Error();
        if (!config_) return errors::New("no server config is stored");
        std::vector<std::string> addrs, udpAddrs;
        for (const PortBinding& b : config_->PortBindings) {
            int lo = b.Port, hi = b.Port;
            if (!b.PortRange.empty()) std::tie(lo, hi) = *ParsePortRange(b.PortRange);
            for (int p = lo; p <= hi; p++) {
                (b.Protocol == TransportProtocol::UDP ? udpAddrs : addrs)
                    .push_back(netip::JoinHostPort(config_->ListenHost, std::to_string(p)));
            }
        }
        if (!addrs.empty() && !config_->StreamListenerFactory)
            return errors::New("no stream listener factory");
        if (!udpAddrs.empty() && !config_->PacketListenerFactory)
            return errors::New("no packet listener factory");
        std::vector<net::ListenerPtr> ls;
        std::vector<net::PacketConnPtr> pcs;
        auto undo = [&] {
            for (auto& x : ls) (void)x->Close();
            for (auto& x : pcs) (void)x->Close();
        };
        for (const std::string& a : addrs) {
            Result<net::ListenerPtr> l =
                config_->StreamListenerFactory->Listen(runtime::Context::Background(), "tcp", a);
            if (!l) {
                undo();
                return l.Err();
            }
            ls.push_back(*l);
        }
        for (const std::string& a : udpAddrs) {
            Result<net::PacketConnPtr> pc =
                config_->PacketListenerFactory->ListenPacket(runtime::Context::Background(), "udp", a);
            if (!pc) {
                undo();
                return pc.Err();
            }
            pcs.push_back(*pc);
        }
        auto set = std::make_shared<Settings>();
        for (const User& u : config_->Users) set->users.push_back({u.Name, HashPassword(u.Password, u.Name)});
        set->pattern = config_->Pattern;
        set->mandatoryHint = config_->UserHintIsMandatory;
        settings_ = set;
        ready_ = std::make_shared<runtime::Chan<AcceptedConn>>(runtime::GetExecutor(), kReadyQueue);
        listeners_ = ls;
        packetConns_ = pcs;
        running_ = true;
        auto self = shared_from_this();
        for (const net::ListenerPtr& l : ls) runtime::Spawn(acceptLoop(self, set, l, ready_));
        for (const net::PacketConnPtr& pc : pcs) {
            runtime::Spawn(runtime::LoopExecutor(runtime::NextLoop()), serveDatagrams(self, set, pc, ready_));
        }
        return Error();
    }

    Error Stop() override {
        std::vector<net::ListenerPtr> ls;
        std::vector<net::PacketConnPtr> pcs;
        std::vector<std::weak_ptr<mux::detail::SessionBase>> us;
        std::shared_ptr<runtime::Chan<AcceptedConn>> ready;
        {
            std::lock_guard lock(mu_);
            if (!running_) return Error();
            running_ = false;
            ls = std::move(listeners_);
            listeners_.clear();
            pcs = std::move(packetConns_);
            packetConns_.clear();
            us = std::move(underlays_);
            underlays_.clear();
            ready = std::move(ready_);
        }
        for (auto& l : ls) (void)l->Close();
        for (auto& pc : pcs) (void)pc->Close();
        for (auto& w : us) {
            if (auto u = w.lock()) (void)u->Close();
        }
        if (ready) ready->close();
        std::lock_guard lock(mu_);
        stopped_.insert(stopped_.end(), us.begin(), us.end());
        return Error();
    }

    Task<void> Wait() override {
        auto self = shared_from_this();
        std::vector<std::weak_ptr<mux::detail::SessionBase>> us;
        {
            std::lock_guard lock(mu_);
            us = std::move(stopped_);
            stopped_.clear();
        }
        co_await detail::WaitAll(std::move(us));
    }

    bool IsRunning() const override {
        std::lock_guard lock(mu_);
        return running_;
    }

    Task<Result<AcceptedConn>> Accept() override {
        std::shared_ptr<runtime::Chan<AcceptedConn>> ready;
        {
            std::lock_guard lock(mu_);
            ready = ready_;
        }
        if (!ready) co_return ErrServerStopped;
        auto [ec, a] = co_await ready->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ErrServerStopped;
        co_return std::move(a);
    }

    std::vector<net::AddrPtr> Addrs() const override {
        std::lock_guard lock(mu_);
        std::vector<net::AddrPtr> out;
        for (const auto& l : listeners_) out.push_back(l->Addr());
        for (const auto& pc : packetConns_) out.push_back(pc->LocalAddr());
        return out;
    }

  private:
    static Task<void> acceptLoop(std::shared_ptr<serverImpl> self, SettingsPtr set, net::ListenerPtr l,
                                 std::shared_ptr<runtime::Chan<AcceptedConn>> ready) {
        net::RetryBackoff backoff;
        for (;;) {
            Result<net::ConnPtr> c = co_await l->Accept();
            if (!c) {
                if (!self->IsRunning()) co_return;
                co_await backoff.Wait();
                continue;
            }
            backoff.Reset();
            runtime::Spawn(runtime::LoopExecutor(runtime::NextLoop()), serveUnderlay(self, set, *c, ready));
        }
    }

    // The candidate keys of every user for now, worked out once per slot.
    static std::vector<std::array<Key, 3>> keysNow(Settings& set) {
        const int64_t now = detail::UnixNow();
        const int64_t slot = (now + kKeySlotSeconds / 2) / kKeySlotSeconds;
        std::lock_guard lock(set.mu);
        if (slot != set.slot) {
            set.keys.clear();
            for (const UserKeys& u : set.users) set.keys.push_back(KeysAround(u.Hashed, now));
            set.slot = slot;
        }
        return set.keys;
    }

    // False for a nonce seen before: a replayed first segment.
    bool firstSeen(const Nonce& n) {
        std::string k(reinterpret_cast<const char*>(n.data()), n.size());
        std::lock_guard lock(keyMu_);
        if (!seen_.insert(k).second) return false;
        order_.push_back(std::move(k));
        if (order_.size() > kMaxReplayEntries) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }

    struct Found {
        size_t user = 0;
        Key key{};
        BlockCipher cipher;
        uint8_t plain[kMetadataSize];
    };

    static std::optional<Found> findUser(Settings& set, const Nonce& nonce, std::span<const uint8_t> sealed) {
        const std::vector<std::array<Key, 3>> keys = keysNow(set);
        const std::vector<UserKeys>& users = set.users;
        auto tryUser = [&](size_t i) -> std::optional<Found> {
            for (const Key& k : keys[i]) {
                Found f;
                f.cipher = BlockCipher(k, nonce);
                if (f.cipher.Open(sealed, f.plain)) {
                    f.user = i;
                    f.key = k;
                    return f;
                }
            }
            return std::nullopt;
        };
        std::vector<bool> hinted(users.size());
        for (size_t i = 0; i < users.size(); i++) {
            hinted[i] = MatchesUserHint(users[i].Name, nonce);
            if (hinted[i]) {
                if (auto f = tryUser(i)) return f;
            }
        }
        if (set.mandatoryHint) return std::nullopt;
        for (size_t i = 0; i < users.size(); i++) {
            if (!hinted[i]) {
                if (auto f = tryUser(i)) return f;
            }
        }
        return std::nullopt;
    }

    // The metadata of an underlay's first segment: an open request with a timestamp near ours, under
    // a nonce not seen before.
    std::optional<Metadata> firstMetadata(const Found& f, const Nonce& nonce) {
        Result<Metadata> m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(f.plain, kMetadataSize));
        const uint32_t now = NowMinutes();
        if (!m || m->Protocol != openSessionRequest ||
            (m->Timestamp > now ? m->Timestamp - now : now - m->Timestamp) > kMaxTimestampSkewMinutes ||
            !firstSeen(nonce)) {
            return std::nullopt;
        }
        return *m;
    }

    // Registers an underlay, then reads the request of every session it accepts.
    static Task<void> acceptSessions(std::shared_ptr<serverImpl> self,
                                     std::shared_ptr<mux::detail::SessionBase> u, std::string user,
                                     std::shared_ptr<runtime::Chan<AcceptedConn>> ready) {
        {
            std::lock_guard lock(self->mu_);
            if (!self->running_) {
                (void)u->Close();
                co_return;
            }
            std::erase_if(self->underlays_, [](const auto& w) { return w.expired(); });
            self->underlays_.push_back(u);
        }
        for (;;) {
            Result<net::ConnPtr> s = co_await u->Accept();
            if (!s) break;
            runtime::Spawn(u->Executor(), readRequest(*s, user, ready));
        }
        (void)u->Close();
    }

    static Task<void> serveDatagrams(std::shared_ptr<serverImpl> self, SettingsPtr set, net::PacketConnPtr pc,
                                     std::shared_ptr<runtime::Chan<AcceptedConn>> ready) {
        runtime::Loop& home = *runtime::CurrentLoop();
        std::unordered_map<std::string, std::shared_ptr<detail::DatagramPeer>> peers;
        std::vector<uint8_t> b(detail::kMaxDatagram);
        for (;;) {
            net::ReadFromResult r = co_await pc->ReadFrom(b);
            if (r.err) {
                if (!self->IsRunning() || errors::Is(r.err, net::ErrClosed)) co_return;
                continue;
            }
            if (!r.addr) continue;
            const std::span<const uint8_t> d(b.data(), r.n);
            const std::string from = r.addr->String();
            if (auto it = peers.find(from); it != peers.end()) {
                if (!it->second->Closed()) {
                    it->second->Push(d);
                    continue;
                }
                peers.erase(it);
            }
            if (peers.size() >= kMaxPeers) {
                std::erase_if(peers, [](const auto& p) { return p.second->Closed(); });
                if (peers.size() >= kMaxPeers) continue;
            }
            // A new peer: its datagram must open under a user's key as the start of an underlay.
            if (d.size() < kNonceSize + kSealedMetadataSize) continue;
            Nonce nonce{};
            std::memcpy(nonce.data(), d.data(), kNonceSize);
            std::optional<Found> f = findUser(*set, nonce, d.subspan(kNonceSize, kSealedMetadataSize));
            if (!f || !self->firstMetadata(*f, nonce)) continue;
            auto peer = std::make_shared<detail::DatagramPeer>(pc, r.addr, home);
            peers.emplace(from, peer);
            peer->Push(d);
            const std::string user = set->users[f->user].Name;
            auto u = detail::UDPUnderlay::New(peer, false, f->key, user, set->pattern);
            runtime::Spawn(u->Executor(), acceptSessions(self, u, user, ready));
        }
    }

    static Task<void> serveUnderlay(std::shared_ptr<serverImpl> self, SettingsPtr set, net::ConnPtr conn,
                                    std::shared_ptr<runtime::Chan<AcceptedConn>> ready) {
        (void)conn->SetReadDeadline(Clock::now() + kHandshakeTimeout);
        Nonce nonce{};
        uint8_t sealed[kSealedMetadataSize];
        net::IoResult r = co_await net::ReadFull(*conn, nonce);
        if (!r.err) r = co_await net::ReadFull(*conn, sealed);
        if (r.err) {
            (void)conn->Close();
            co_return;
        }
        std::optional<Found> f = findUser(*set, nonce, sealed);
        std::optional<Metadata> m = f ? self->firstMetadata(*f, nonce) : std::nullopt;
        if (!m) {
            // Nothing tells a prober why: the connection just ends.
            (void)conn->Close();
            co_return;
        }
        detail::FirstSegment first{*m, {}};
        if (m->PayloadLen) {
            std::vector<uint8_t> p(m->PayloadLen + kTagSize);
            r = co_await net::ReadFull(*conn, p);
            if (r.err || !f->cipher.Open(p, p.data())) {
                (void)conn->Close();
                co_return;
            }
            p.resize(m->PayloadLen);
            first.Payload = std::move(p);
        }
        for (size_t left = m->SuffixLen; left > 0 && !r.err; left -= r.n) {
            uint8_t scratch[256];
            r = co_await net::ReadFull(*conn, std::span(scratch, left));
        }
        if (r.err) {
            (void)conn->Close();
            co_return;
        }
        (void)conn->SetReadDeadline(net::Deadline{});
        const std::string user = set->users[f->user].Name;
        auto u = detail::Underlay::New(conn, false, f->key, set->pattern, f->cipher, std::move(first));
        co_await acceptSessions(self, u, user, ready);
    }

    static Task<void> readRequest(net::ConnPtr s, std::string user,
                                  std::shared_ptr<runtime::Chan<AcceptedConn>> ready) {
        (void)s->SetReadDeadline(Clock::now() + kHandshakeTimeout);
        Result<Request> req = co_await ReadRequest(*s);
        (void)s->SetReadDeadline(net::Deadline{});
        if (!req) {
            (void)s->Close();
            co_return;
        }
        AcceptedConn a{s, std::move(user), *req};
        auto [ec] = co_await ready->async_send(boost::system::error_code(), std::move(a),
                                               asio::as_tuple(asio::use_awaitable));
        if (ec) (void)s->Close();
    }

    mutable std::mutex mu_;  // guards config_, running_, listeners_, underlays_, stopped_, ready_
    std::optional<ServerConfig> config_;
    bool running_ = false;
    std::vector<net::ListenerPtr> listeners_;
    std::vector<net::PacketConnPtr> packetConns_;
    std::vector<std::weak_ptr<mux::detail::SessionBase>> underlays_;
    std::vector<std::weak_ptr<mux::detail::SessionBase>> stopped_;  // closed by Stop, for Wait
    std::shared_ptr<runtime::Chan<AcceptedConn>> ready_;
    SettingsPtr settings_;  // under mu_; the tasks of a run hold their own reference
    std::mutex keyMu_;      // guards seen_, order_
    std::unordered_set<std::string> seen_;
    std::deque<std::string> order_;
};

}  // namespace

std::shared_ptr<Server> NewServer() { return std::make_shared<serverImpl>(); }

}  // namespace core::mieru
