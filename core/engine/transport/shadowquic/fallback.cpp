#include "core/engine/transport/shadowquic/fallback.h"

#include <deque>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/runtime/waker.h"
#include "core/engine/transport/jls/internal.h"

namespace core::shadowquic {

struct FallbackRelay::Client {
    Client(runtime::Executor ex, uint64_t rateBps) : wake(std::move(ex)), limiter(rateBps ? rateBps : 1) {}
    std::string key;
    net::AddrPtr from;
    std::weak_ptr<net::PacketConn> socket;  // the listener's
    net::PacketConnPtr site;
    net::AddrPtr target;
    // On the listener's loop only.
    std::deque<std::vector<uint8_t>> queue;
    runtime::Waker wake;
    bool ended = false;
    jls::BitRateLimiter limiter;
};

std::shared_ptr<FallbackRelay> FallbackRelay::New(OpenFunc open, uint64_t rateBps) {
    return std::shared_ptr<FallbackRelay>(new FallbackRelay(std::move(open), rateBps));
}

quic::RefusedClientFunc FallbackRelay::Handler() {
    std::weak_ptr<FallbackRelay> weak = weak_from_this();
    return [weak](std::span<const uint8_t> d, const net::AddrPtr& from, const net::PacketConnPtr& socket,
                  bool refused) {
        auto self = weak.lock();
        return self && self->take(d, from, socket, refused);
    };
}

size_t FallbackRelay::Clients() const {
    std::lock_guard g(mu_);
    return clients_.size();
}

bool FallbackRelay::take(std::span<const uint8_t> datagram, const net::AddrPtr& from,
                         const net::PacketConnPtr& socket, bool refused) {
    if (!from || !runtime::CurrentLoop()) return false;
    const std::string key = from->String();
    std::shared_ptr<Client> c;
    {
        std::lock_guard g(mu_);
        if (closed_) return false;
        if (auto it = clients_.find(key); it != clients_.end()) c = it->second;
        // A client whose relay ended is let go; only a freshly refused one opens a relay.
        if (!c && (!refused || clients_.size() >= MaxClients)) return false;
    }
    if (!c) {
        auto opened = open_();
        if (!opened) return false;
        c = std::make_shared<Client>(runtime::LoopExecutor(*runtime::CurrentLoop()), rateBps_);
        c->key = key;
        c->from = from;
        c->socket = socket;
        c->site = opened->first;
        c->target = opened->second;
        {
            std::lock_guard g(mu_);
            if (closed_) {
                (void)c->site->Close();
                return false;
            }
            clients_[key] = c;
        }
        auto self = shared_from_this();
        runtime::Spawn(toSite(c));
        runtime::Spawn(toClient(c));
    }
    if (c->queue.size() < MaxQueued) c->queue.emplace_back(datagram.begin(), datagram.end());
    c->wake.Wake();
    return true;
}

Task<void> FallbackRelay::toSite(std::shared_ptr<Client> c) {
    auto self = shared_from_this();
    while (!c->ended) {
        while (!c->queue.empty() && !c->ended) {
            std::vector<uint8_t> d = std::move(c->queue.front());
            c->queue.pop_front();
            if ((co_await c->site->WriteTo(d, c->target)).err) {
                end(c);
                co_return;
            }
        }
        if (c->ended) break;
        (void)co_await c->wake.Wait({});
    }
}

Task<void> FallbackRelay::toClient(std::shared_ptr<Client> c) {
    auto self = shared_from_this();
    std::vector<uint8_t> b(65536);
    for (;;) {
        (void)c->site->SetReadDeadline(net::Deadline(std::chrono::steady_clock::now() + IdleTimeout));
        net::ReadFromResult r = co_await c->site->ReadFrom(b);
        if (r.err) break;
        if (rateBps_) {
            auto wait = c->limiter.Reserve(jls::BitRateLimiter::Clock::now(), r.n);
            if (wait > jls::BitRateLimiter::Clock::duration::zero()) co_await runtime::Sleep(wait);
        }
        auto socket = c->socket.lock();
        if (!socket || c->ended) break;
        (void)co_await socket->WriteTo(std::span<const uint8_t>(b.data(), r.n), c->from);
    }
    end(c);
}

void FallbackRelay::end(const std::shared_ptr<Client>& c) {
    {
        std::lock_guard g(mu_);
        auto it = clients_.find(c->key);
        if (it != clients_.end() && it->second == c) clients_.erase(it);
    }
    if (c->ended) return;
    c->ended = true;
    (void)c->site->Close();
    c->wake.Wake();
}

void FallbackRelay::Close() {
    std::unordered_map<std::string, std::shared_ptr<Client>> all;
    {
        std::lock_guard g(mu_);
        closed_ = true;
        all.swap(clients_);
    }
    // Closing the sites' sockets ends both directions of each relay.
    for (auto& [k, c] : all) (void)c->site->Close();
}

}  // namespace core::shadowquic
