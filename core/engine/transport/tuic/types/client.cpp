/*
 * Shares one QUIC connection among a client's TCP streams and UDP associations. Requests go
 * through getQuicConn, which returns the stored connection or dials one and starts the background
 * tasks that authenticate it and read packets from it. openConnect and openAssoc then take a unit
 * of the budget, which comes back through giveBack when nothing was opened and through release
 * after a close. Errors go to deferQuicConn, and one that means the whole connection failed leads
 * to forceClose, so that the next request dials again. mu_ is not held across a co_await.
 */
#include "core/engine/transport/tuic/types/client.h"

#include <cstring>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/tuic/types/server_parts.h"
#include "core/engine/transport/tuic/types/stream_conn.h"
#include "core/engine/transport/tuic/types/types.h"

namespace core::tuic_types {

namespace asio = boost::asio;
using runtime::Task;

namespace {

// The sum is 66047: content of exactly that length is accepted, one byte more is refused.
constexpr size_t kMaxUniStream = 65535 + 512;
// Whole packets an association holds for its reader.
constexpr size_t kAssocQueue = 64;

struct received {
    std::vector<uint8_t> data;
    netip::AddrPort from;
};

}  // namespace

bool IsConnectionError(const Error& err) {
    // Callers hand over results unfiltered, so no error must count as no failure.
    if (!err) return false;
    return errors::As<quic::ApplicationError>(err) || errors::As<quic::TransportError>(err) ||
           errors::Is(err, quic::ErrIdleTimeout) || errors::Is(err, quic::ErrHandshakeTimeout) ||
           errors::Is(err, net::ErrClosed) || errors::Is(err, net::ErrDeadlineExceeded);
}

struct assocBase::queue {
    runtime::Chan<received> ch{runtime::GetExecutor(), kAssocQueue};
};

assocBase::assocBase() : queue_(std::make_unique<queue>()) {}

// Defined here because unique_ptr can destroy a queue only where the type is complete.
assocBase::~assocBase() = default;

// Does not wait for room, so a slow reader cannot hold up the task that receives for the whole
// connection.
void assocBase::Push(std::vector<uint8_t> data, netip::AddrPort from) {
    if (closed_) return;
    (void)queue_->ch.try_send(boost::system::error_code{}, received{std::move(data), from});
}

bool assocBase::markClosed() {
    // The exchange lets a single caller through even when an explicit Close, a force-close and the
    // destructor meet.
    if (closed_.exchange(true)) return false;
    queue_->ch.close();
    return true;
}

Task<net::ReadFromResult> assocBase::ReadFrom(std::span<uint8_t> p) {
    using namespace asio::experimental::awaitable_operators;
    if (closed_) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
    boost::system::error_code ec;
    received got;
    // The deadline is read once per call; changing it does not affect a read that is already
    // waiting. The default value means no time limit.
    net::Deadline d = readDeadline_;
    if (d == net::Deadline{}) {
        got = co_await queue_->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    } else {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        // redirect_error turns a closed queue into a normal completion, so closing ends this wait
        // at once. If the receive threw instead, the operator would go on waiting for the timer.
        auto r = co_await (queue_->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                           t.async_wait(asio::use_awaitable));
        if (r.index() == 1) co_return net::ReadFromResult{0, nullptr, net::ErrDeadlineExceeded};
        got = std::move(std::get<0>(r));
    }
    if (ec) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
    // What does not fit the caller's buffer is gone, as with any datagram.
    size_t n = std::min(p.size(), got.data.size());
    std::memcpy(p.data(), got.data.data(), n);
    co_return net::ReadFromResult{n, net::UDPAddr(got.from), {}};
}

// The association holds its client strongly while the client's table holds it weakly; two strong
// references would keep both alive for good.
clientAssoc::clientAssoc(std::shared_ptr<clientBase> client, quic::ConnectionPtr conn, uint32_t id,
                         std::vector<uint8_t> dissociate)
    : client_(std::move(client)), conn_(std::move(conn)), id_(id), dissociate_(std::move(dissociate)) {}

Error clientAssoc::Close() {
    // The destructor calls Close as well; this check keeps the Dissociate and the return of the
    // budget unit to one each.
    if (!markClosed()) return {};
    client_->endAssoc(conn_, id_, std::move(dissociate_));
    return {};
}

std::chrono::nanoseconds clientBase::ReleaseDelay = std::chrono::seconds(5);

clientBase::clientBase(const char* kind, bool udp, int64_t maxOpenStreams, DialFunc dialFn)
    : kind_(kind), udp_(udp), maxOpenStreams_(maxOpenStreams), dialFn_(std::move(dialFn)) {
    log::Debugln("New %s Client at %p", kind_, static_cast<const void*>(this));
}

clientBase::~clientBase() {
    log::Debugln("Close %s Client at %p", kind_, static_cast<const void*>(this));
    quic::ConnectionPtr conn;
    {
        std::lock_guard g(mu_);
        conn = std::move(quicConn_);
    }
    // The background loops hold the connection too, so dropping the pointer alone would not end
    // it.
    if (conn) (void)conn->CloseWithError(0xfffffff0, ClientClosed.Message());
}

std::chrono::steady_clock::time_point clientBase::LastVisited() const {
    std::lock_guard g(mu_);
    return lastVisited_;
}

void clientBase::SetLastVisited(std::chrono::steady_clock::time_point t) {
    std::lock_guard g(mu_);
    lastVisited_ = t;
}

Task<Result<quic::ConnectionPtr>> clientBase::getQuicConn(runtime::ContextPtr ctx) {
    // Held across the dial: of two simultaneous first requests the second waits here, then finds
    // the connection stored by the first. A failed dial stores nothing, and the next request tries
    // again.
    auto guard = co_await runtime::Acquire(connMutex_);
    {
        std::lock_guard g(mu_);
        if (quicConn_) co_return quicConn_;
    }
    auto c = co_await dialFn_(ctx);
    if (!c) co_return c.Err();
    quic::ConnectionPtr conn = *c;
    // The receiving loops must not keep the client alive, or its destructor could not run while
    // they wait.
    std::weak_ptr<clientBase> weak = weak_from_this();
    // Authentication in the background: requests do not wait for it, the server holds them.
    runtime::Spawn([weak, conn]() -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        Error err = co_await self->authenticate(conn);
        self->deferQuicConn(conn, err);
    });
    // Every client watches datagrams: the loop ends with the connection, which then goes.
    runtime::Spawn([weak, conn]() -> Task<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto n = co_await conn->ReceiveDatagram(nullptr, buf);
            auto self = weak.lock();
            if (!self) co_return;
            if (!n) {
                self->deferQuicConn(conn, n.Err());
                co_return;
            }
            // The span points into the buffer that the next datagram overwrites, so onDatagram
            // must copy whatever it keeps.
            if (self->udp_ && !self->receivesUniStreams()) self->onDatagram({buf.data(), *n});
        }
    });
    if (udp_ && receivesUniStreams()) {
        runtime::Spawn([weak, conn]() -> Task<void> {
            for (;;) {
                auto s = co_await conn->AcceptUniStream(nullptr);
                if (!s) {
                    if (auto self = weak.lock()) self->deferQuicConn(conn, s.Err());
                    co_return;
                }
                quic::StreamPtr st = *s;
                // One task per stream, so a stream that arrives slowly does not delay accepting
                // the others.
                runtime::Spawn([weak, st]() -> Task<void> {
                    auto content = co_await ReadUniStream(*st);
                    // Also gives up the rest of a stream that ReadUniStream refused as too long.
                    st->CancelRead(0);
                    auto self = weak.lock();
                    if (self && content) self->onUniStream(*content);
                });
            }
        });
    }
    std::lock_guard g(mu_);
    quicConn_ = conn;
    openStreams_ = 0;
    co_return conn;
}

