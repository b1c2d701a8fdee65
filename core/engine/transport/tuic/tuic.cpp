/*
 * Keeps separate client lists for TCP and UDP requests, and runs the server side of accepted QUIC
 * connections. A request takes a client from its list, is tried once more on a new client when the
 * first has no stream left, and its connection carries a reference to the pool. On the server,
 * Serve spawns one task per accepted connection; that task builds the handlers, spawns three
 * receiving loops that share them, then waits out the authentication time. The first byte of a
 * stream or datagram selects its handler, and a shared counter limits requests taken before
 * authentication.
 */
#include "core/engine/transport/tuic/tuic.h"

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "core/engine/transport/tuic/types/stream_conn.h"
#include "core/engine/transport/tuic/v4/server.h"
#include "core/engine/transport/tuic/v5/server.h"

namespace core::tuic {

using runtime::Task;

// A plain variable that Take reads without a lock, so change it only while no connection is being
// served.
size_t Server::MaxEarlyRequests = 1024;

// getClient and newClient call this with a list's mutex held, so a replacement must not call back
// into the pool.
std::function<std::chrono::steady_clock::time_point()> PoolClient::Now = [] {
    return std::chrono::steady_clock::now();
};

std::shared_ptr<PoolClient> PoolClient::NewPoolClientV4(tuic_v4::ClientOption option,
                                                        tuic_types::DialFunc dialFn) {
    // The constructor is private, so std::make_shared cannot reach it. The lambda copies option
    // and dialFn because it runs again for each client the pool makes later.
    return std::shared_ptr<PoolClient>(new PoolClient([option, dialFn](bool udp) -> tuic_types::ClientPtr {
        return tuic_v4::Client::NewClient(option, udp, dialFn);
    }));
}

std::shared_ptr<PoolClient> PoolClient::NewPoolClientV5(tuic_v5::ClientOption option,
                                                        tuic_types::DialFunc dialFn) {
    return std::shared_ptr<PoolClient>(new PoolClient([option, dialFn](bool udp) -> tuic_types::ClientPtr {
        return tuic_v5::Client::NewClient(option, udp, dialFn);
    }));
}

// Picks the client with the fewest open streams and retires idle ones in passing; nothing else in
// the pool retires them, so an unused pool keeps its clients.
tuic_types::ClientPtr PoolClient::getClient(bool udp) {
    auto& mu = udp ? udpMu_ : tcpMu_;
    auto& clients = udp ? udpClients_ : tcpClients_;
    tuic_types::ClientPtr chosen;
    {
        std::lock_guard g(mu);
        for (auto it = clients.begin(); it != clients.end();) {
            if (!*it) {
                it = clients.erase(it);
                continue;
            }
            // The strict comparison leaves ties to the entry nearer the front: with 2, 1 and 1
            // open streams the second is chosen.
            if (!chosen || (*it)->OpenStreams() < chosen->OpenStreams()) chosen = *it;
            ++it;
        }
        auto now = Now();
        for (auto it = clients.begin(); it != clients.end();) {
            // The chosen client is exempt even when long idle, since its last visit is refreshed
            // only after this loop.
            if (*it != chosen && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdleRetire) {
                (*it)->Close();
                it = clients.erase(it);
                continue;
            }
            ++it;
        }
    }
    // Must stay outside the block above: newClient locks the same mutex, which is not recursive.
    if (!chosen) return newClient(udp);
    chosen->SetLastVisited(Now());
    return chosen;
}

tuic_types::ClientPtr PoolClient::newClient(bool udp) {
    auto& mu = udp ? udpMu_ : tcpMu_;
    auto& clients = udp ? udpClients_ : tcpClients_;
    std::lock_guard g(mu);
    auto c = make_(udp);
    c->SetLastVisited(Now());
    // Goes to the front, so it wins ties against older clients in getClient.
    clients.push_front(c);
    return c;
}

// Returns a copy taken under the lock; the list may change afterwards, while the shared pointers
// keep these clients alive.
std::vector<tuic_types::ClientPtr> PoolClient::Clients(bool udp) {
    std::lock_guard g(udp ? udpMu_ : tcpMu_);
    auto& clients = udp ? udpClients_ : tcpClients_;
    return {clients.begin(), clients.end()};
}

// metadata is a reference that the second attempt reads after a suspension, so the caller must
// keep it alive until the task ends.
Task<Result<net::ConnPtr>> PoolClient::DialContext(runtime::ContextPtr ctx,
                                                   const constant::Metadata& metadata) {
    auto r = co_await getClient(false)->DialContext(ctx, metadata);
    // Only a spent stream budget earns a second attempt, and only one; any other error, or a
    // second refusal, goes to the caller.
    if (!r && r.Err() == tuic_types::TooManyOpenStreams)
        r = co_await newClient(false)->DialContext(ctx, metadata);
    if (!r) co_return r.Err();
    co_return net::NewRefConn(*r, shared_from_this());
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(runtime::ContextPtr ctx,
                                                          const constant::Metadata& metadata) {
    auto r = co_await getClient(true)->ListenPacket(ctx, metadata);
    if (!r && r.Err() == tuic_types::TooManyOpenStreams)
        r = co_await newClient(true)->ListenPacket(ctx, metadata);
    if (!r) co_return r.Err();
    co_return net::PacketConnPtr(net::NewRefPacketConn(*r, shared_from_this()));
}

// The handlers of one accepted connection, one per version the server serves.
struct handlers {
    std::shared_ptr<tuic_types::ServerHandler> v4, v5;
    // Streams and datagrams in progress that came before the connection authenticated: each waits
    // for the judgement, so a peer that never authenticates would otherwise make them pile up.
    std::atomic<size_t> early{0};

    // The handler a stream or datagram goes to by its first byte, if any.
    tuic_types::ServerHandler* For(uint8_t ver) const {
        if (ver == tuic_v4::VER) return v4.get();
        if (ver == tuic_v5::VER) return v5.get();
        return nullptr;
    }
    bool Authenticated() const { return (v4 && v4->AuthOk()) || (v5 && v5->AuthOk()); }
    // Takes a place for one more stream or datagram; false when it must be dropped. counted tells
    // whether the place is to be given back with Release.
    bool Take(bool& counted) {
        counted = false;
        if (Authenticated()) return true;
        // fetch_add gives the count before this request. With a bound of 4, the fourth request
        // sees 3 and enters; the fifth sees 4, undoes its increment and is refused.
        if (early.fetch_add(1) >= Server::MaxEarlyRequests) {
            early.fetch_sub(1);
            return false;
        }
        counted = true;
        return true;
    }
    void Release(bool counted) {
        // The flag is needed because authentication may succeed between Take and Release: asking
        // Authenticated() here instead would leave early places taken for good, and releasing
        // uncounted ones would wrap the unsigned counter.
        if (counted) early.fetch_sub(1);
    }
};

struct Server::Impl : std::enable_shared_from_this<Impl> {
    ServerOption option;
    std::optional<tuic_v4::ServerOption> optionV4;
    std::optional<tuic_v5::ServerOption> optionV5;
    quic::ListenerPtr listener;

    // One accepted connection: its handlers and its three receiving loops.
    static Task<void> handle(std::shared_ptr<Impl> self, quic::ConnectionPtr conn) {
        // A reference into Impl, valid across the suspensions below because self lives in the
        // coroutine frame.
        const ServerOption& option = self->option;
        auto h = std::make_shared<handlers>();
        utils::UUID connId = utils::NewUUIDV4();
        if (self->optionV4) h->v4 = tuic_v4::NewServerHandler(*self->optionV4, conn, connId);
        if (self->optionV5) h->v5 = tuic_v5::NewServerHandler(*self->optionV5, conn, connId);
        // Both handlers are set before the loops start and never replaced, so the loops read the
        // pointers without a lock. The loops start ahead of the handshake wait so that early data
        // is received too.
        runtime::Spawn(handleUniStream(conn, h));
        runtime::Spawn(handleStream(conn, h));
        runtime::Spawn(handleMessage(conn, h));
        auto [hctx, cancel] =
            runtime::WithTimeout(runtime::Context::Background(), option.QuicConfig.handshakeIdleTimeout);
        (void)co_await conn->HandshakeComplete(hctx);
        cancel();
        // The authentication time starts when the handshake wait ends, whether by success or
        // failure, so the handshake's own duration is not charged to it.
        co_await runtime::Sleep(option.AuthenticationTimeout);
        if (h->Authenticated()) co_return;
        if (h->v4) h->v4->HandleTimeout();
        if (h->v5) h->v5->HandleTimeout();
        // No handler can ever authenticate it: the connection ends as a silent one would.
        if (!h->v4 && !h->v5) (void)conn->CloseWithError(0xfffffff2, "AuthenticationTimeout");
    }

    static Task<void> handleUniStream(quic::ConnectionPtr conn, std::shared_ptr<handlers> h) {
        for (;;) {
            auto s = co_await conn->AcceptUniStream(nullptr);
            if (!s) co_return;
            // The lambda captures nothing and takes its state as parameters: those are copied into
            // the coroutine frame, whereas captures would die with the temporary lambda while the
            // task still runs.
            runtime::Spawn([](quic::StreamPtr st, std::shared_ptr<handlers> h) -> Task<void> {
                auto content = co_await tuic_types::ReadUniStream(*st);
                if (content && !content->empty()) {
                    // An Authenticate (type 0 in both versions) is the judgement itself: it never
                    // waits, so it is never turned away by the bound.
                    bool counted = false;
                    auto* handler = h->For((*content)[0]);
                    // The size check comes first because content may hold the version byte alone.
                    bool authenticate = content->size() > 1 && (*content)[1] == tuic_v5::AuthenticateType;
                    if (handler && (authenticate || h->Take(counted))) {
                        (void)co_await handler->HandleUniStream(*content);
                        h->Release(counted);
                    }
                }
                st->CancelRead(0);
            }(*s, h));
        }
    }

    static Task<void> handleStream(quic::ConnectionPtr conn, std::shared_ptr<handlers> h) {
        for (;;) {
            auto s = co_await conn->AcceptStream(nullptr);
            if (!s) co_return;
            auto sc = std::make_shared<tuic_types::quicStreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr());
            bool counted = false;
            // The place is taken before the first byte is read, so a silent stream counts against
            // the bound too. A refused stream is closed and the loop goes on, leaving the
            // connection up.
            if (!h->Take(counted)) {
                (void)sc->Close();
                continue;
            }
            runtime::Spawn(
                [](net::BufferedConnPtr bc, std::shared_ptr<handlers> h, bool counted) -> Task<void> {
                    auto peek = co_await bc->Peek(1);
                    if (peek.err) {
                        (void)bc->Close();
                    } else if (auto* handler = h->For(peek.data[0])) {
                        (void)co_await handler->HandleStream(bc);
                    }
                    // Reached on every path, including a failed peek or an unknown version, so the
                    // place is always given back.
                    h->Release(counted);
                }(net::NewBufferedConn(sc), h, counted));
        }
    }

    static Task<void> handleMessage(quic::ConnectionPtr conn, std::shared_ptr<handlers> h) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto n = co_await conn->ReceiveDatagram(nullptr, buf);
            if (!n) co_return;
            // The length test keeps an empty datagram from being judged by a byte left in buf from
            // an earlier one. Unknown versions are dropped before Take and use up no place.
            if (*n == 0 || !h->For(buf[0])) continue;
            bool counted = false;
            if (!h->Take(counted)) continue;  // unreliable: dropped like a lost one
            runtime::Spawn(
                [](std::vector<uint8_t> d, std::shared_ptr<handlers> h, bool counted) -> Task<void> {
                    (void)co_await h->For(d[0])->HandleMessage(d);
                    // The task owns a copy of the datagram, since the loop reuses buf for the next
                    // receive.
                    h->Release(counted);
                }(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), h, counted));
        }
    }
};

