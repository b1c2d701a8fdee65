#include "core/engine/transport/tuic/v5/client.h"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/tuic/types/stream_conn.h"
#include "core/engine/transport/tuic/v5/relay.h"

namespace core::tuic_v5 {

namespace asio = boost::asio;
using runtime::Task;

std::chrono::nanoseconds Client::ReleaseDelay = std::chrono::seconds(5);

bool IsConnectionError(const Error& err) {
    if (!err) return false;
    return errors::As<quic::ApplicationError>(err) || errors::As<quic::TransportError>(err) ||
           errors::Is(err, quic::ErrIdleTimeout) || errors::Is(err, quic::ErrHandshakeTimeout) ||
           errors::Is(err, net::ErrClosed) || errors::Is(err, net::ErrDeadlineExceeded);
}

// One UDP association of the client: reads come from the connection's receiving tasks through a
// bounded queue (an unread association drops what does not fit), writes go out on the connection.
class assocConn final : public net::PacketConn, public std::enable_shared_from_this<assocConn> {
  public:
    assocConn(std::shared_ptr<Client> client, quic::ConnectionPtr conn, uint16_t id)
        : client_(std::move(client)), conn_(std::move(conn)), id_(id), queue_(runtime::GetExecutor(), 64) {}
    ~assocConn() override { (void)Close(); }

    void Deliver(Packet p) {
        if (closed_) return;
        auto whole = defrag_.Feed(std::move(p));
        if (whole) (void)queue_.try_send(boost::system::error_code{}, std::move(*whole));
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        using namespace asio::experimental::awaitable_operators;
        if (closed_) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
        boost::system::error_code ec;
        Packet packet;
        net::Deadline d = readDeadline_;
        if (d == net::Deadline{}) {
            packet = co_await queue_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        } else {
            asio::steady_timer t(co_await asio::this_coro::executor, d);
            auto r = co_await (queue_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                               t.async_wait(asio::use_awaitable));
            if (r.index() == 1) co_return net::ReadFromResult{0, nullptr, net::ErrDeadlineExceeded};
            packet = std::move(std::get<0>(r));
        }
        if (ec) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
        size_t n = std::min(p.size(), packet.DATA.size());
        std::memcpy(p.data(), packet.DATA.data(), n);
        co_return net::ReadFromResult{n, net::UDPAddr(packet.ADDR.UDPAddr()), {}};
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        if (p.size() > 65535) co_return net::IoResult{0, errors::Make<quic::DatagramTooLargeError>(65535)};
        if (closed_) co_return net::IoResult{0, net::ErrClosed};
        auto& opt = client_->option_;
        net::IoResult r = co_await WritePacket(conn_, id_, opt.UdpRelayMode,
                                               static_cast<size_t>(opt.MaxUdpRelayPacketSize), p, *addr);
        client_->deferQuicConn(conn_, r.err);
        co_return r;
    }

    Error Close() override {
        if (closed_.exchange(true)) return {};
        queue_.close();
        {
            std::lock_guard g(client_->mu_);
            client_->assocs_.erase(id_);
        }
        auto client = client_;
        auto conn = conn_;
        uint16_t id = id_;
        runtime::Spawn([client, conn, id]() -> Task<void> {
            std::vector<uint8_t> buf;
            Dissociate{CommandHead{VER, DissociateType}, id}.WriteTo(buf);
            Error err;
            if (auto s = co_await conn->OpenUniStream()) {
                err = (co_await (*s)->Write(buf)).err;
                (void)(*s)->Close();
            } else {
                err = s.Err();
            }
            client->deferQuicConn(conn, err);
            client->release(conn);
        });
        return {};
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override {
        readDeadline_ = t;
        return {};
    }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    Error SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }

  private:
    std::shared_ptr<Client> client_;
    quic::ConnectionPtr conn_;
    uint16_t id_;
    std::atomic<bool> closed_{false};
    std::atomic<net::Deadline> readDeadline_{};
    deFragger defrag_;
    runtime::Chan<Packet> queue_;
};

std::shared_ptr<Client> Client::NewClient(ClientOption option, bool udp, DialFunc dialFn) {
    return std::shared_ptr<Client>(new Client(std::move(option), udp, std::move(dialFn)));
}

Client::~Client() {
    quic::ConnectionPtr conn;
    {
        std::lock_guard g(mu_);
        conn = std::move(quicConn_);
    }
    if (conn) (void)conn->CloseWithError(0xfffffff0, tuic_types::ClientClosed.Message());
}

std::chrono::steady_clock::time_point Client::LastVisited() const {
    std::lock_guard g(const_cast<std::mutex&>(mu_));
    return lastVisited_;
}

void Client::SetLastVisited(std::chrono::steady_clock::time_point t) {
    std::lock_guard g(mu_);
    lastVisited_ = t;
}

Task<Result<quic::ConnectionPtr>> Client::getQuicConn(runtime::ContextPtr ctx) {
    auto guard = co_await runtime::Acquire(connMutex_);
    {
        std::lock_guard g(mu_);
        if (quicConn_) co_return quicConn_;
    }
    auto c = co_await dialFn_(ctx);
    if (!c) co_return c.Err();
    quic::ConnectionPtr conn = *c;
    std::weak_ptr<Client> weak = weak_from_this();
    auto option = option_;
    // Authentication in the background: requests do not wait for it.
    runtime::Spawn([weak, conn, option]() -> Task<void> {
        Error err;
        if (auto s = co_await conn->OpenUniStream()) {
            auto token = GenToken(*conn, option.Uuid, option.Password);
            if (token) {
                std::vector<uint8_t> buf;
                Authenticate a;
                a.UUID = option.Uuid;
                a.TOKEN = *token;
                a.WriteTo(buf);
                err = (co_await (*s)->Write(buf)).err;
            } else {
                err = token.Err();
            }
            (void)(*s)->Close();
        } else {
            err = s.Err();
        }
        if (auto self = weak.lock()) self->deferQuicConn(conn, err);
    });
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
            if (!self->udp_ || self->option_.UdpRelayMode == tuic_types::QUIC) continue;
            ByteReader r(std::span<const uint8_t>(buf.data(), *n));
            auto head = ReadCommandHead(r);
            if (!head || head->TYPE != PacketType) continue;
            auto p = ReadPacketWithHead(*head, r);
            if (p) self->deliver(std::move(*p));
        }
    });
    if (udp_ && option_.UdpRelayMode == tuic_types::QUIC) {
        runtime::Spawn([weak, conn]() -> Task<void> {
            for (;;) {
                auto s = co_await conn->AcceptUniStream(nullptr);
                if (!s) {
                    if (auto self = weak.lock()) self->deferQuicConn(conn, s.Err());
                    co_return;
                }
                quic::StreamPtr st = *s;
                runtime::Spawn([weak, st]() -> Task<void> {
                    auto content = co_await ReadUniStream(*st);
                    st->CancelRead(0);
                    auto self = weak.lock();
                    if (!self || !content) co_return;
                    ByteReader r(*content);
                    if (auto p = ReadPacket(r)) self->deliver(std::move(*p));
                });
            }
        });
    }
    std::lock_guard g(mu_);
    quicConn_ = conn;
    openStreams_ = 0;
    co_return conn;
}