Error clientBase::takeBudget() {
    // Adding before comparing keeps concurrent callers from passing on the same count. With a
    // limit of 100 and 98 units out, the next call reaches 99 and succeeds; the one after reaches
    // 100 and is refused.
    if (openStreams_.fetch_add(1) + 1 >= maxOpenStreams_) {
        openStreams_.fetch_sub(1);
        return TooManyOpenStreams;
    }
    return {};
}

Task<Result<std::shared_ptr<quicStreamConn>>> clientBase::openConnect(runtime::ContextPtr ctx,
                                                                      const constant::Metadata& metadata,
                                                                      uint8_t ver) {
    // The connection comes before the budget, because a new dial sets the counter to zero and
    // would wipe out a unit already taken.
    auto c = co_await getQuicConn(ctx);
    if (!c) co_return c.Err();
    if (Error err = takeBudget()) co_return err;
    auto addr = NewAddress(metadata);
    if (!addr) {
        giveBack();
        co_return addr.Err();
    }
    // Both versions' Connect: the head with type 0x01, then the address.
    std::vector<uint8_t> buf;
    WriteHead(ver, 0x01, buf);
    addr->WriteTo(buf, false);
    co_return co_await openStreamConn(*c, buf);
}

Task<Result<std::shared_ptr<quicStreamConn>>> clientBase::openStreamConn(quic::ConnectionPtr conn,
                                                                         std::span<const uint8_t> command) {
    auto s = co_await conn->OpenStream();
    if (!s) {
        // No stream exists whose close could return the unit later.
        giveBack();
        deferQuicConn(conn, s.Err());
        co_return s.Err();
    }
    std::weak_ptr<clientBase> weak = weak_from_this();
    auto sc = std::make_shared<quicStreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr(), [weak, conn] {
        if (auto self = weak.lock()) self->release(conn);
    });
    net::IoResult w = co_await sc->Write(command);
    deferQuicConn(conn, w.err);
    // Closing runs the callback above, which returns the unit through release. Calling giveBack
    // here as well would return it twice.
    if (w.err) {
        (void)sc->Close();
        co_return w.err;
    }
    co_return sc;
}

