#include "tests/support/hysteria/hysteria_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/hysteria/obfs.h"
#include "core/engine/transport/hysteria/protocol.h"
#include "core/engine/transport/tuic/types/stream_conn.h"

namespace tests::hysteria {

using core::Error;
using core::Result;
using core::runtime::Task;
namespace net = core::net;
namespace quic = core::quic;
namespace runtime = core::runtime;
namespace hy = core::hysteria;

struct Server::State {
    ServerOptions options;
    Stats stats;
    quic::ListenerPtr listener;
};

namespace {

// Several UDP sockets read as one: what arrives on any of them, and an answer goes out through the
// socket its peer last sent to.
class multiPortConn final : public net::PacketConn {
  public:
    struct packet {
        std::vector<uint8_t> data;
        net::AddrPtr from;
        size_t socket = 0;
    };

    multiPortConn(std::vector<net::PacketConnPtr> socks, Stats& stats)
        : socks_(std::move(socks)), stats_(stats), queue_(runtime::LoopExecutor(runtime::LoopAt(0)), 1024) {}

    void Start(std::shared_ptr<multiPortConn> self) {
        for (size_t i = 0; i < socks_.size(); ++i) runtime::Spawn(reader(self, i));
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        auto [ec, pkt] = co_await queue_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
        const size_t n = std::min(p.size(), pkt.data.size());
        std::memcpy(p.data(), pkt.data.data(), n);
        {
            std::lock_guard lock(mu_);
            lastSocket_[pkt.from->String()] = pkt.socket;
            if (used_.insert(pkt.socket).second) stats_.portsUsed = used_.size();
        }
        co_return net::ReadFromResult{n, pkt.from, {}};
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        size_t i = 0;
        {
            std::lock_guard lock(mu_);
            auto it = lastSocket_.find(addr->String());
            if (it != lastSocket_.end()) i = it->second;
        }
        co_return co_await socks_[i]->WriteTo(p, addr);
    }
    Error Close() override {
        queue_.close();
        for (auto& s : socks_) (void)s->Close();
        return {};
    }
    net::AddrPtr LocalAddr() const override { return socks_.front()->LocalAddr(); }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }

  private:
    static Task<void> reader(std::shared_ptr<multiPortConn> self, size_t i) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            net::ReadFromResult r = co_await self->socks_[i]->ReadFrom(buf);
            if (r.err) co_return;
            (void)self->queue_.try_send(boost::system::error_code(),
                                        packet{std::vector<uint8_t>(buf.begin(), buf.begin() + long(r.n)), r.addr, i});
        }
    }

    std::vector<net::PacketConnPtr> socks_;
    Stats& stats_;
    runtime::Chan<packet> queue_;
    std::mutex mu_;  // guards lastSocket_, used_
    std::map<std::string, size_t> lastSocket_;
    std::set<size_t> used_;
};

// One client's UDP session: a socket toward the targets, messages relayed both ways.
Task<void> udpReplies(std::shared_ptr<Server::State> st, quic::ConnectionPtr conn, net::PacketConnPtr sock,
                      uint32_t id) {
    std::vector<uint8_t> buf(65536);
    std::vector<uint8_t> wire;
    uint16_t msgID = 0;
    for (;;) {
        net::ReadFromResult r = co_await sock->ReadFrom(buf);
        if (r.err) co_return;
        auto ap = r.addr->AddrPort();
        if (!ap) continue;
        hy::UDPMessage m;
        m.SessionID = id;
        m.Host = ap->Address().String();
        m.Port = ap->Port();
        m.Data.assign(buf.begin(), buf.begin() + long(r.n));
        const size_t room = size_t(conn->MaxDatagramPayloadSize());
        std::vector<hy::UDPMessage> frags{m};
        if (m.Size() > room) {
            m.MsgID = ++msgID == 0 ? ++msgID : msgID;
            frags = hy::FragUDPMessage(m, room);
        }
        for (const hy::UDPMessage& f : frags) {
            wire.clear();
            f.Pack(wire);
            if (co_await conn->SendDatagram(wire)) break;
        }
    }
}

