// The server: one listener per port of every binding, the user found by the key that opens the
// first segment, then one accepted request per session.

#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <deque>
#include <unordered_set>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mieru/underlay.h"

namespace core::mieru {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const Error ErrServerStopped = errors::Sentinel("mieru server is stopped");

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kReadyQueue = 64;
constexpr size_t kMaxReplayEntries = 1 << 16;

struct UserKeys {
    std::string Name;
    Key Hashed{};
};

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
        std::vector<std::string> addrs;
        for (const PortBinding& b : config_->PortBindings) {
            if (b.Protocol == TransportProtocol::UDP) return detail::ErrUDPUnavailable;
            int lo = b.Port, hi = b.Port;
            if (!b.PortRange.empty()) std::tie(lo, hi) = *ParsePortRange(b.PortRange);
            for (int p = lo; p <= hi; p++)
                addrs.push_back(netip::JoinHostPort(config_->ListenHost, std::to_string(p)));
        }
        if (!config_->StreamListenerFactory) return errors::New("no stream listener factory");
        std::vector<net::ListenerPtr> ls;
        for (const std::string& a : addrs) {
            Result<net::ListenerPtr> l =
                config_->StreamListenerFactory->Listen(runtime::Context::Background(), "tcp", a);
            if (!l) {
                for (auto& x : ls) (void)x->Close();
                return l.Err();
            }
            ls.push_back(*l);
        }
        users_.clear();
        for (const User& u : config_->Users) users_.push_back({u.Name, HashPassword(u.Password, u.Name)});
        pattern_ = config_->Pattern;
        mandatoryHint_ = config_->UserHintIsMandatory;
        keySlot_ = INT64_MIN;
        ready_ = std::make_shared<runtime::Chan<AcceptedConn>>(runtime::GetExecutor(), kReadyQueue);
        listeners_ = ls;
        running_ = true;
        auto self = shared_from_this();
        for (const net::ListenerPtr& l : ls) runtime::Spawn(acceptLoop(self, l, ready_));
        return Error();
    }

    Error Stop() override {
        std::vector<net::ListenerPtr> ls;
        std::vector<std::weak_ptr<detail::Underlay>> us;
        std::shared_ptr<runtime::Chan<AcceptedConn>> ready;
        {
            std::lock_guard lock(mu_);
            if (!running_) return Error();
            running_ = false;
            ls = std::move(listeners_);
            listeners_.clear();
            us = std::move(underlays_);
            underlays_.clear();
            ready = std::move(ready_);
        }
        for (auto& l : ls) (void)l->Close();
        for (auto& w : us) {
            if (auto u = w.lock()) (void)u->Close();
        }
        if (ready) ready->close();
        return Error();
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
        return out;
    }

  private:
    static Task<void> acceptLoop(std::shared_ptr<serverImpl> self, net::ListenerPtr l,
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
            runtime::Spawn(runtime::LoopExecutor(runtime::NextLoop()), serveUnderlay(self, *c, ready));
        }
    }

    // The candidate keys of every user for now, worked out once per slot.
    std::vector<std::array<Key, 3>> keysNow() {
        const int64_t now = detail::UnixNow();
        const int64_t slot = (now + kKeySlotSeconds / 2) / kKeySlotSeconds;
        std::lock_guard lock(keyMu_);
        if (slot != keySlot_) {
            keys_.clear();
            for (const UserKeys& u : users_) keys_.push_back(KeysAround(u.Hashed, now));
            keySlot_ = slot;
        }
        return keys_;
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

    std::optional<Found> findUser(const Nonce& nonce, const uint8_t (&sealed)[kSealedMetadataSize]) {
        const std::vector<std::array<Key, 3>> keys = keysNow();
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
        std::vector<bool> hinted(users_.size());
        for (size_t i = 0; i < users_.size(); i++) {
            hinted[i] = MatchesUserHint(users_[i].Name, nonce);
            if (hinted[i]) {
                if (auto f = tryUser(i)) return f;
            }
        }
        if (mandatoryHint_) return std::nullopt;
        for (size_t i = 0; i < users_.size(); i++) {
            if (!hinted[i]) {
                if (auto f = tryUser(i)) return f;
            }
        }
        return std::nullopt;
    }

    static Task<void> serveUnderlay(std::shared_ptr<serverImpl> self, net::ConnPtr conn,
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
        std::optional<Found> f = self->findUser(nonce, sealed);
        Result<Metadata> m =
            f ? DecodeMetadata(std::span<const uint8_t, kMetadataSize>(f->plain, kMetadataSize))
              : Result<Metadata>(errors::New("no user"));
        const uint32_t now = NowMinutes();
        if (!m || m->Protocol != openSessionRequest ||
            (m->Timestamp > now ? m->Timestamp - now : now - m->Timestamp) > kMaxTimestampSkewMinutes ||
            !self->firstSeen(nonce)) {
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
        const std::string user = self->users_[f->user].Name;
        auto u = detail::Underlay::New(conn, false, f->key, self->pattern_, f->cipher, std::move(first));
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

    mutable std::mutex mu_;  // guards config_, running_, listeners_, underlays_, ready_
    std::optional<ServerConfig> config_;
    bool running_ = false;
    std::vector<net::ListenerPtr> listeners_;
    std::vector<std::weak_ptr<detail::Underlay>> underlays_;
    std::shared_ptr<runtime::Chan<AcceptedConn>> ready_;
    // Set by Start before the accept loops run, read-only while they do.
    std::vector<UserKeys> users_;
    TrafficPattern pattern_;
    bool mandatoryHint_ = false;
    std::mutex keyMu_;  // guards keySlot_, keys_, seen_, order_
    int64_t keySlot_ = INT64_MIN;
    std::vector<std::array<Key, 3>> keys_;
    std::unordered_set<std::string> seen_;
    std::deque<std::string> order_;
};

}  // namespace

std::shared_ptr<Server> NewServer() { return std::make_shared<serverImpl>(); }

}  // namespace core::mieru