Result<std::shared_ptr<Server>> Server::NewServer(ServerOption option, net::PacketConnPtr pc) {
    auto impl = std::make_shared<Impl>();
    (void)tuic_common::SetCongestionController(option.QuicConfig, option.CongestionController, option.CWND,
                                               option.BBRProfile);
    // Listen takes QuicConfig as the call above left it, so the congestion controller must be set
    // first.
    auto l = quic::Listen(std::move(pc), option.TlsConfig, option.QuicConfig);
    if (!l) return l.Err();
    impl->listener = *l;
    // A version is served only if it has credentials. With neither tokens nor users the server
    // still accepts connections, and handle closes them after the authentication time.
    if (!option.Tokens.empty()) {
        impl->optionV4 = tuic_v4::ServerOption{option.HandleTcpFn, option.HandleUdpFn, option.Tokens,
                                               option.MaxUdpRelayPacketSize};
    }
    if (!option.Users.empty()) {
        impl->optionV5 =
            tuic_v5::ServerOption{option.HandleTcpFn, option.HandleUdpFn, option.Users,
                                  std::min(option.MaxUdpRelayPacketSize, static_cast<int>(MaxFragSizeV5))};
    }
    // Moved last, because the lines above still read from option.
    impl->option = std::move(option);
    auto s = std::shared_ptr<Server>(new Server());
    s->impl_ = std::move(impl);
    return s;
}

Server::~Server() {
    if (impl_ && impl_->listener) (void)impl_->listener->Close();
}

Task<Error> Server::Serve() {
    // The local copy keeps Impl alive if the Server is destroyed while Accept is suspended; the
    // loop does not touch this again.
    auto impl = impl_;
    for (;;) {
        auto c = co_await impl->listener->Accept(nullptr);
        if (!c) co_return c.Err();
        // Each connection gets its own task, so a slow handshake does not hold up the next accept.
        runtime::Spawn(Impl::handle(impl, *c));
    }
}

Error Server::Close() { return impl_->listener->Close(); }

void Server::CloseAll() { impl_->listener->CloseAll(); }

Task<void> Server::Shutdown() { co_await impl_->listener->Shutdown(); }

net::AddrPtr Server::Addr() const { return impl_->listener->Addr(); }

}  // namespace core::tuic
