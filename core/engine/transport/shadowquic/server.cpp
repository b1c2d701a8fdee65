#include "core/engine/transport/shadowquic/server.h"

#include <fmt/format.h>

#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/reality.h"
#include "core/engine/transport/shadowquic/jls.h"
#include "core/engine/transport/tuic/types/stream_conn.h"

namespace core::shadowquic {

namespace {

// One UDP packet of an association; answers go back on it, named by their source.
class serverUDPPacket final : public constant::UDPPacket {
  public:
    serverUDPPacket(associationPtr assoc, std::vector<uint8_t> data, net::AddrPtr source)
        : assoc_(std::move(assoc)), data_(std::move(data)), source_(std::move(source)) {}
    std::span<const uint8_t> Data() const override { return data_; }
    void Drop() override { std::vector<uint8_t>().swap(data_); }
    net::AddrPtr LocalAddr() const override { return source_; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        co_return co_await assoc_->WriteTo(b, addr);
    }

  private:
    associationPtr assoc_;
    std::vector<uint8_t> data_;
    net::AddrPtr source_;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::New(ServerOption option, net::PacketConnPtr pc) {
    std::vector<jls::User> users;
    for (const ServerUser& u : option.Users) users.push_back({u.Username, u.Password});
    auto t = ServerTLS(
        option.TLS.certificatePem, option.TLS.privateKeyPem, option.TLS.alpn, std::move(users),
        [] { return tls::Now(); }, option.QUIC.allow0RTT);
    if (!t) {
        (void)pc->Close();
        return t.Err();
    }
    t->refusedClient = std::move(option.TLS.refusedClient);
    option.TLS = std::move(*t);
    auto l = quic::Listen(std::move(pc), option.TLS, option.QUIC);
    if (!l) return l.Err();
    std::shared_ptr<Server> s(new Server());
    s->option_ = std::make_shared<const ServerOption>(std::move(option));
    s->listener_ = *l;
    return s;
}

void Server::CloseAll() { listener_->CloseAll(); }

Task<void> Server::Serve() {
    auto self = shared_from_this();
    for (;;) {
        auto c = co_await listener_->Accept(nullptr);
        if (!c) co_return;
        runtime::Spawn(handleConnection(option_, *c));
    }
}

Task<void> Server::handleConnection(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn) {
    auto [ctx, cancel] = runtime::WithTimeout(nullptr, AuthTimeout);
    std::optional<std::string> user;
    if (!(co_await conn->HandshakeComplete(ctx))) user = JLSUser(*conn);
    cancel();
    if (!user) {
        (void)conn->CloseWithError(0, "");
        co_return;
    }
    connStatePtr state = connState::New(conn);
    for (;;) {
        auto s = co_await conn->AcceptStream(nullptr);
        if (!s) break;
        runtime::Spawn(handleStream(option, state, std::move(*s), *user));
    }
    (void)state->closeWithError(0, "");
    // A rate negotiated for the connection ends with it.
    if (option->Congestion) option->Congestion(*conn, BrutalChoice{});
}

Task<void> Server::handleStream(std::shared_ptr<const ServerOption> option, connStatePtr state,
                                quic::StreamPtr stream, std::string user) {
    const quic::ConnectionPtr& conn = state->Conn();
    // Read straight from the stream: an association keeps it, a TCP request hands it over wrapped.
    auto refuse = [](const quic::StreamPtr& st) {
        st->CancelRead(0);
        (void)st->Close();
    };
    auto cmd = co_await ReadCommand(*stream);
    if (!cmd) {
        refuse(stream);
        co_return;
    }
    switch (*cmd) {
    case CommandConnect: {
        auto addr = co_await ReadRequestAddr(*stream);
        if (!addr || !option->HandleTcpFn) {
            refuse(stream);
            co_return;
        }
        auto c = std::make_shared<tuic_types::quicStreamConn>(stream, conn->LocalAddr(), conn->RemoteAddr());
        option->HandleTcpFn(c, std::move(*addr), std::move(user));
        co_return;
    }
    case CommandUDPDatagram:
    case CommandUDPStream: {
        auto addr = co_await ReadRequestAddr(*stream);
        if (!addr || !option->HandleUdpFn) {
            refuse(stream);
            co_return;
        }
        // The tunnel keys its UDP sessions by the source: each association is one of its own.
        struct sourceOnce {
            std::once_flag once;
            net::AddrPtr addr;
        };
        auto source = std::make_shared<sourceOnce>();
        std::weak_ptr<const ServerOption> weak = option;
        association::Sink sink = [weak, source, user](const associationPtr& a, socks5::Addr dst,
                                                      std::vector<uint8_t> data) {
            auto o = weak.lock();
            if (!o || !o->HandleUdpFn) return;
            std::call_once(source->once, [&] {
                source->addr = net::NewCustomAddr(
                    "shadowquic", fmt::format("shadowquic-{}", static_cast<const void*>(a.get())),
                    a->Parent()->Conn()->RemoteAddr());
            });
            o->HandleUdpFn(std::move(dst), std::make_shared<serverUDPPacket>(a, std::move(data), source->addr), user);
        };
        (void)association::New(state, stream, *cmd == CommandUDPStream, std::move(sink));
        co_return;
    }
    case CommandExtension:
        co_await handleExtension(option, conn, stream);
        co_return;
    default:
        // Unknown commands end their stream only.
        refuse(stream);
        co_return;
    }
}

Task<void> Server::handleExtension(std::shared_ptr<const ServerOption> option, quic::ConnectionPtr conn,
                                   quic::StreamPtr stream) {
    (void)stream->SetDeadline(net::Deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    uint8_t op[8];
    if ((co_await net::ReadFull(*stream, op)).err) {
        stream->CancelRead(0);
        (void)stream->Close();
        co_return;
    }
    uint64_t opcode = 0;
    for (uint8_t b : op) opcode = opcode << 8 | b;
    std::vector<uint8_t> answer;
    if (opcode == OpcodeConnStats || opcode == OpcodeUnsupported) {
        auto sub = co_await socks5::ReadByte(*stream);
        if (sub && opcode == OpcodeConnStats && *sub == 0) {
            answer = ExtensionConnStatsResult(co_await ShadowQUICConnStats(*conn));
        } else if (sub) {
            answer = ExtensionErrorResult(0);
        }
    } else if (opcode == OpcodeBrutal) {
        auto req = co_await ReadBrutalNegotiationFrame(*stream);
        if (req) {
            auto d = ConfigureBrutalCongestion(option->ReceiveBPS, option->SendBPS, option->IgnoreClientBandwidth,
                                               req->Rate);
            if (d) {
                if (option->Congestion) option->Congestion(*conn, d->Choice);
                answer = BrutalNegotiationResponse(option->ReceiveBPS, d->Fallback);
            }
        }
    } else {
        answer = ExtensionErrorResult(0);
    }
    if (!answer.empty()) (void)co_await stream->Write(answer);
    stream->CancelRead(0);
    (void)stream->Close();
}

}  // namespace core::shadowquic
