#include "core/engine/transport/shadowquic/client.h"

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/shadowquic/jls.h"
#include "core/engine/transport/tuic/types/stream_conn.h"

namespace core::shadowquic {

const Error ErrNilDial = errors::Sentinel("shadowquic: dial function is nil");

Task<std::optional<BrutalChoice>> NegotiateBrutal(quic::ConnectionPtr conn, uint64_t tx, uint64_t rx) {
    auto [ctx, cancel] = runtime::WithTimeout(nullptr, std::chrono::seconds(10));
    auto s = co_await conn->OpenStreamSync(ctx);
    cancel();
    if (!s) co_return std::nullopt;
    quic::StreamPtr stream = *s;
    (void)stream->SetDeadline(net::Deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    std::vector<uint8_t> req = BrutalNegotiationRequest(rx);
    net::IoResult w = co_await stream->Write(req);
    std::optional<BrutalChoice> out;
    if (!w.err) {
        auto resp = co_await ReadBrutalNegotiationFrame(*stream);
        if (resp) out = ClientBrutalChoice(tx, *resp);
    }
    stream->CancelRead(0);
    (void)stream->Close();
    co_return out;
}

Task<Result<connStatePtr>> Client::getConn(runtime::ContextPtr ctx) {
    {
        std::lock_guard g(mu_);
        if (closed_) co_return net::ErrClosed;
        if (conn_ && conn_->Alive()) co_return conn_;
    }
    runtime::AsyncLockGuard held = co_await runtime::Acquire(dialMu_);
    {
        std::lock_guard g(mu_);
        if (closed_) co_return net::ErrClosed;
        if (conn_ && conn_->Alive()) co_return conn_;
    }
    if (!option_.Dial) co_return ErrNilDial;
    auto conn = co_await option_.Dial(ctx);
    if (!conn) co_return conn.Err();
    if (Error err = co_await VerifyJLSServer(ctx, **conn)) {
        (void)(*conn)->CloseWithError(0, "");
        co_return err;
    }
    connStatePtr state = connState::New(*conn);
    if (option_.SendBPS > 0 || option_.ReceiveBPS > 0)
        runtime::Spawn([](quic::ConnectionPtr conn, uint64_t tx, uint64_t rx,
                          std::function<void(quic::Connection&, const BrutalChoice&)> apply) -> Task<void> {
            auto choice = co_await NegotiateBrutal(conn, tx, rx);
            if (choice && apply) apply(*conn, *choice);
        }(*conn, option_.SendBPS, option_.ReceiveBPS, option_.Congestion));
    std::lock_guard g(mu_);
    if (closed_) {
        (void)state->closeWithError(0, "client closed");
        co_return net::ErrClosed;
    }
    conn_ = state;
    co_return state;
}

Task<Result<net::ConnPtr>> Client::DialContext(runtime::ContextPtr ctx, const constant::Metadata& metadata) {
    auto state = co_await getConn(ctx);
    if (!state) co_return state.Err();
    auto addr = AddrFromText(metadata.RemoteAddress());
    if (!addr) co_return addr.Err();
    const quic::ConnectionPtr& conn = (*state)->Conn();
    auto s = co_await conn->OpenStreamSync(ctx);
    if (!s) co_return s.Err();
    auto c = std::make_shared<tuic_types::quicStreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr());
    if (Error err = co_await WriteRequest(*c, CommandConnect, addr->Bytes())) {
        (void)c->Close();
        co_return err;
    }
    co_return net::ConnPtr(c);
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(runtime::ContextPtr ctx) {
    auto state = co_await getConn(ctx);
    if (!state) co_return state.Err();
    const quic::ConnectionPtr& conn = (*state)->Conn();
    auto s = co_await conn->OpenStreamSync(ctx);
    if (!s) co_return s.Err();
    uint8_t command = option_.UDPOverStream ? CommandUDPStream : CommandUDPDatagram;
    if (Error err = co_await WriteRequest(**s, command, UnspecifiedAddr().Bytes())) {
        (void)(*s)->Close();
        co_return err;
    }
    co_return net::PacketConnPtr(association::New(*state, *s, option_.UDPOverStream));
}

Error Client::Close() {
    connStatePtr c;
    {
        std::lock_guard g(mu_);
        closed_ = true;
        c = std::move(conn_);
    }
    if (c) return c->closeWithError(0, "client closed");
    return {};
}

}  // namespace core::shadowquic