struct connState {
    std::mutex mu;  // guards sockets
    std::map<uint32_t, net::PacketConnPtr> sockets;
    uint32_t nextID = 0;
};

Task<void> datagrams(std::shared_ptr<Server::State> st, quic::ConnectionPtr conn, std::shared_ptr<connState> cs) {
    std::vector<uint8_t> buf(65536);
    hy::Defragger defrag;
    for (;;) {
        Result<size_t> n = co_await conn->ReceiveDatagram(nullptr, buf);
        if (!n) break;
        Result<hy::UDPMessage> m = hy::UnpackUDPMessage(std::span<const uint8_t>(buf.data(), *n));
        if (!m) continue;
        st->stats.datagramsIn++;
        if (m->FragCount > 1) st->stats.fragmentsIn++;
        std::optional<hy::UDPMessage> whole = defrag.Feed(std::move(*m));
        if (!whole) continue;
        net::PacketConnPtr sock;
        {
            std::lock_guard lock(cs->mu);
            auto it = cs->sockets.find(whole->SessionID);
            if (it != cs->sockets.end()) sock = it->second;
        }
        auto ip = core::netip::ParseAddr(whole->Host);
        if (!sock || !ip) continue;
        (void)co_await sock->WriteTo(whole->Data, net::UDPAddr(core::netip::AddrPort(*ip, whole->Port)));
    }
    std::lock_guard lock(cs->mu);
    for (auto& [id, s] : cs->sockets) (void)s->Close();
    cs->sockets.clear();
}

Task<void> serveStream(std::shared_ptr<Server::State> st, quic::ConnectionPtr conn, std::shared_ptr<connState> cs,
                       quic::StreamPtr stream) {
    auto c = std::make_shared<core::tuic_types::quicStreamConn>(stream, conn->LocalAddr(), conn->RemoteAddr());
    Result<hy::ClientRequest> req = co_await hy::ReadClientRequest(*c);
    if (!req) co_return;
    std::vector<uint8_t> out;
    if (!req->UDP) {
        st->stats.tcp++;
        net::Dialer d;
        Result<net::ConnPtr> up = co_await d.DialContext(
            runtime::Context::Background(), "tcp", core::netip::JoinHostPort(req->Host, std::to_string(req->Port)));
        hy::WriteServerResponse(hy::ServerResponse{bool(up), 0, up ? "" : up.Err().Message()}, out);
        (void)co_await c->Write(out);
        if (!up) {
            (void)c->Close();
            co_return;
        }
        co_await net::Relay(c, *up);
        co_return;
    }
    auto sock = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!sock) co_return;
    uint32_t id;
    {
        std::lock_guard lock(cs->mu);
        id = ++cs->nextID;
        cs->sockets[id] = *sock;
    }
    st->stats.udpSessions++;
    hy::WriteServerResponse(hy::ServerResponse{true, id, ""}, out);
    (void)co_await c->Write(out);
    runtime::Spawn(udpReplies(st, conn, *sock, id));
    // The session lasts while its stream does.
    std::vector<uint8_t> b(1024);
    for (;;) {
        net::IoResult r = co_await c->Read(b);
        if (r.err) break;
    }
    {
        std::lock_guard lock(cs->mu);
        cs->sockets.erase(id);
    }
    (void)(*sock)->Close();
    (void)c->Close();
}