void Client::deliver(Packet packet) {
    std::shared_ptr<assocConn> a;
    {
        std::lock_guard g(mu_);
        auto it = assocs_.find(packet.ASSOC_ID);
        if (it != assocs_.end()) a = it->second.lock();
    }
    if (a) a->Deliver(std::move(packet));
}

Error Client::takeBudget() {
    if (openStreams_.fetch_add(1) + 1 >= option_.MaxOpenStreams) {
        openStreams_.fetch_sub(1);
        return tuic_types::TooManyOpenStreams;
    }
    return {};
}

void Client::release(const quic::ConnectionPtr& conn) {
    std::weak_ptr<Client> weak = weak_from_this();
    runtime::Spawn([weak, conn]() -> Task<void> {
        co_await runtime::Sleep(ReleaseDelay);
        auto self = weak.lock();
        if (!self) co_return;
        if (self->openStreams_.fetch_sub(1) - 1 == 0 && self->closed_) {
            self->forceClose(conn, tuic_types::ClientClosed);
        }
    });
}

void Client::deferQuicConn(const quic::ConnectionPtr& conn, const Error& err) {
    if (IsConnectionError(err)) forceClose(conn, err);
}

void Client::forceClose(const quic::ConnectionPtr& conn, const Error& err) {
    quic::ConnectionPtr target = conn;
    std::vector<std::shared_ptr<assocConn>> assocs;
    {
        std::lock_guard g(mu_);
        if (!target) target = quicConn_;
        if (target && target == quicConn_) quicConn_.reset();
        for (auto& [id, w] : assocs_) {
            if (auto a = w.lock()) assocs.push_back(a);
        }
        assocs_.clear();
    }
    if (target) (void)target->CloseWithError(0xfffffff0, err ? err.Message() : "");
    for (auto& a : assocs) (void)a->Close();
}

void Client::Close() {
    closed_ = true;
    if (openStreams_ == 0) forceClose(nullptr, tuic_types::ClientClosed);
}

Task<Result<net::ConnPtr>> Client::DialContext(runtime::ContextPtr ctx, const constant::Metadata& metadata) {
    auto c = co_await getQuicConn(ctx);
    if (!c) co_return c.Err();
    quic::ConnectionPtr conn = *c;
    if (Error err = takeBudget()) co_return err;
    auto addr = tuic_types::NewAddress(metadata);
    if (!addr) {
        openStreams_.fetch_sub(1);
        co_return addr.Err();
    }
    std::vector<uint8_t> buf;
    Connect{CommandHead{VER, ConnectType}, *addr}.WriteTo(buf);
    auto s = co_await conn->OpenStream();
    if (!s) {
        openStreams_.fetch_sub(1);
        deferQuicConn(conn, s.Err());
        co_return s.Err();
    }
    std::weak_ptr<Client> weak = weak_from_this();
    auto sc =
        std::make_shared<tuic_types::quicStreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr(), [weak, conn] {
            if (auto self = weak.lock()) self->release(conn);
        });
    net::IoResult w = co_await sc->Write(buf);
    deferQuicConn(conn, w.err);
    if (w.err) {
        (void)sc->Close();
        co_return w.err;
    }
    co_return net::NewRefConn(sc, shared_from_this());
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(runtime::ContextPtr ctx, const constant::Metadata&) {
    auto c = co_await getQuicConn(ctx);
    if (!c) co_return c.Err();
    if (Error err = takeBudget()) co_return err;
    thread_local std::mt19937 rng{std::random_device{}()};
    std::lock_guard g(mu_);
    uint16_t id = 0;
    do {
        id = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65534)(rng));
    } while (assocs_.count(id));
    auto a = std::make_shared<assocConn>(shared_from_this(), *c, id);
    assocs_[id] = a;
    co_return net::PacketConnPtr(a);
}

}  // namespace core::tuic_v5