void clientBase::release(const quic::ConnectionPtr& conn) {
    std::weak_ptr<clientBase> weak = weak_from_this();
    runtime::Spawn([weak, conn]() -> Task<void> {
        co_await runtime::Sleep(ReleaseDelay);
        auto self = weak.lock();
        if (!self) co_return;
        // On a closed client with two units out, the first release goes from 2 to 1 and leaves the
        // connection; the second reaches 0 and closes it.
        if (self->openStreams_.fetch_sub(1) - 1 == 0 && self->closed_) {
            self->forceClose(conn, ClientClosed);
        }
    });
}

void clientBase::deferQuicConn(const quic::ConnectionPtr& conn, const Error& err) {
    if (IsConnectionError(err)) forceClose(conn, err);
}

void clientBase::forceClose(const quic::ConnectionPtr& conn, const Error& err) {
    quic::ConnectionPtr target = conn;
    std::vector<std::shared_ptr<assocBase>> assocs;
    {
        std::lock_guard g(mu_);
        // A null conn stands for the current connection. Failure of an older one leaves a newer
        // quicConn_ in place.
        if (!target) target = quicConn_;
        if (target && target == quicConn_) quicConn_.reset();
        for (auto& [id, w] : assocs_) {
            if (auto a = w.lock()) assocs.push_back(a);
        }
        assocs_.clear();
    }
    if (target) (void)target->CloseWithError(0xfffffff0, err ? err.Message() : "");
    // Must run after mu_ is released: a clientAssoc's Close enters endAssoc, which locks mu_
    // again. The strong pointers in assocs also keep a last reference from being dropped, and the
    // destructor from running, under that lock.
    for (auto& a : assocs) (void)a->Close();
}

void clientBase::Close() {
    // Set before the count is read, while release lowers the count before reading closed_.
    // Whichever comes last therefore sees the other, and the connection is not left open.
    closed_ = true;
    if (openStreams_ == 0) forceClose(nullptr, ClientClosed);
}

Task<Result<net::PacketConnPtr>> clientBase::openAssoc(runtime::ContextPtr ctx, uint32_t maxId,
                                                       NewAssocFn make) {
    auto c = co_await getQuicConn(ctx);
    if (!c) co_return c.Err();
    if (Error err = takeBudget()) co_return err;
    thread_local std::mt19937 rng{std::random_device{}()};
    // Held from the draw to the insertion so that two callers cannot get the same id. make runs
    // under it and must not call anything that locks mu_, such as findAssoc.
    std::lock_guard g(mu_);
    // Every id taken (a budget past version 5's 65535 ids): the draw below would never end.
    if (assocs_.size() > maxId) {
        giveBack();
        co_return TooManyOpenStreams;
    }
    // Ids run from 0 to maxId inclusive. With maxId 3 and three ids taken, the loop redraws until
    // it hits the fourth; with four taken, the check above has already refused.
    uint32_t id = 0;
    do {
        id = std::uniform_int_distribution<uint32_t>(0, maxId)(rng);
    } while (assocs_.count(id));
    auto a = make(id, *c);
    assocs_[id] = a;
    co_return net::PacketConnPtr(a);
}

std::shared_ptr<assocBase> clientBase::findAssoc(uint32_t id) {
    std::lock_guard g(mu_);
    auto it = assocs_.find(id);
    // Null also for an association whose last owner has gone but whose entry is not erased yet.
    return it == assocs_.end() ? nullptr : it->second.lock();
}

void clientBase::endAssoc(const quic::ConnectionPtr& conn, uint32_t id, std::vector<uint8_t> dissociate) {
    {
        std::lock_guard g(mu_);
        assocs_.erase(id);
    }
    // A strong reference, so the client outlives the sending of the Dissociate even if the
    // association was its last owner.
    auto self = shared_from_this();
    runtime::Spawn([self, conn, command = std::move(dissociate)]() -> Task<void> {
        Error err = co_await WriteUniStream(conn, command);
        self->deferQuicConn(conn, err);
        // Runs whether or not the write succeeded, since the association's unit must come back
        // either way.
        self->release(conn);
    });
}

Task<Result<std::vector<uint8_t>>> ReadUniStream(quic::Stream& s) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> b(4096);
    for (;;) {
        auto r = co_await s.Read(b);
        // Appended before the error is examined, because the last bytes may arrive together with
        // the end of the stream.
        all.insert(all.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
        if (all.size() > kMaxUniStream) co_return errors::New("tuic: unidirectional stream too long");
        if (errors::Is(r.err, errors::ErrEOF)) co_return all;
        if (r.err) co_return r.err;
    }
}

}  // namespace core::tuic_types