Task<void> serveConn(std::shared_ptr<Server::State> st, quic::ConnectionPtr conn) {
    if (co_await conn->HandshakeComplete(nullptr)) co_return;
    Result<quic::StreamPtr> control = co_await conn->AcceptStream(nullptr);
    if (!control) co_return;
    Result<hy::ClientHello> hello = co_await hy::ReadClientHello(**control);
    if (!hello) {
        (void)conn->CloseWithError(1, "protocol error");
        co_return;
    }
    st->stats.hellos++;
    if (st->options.silent) {
        (void)co_await conn->Done();
        co_return;
    }
    st->stats.clientSendBPS = hello->SendBPS;
    st->stats.clientRecvBPS = hello->RecvBPS;
    hy::ServerHello sh;
    sh.OK = hello->Auth == st->options.auth;
    sh.SendBPS = hello->RecvBPS;
    sh.RecvBPS = st->options.maxRecvBPS && st->options.maxRecvBPS < hello->SendBPS ? st->options.maxRecvBPS
                                                                                  : hello->SendBPS;
    if (!sh.OK) {
        sh.Message = "wrong password";
        st->stats.refused++;
    } else {
        st->stats.granted = sh.RecvBPS;
    }
    std::vector<uint8_t> out;
    hy::WriteServerHello(sh, out);
    (void)co_await (*control)->Write(out);
    if (!sh.OK) {
        // The client closes with "auth error"; closing first could drop the answer unsent.
        (void)co_await conn->Done();
        co_return;
    }
    auto cs = std::make_shared<connState>();
    runtime::Spawn(datagrams(st, conn, cs));
    for (;;) {
        Result<quic::StreamPtr> s = co_await conn->AcceptStream(nullptr);
        if (!s) co_return;
        runtime::Spawn(serveStream(st, conn, cs, *s));
    }
}

Task<void> acceptLoop(std::shared_ptr<Server::State> st, quic::ListenerPtr l) {
    for (;;) {
        auto c = co_await l->Accept(nullptr);
        if (!c) co_return;
        runtime::Spawn(serveConn(st, *c));
    }
}

Task<Result<std::vector<uint16_t>>> listenHere(std::shared_ptr<Server::State> st, quic::TlsConfig tls) {
    std::vector<net::PacketConnPtr> socks;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < std::max<size_t>(st->options.ports, 1); ++i) {
        auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        if (!pc) co_return pc.Err();
        ports.push_back((*pc)->LocalAddr()->AddrPort()->Port());
        socks.push_back(*pc);
    }
    net::PacketConnPtr pc;
    if (socks.size() == 1) {
        pc = socks.front();
    } else {
        auto m = std::make_shared<multiPortConn>(std::move(socks), st->stats);
        m->Start(m);
        pc = m;
    }
    if (st->options.wechat) {
        pc = hy::NewObfsWeChatUDPConn(std::move(pc), st->options.obfs.empty()
                                                         ? hy::ObfuscatorPtr()
                                                         : hy::NewXPlusObfuscator(st->options.obfs));
    } else if (!st->options.obfs.empty()) {
        pc = hy::NewObfsUDPConn(std::move(pc), hy::NewXPlusObfuscator(st->options.obfs));
    }
    quic::Config cfg;
    cfg.enableDatagrams = true;
    cfg.maxIdleTimeout = std::chrono::seconds(60);
    auto l = quic::Listen(pc, tls, cfg);
    if (!l) co_return l.Err();
    st->listener = *l;
    runtime::Spawn(acceptLoop(st, *l));
    co_return ports;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const support::TestPki& pki, ServerOptions options) {
    std::unique_ptr<Server> s(new Server());
    s->s_ = std::make_shared<State>();
    s->s_->options = std::move(options);
    quic::TlsConfig tls;
    tls.certificatePem = pki.certPem;
    tls.privateKeyPem = pki.keyPem;
    tls.alpn = {"hysteria"};
    auto fut = boost::asio::co_spawn(runtime::LoopExecutor(runtime::LoopAt(0)), listenHere(s->s_, tls),
                                     boost::asio::use_future);
    Result<std::vector<uint16_t>> ports = fut.get();
    if (!ports) return ports.Err();
    s->ports_ = std::move(*ports);
    return s;
}

Server::~Server() {
    if (s_->listener) s_->listener->CloseAll();
}

const Stats& Server::Seen() const { return s_->stats; }

}  // namespace tests::hysteria
