#include "core/engine/listener/sudoku/sudoku.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::sudokulistener {

namespace {

// One datagram of a UDP-over-TCP session; replies go back as datagrams on the same stream.
class uotPacket final : public constant::UDPPacket {
  public:
    uotPacket(sudoku::Bytes payload, std::shared_ptr<sudoku::UoTPacketConn> writer, net::AddrPtr rAddr)
        : payload_(std::move(payload)), writer_(std::move(writer)), rAddr_(std::move(rAddr)) {}
    std::span<const uint8_t> Data() const override { return payload_; }
    void Drop() override { sudoku::Bytes().swap(payload_); }
    net::AddrPtr LocalAddr() const override { return rAddr_; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        co_return co_await writer_->WriteTo(b, addr);
    }

  private:
    sudoku::Bytes payload_;
    std::shared_ptr<sudoku::UoTPacketConn> writer_;
    net::AddrPtr rAddr_;
};

std::string remoteText(const net::ConnPtr& c) {
    net::AddrPtr a = c ? c->RemoteAddr() : nullptr;
    return a ? a->String() : "";
}

std::optional<socks5::Addr> parseTarget(const std::string& target) {
    Result<netip::HostPort> hp = netip::SplitHostPort(target);
    if (!hp) return std::nullopt;
    socks5::Addr a = socks5::ParseAddr(target);
    if (a.Empty()) return std::nullopt;
    return a;
}

constant::MetadataPtr metadataOf(constant::NetWork network, const socks5::Addr& target,
                                 const net::AddrPtr& source, const net::AddrPtr& inAddr,
                                 const std::vector<Addition>& additions) {
    constant::MetadataPtr m = sslistener::NewMetadata(network, target, source, inAddr, additions);
    m->Type = constant::Type::Sudoku;
    return m;
}

// One multiplexed stream, with everything it needs owned by its own task.
Task<void> serveStream(constant::TunnelPtr tunnel, socks5::Addr target, net::ConnPtr conn,
                       std::vector<Addition> additions) {
    co_await sslistener::HandleSocket(tunnel, target, std::move(conn), additions);
}

}  // namespace

std::string Listener::Address() const {
    std::vector<net::AddrPtr> list = sockets_.AddrList();
    return list.empty() || !list[0] ? "" : list[0]->String();
}

Error Listener::Close() { return sockets_.Close(); }

Task<void> Listener::relayToFallback(const sudoku::SuspiciousError& s, net::ConnPtr accepted) {
    Result<net::ConnPtr> fb = inner::HandleTcp(tunnel_, fallback_, "");
    if (!fb) {
        (void)accepted->Close();
        co_return;
    }
    net::ConnPtr fallback = *fb;
    if (!s.GetBufferedAndRecorded().empty()) {
        (void)fallback->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
        net::IoResult w = co_await fallback->Write(s.GetBufferedAndRecorded());
        if (w.err) {
            (void)fallback->Close();
            (void)accepted->Close();
            co_return;
        }
        (void)fallback->SetWriteDeadline(net::Deadline{});
    }
    co_await net::Relay(accepted, fallback);
}

Task<void> Listener::relayRejected(net::ConnPtr wrapped, net::ConnPtr accepted) {
    Result<net::ConnPtr> fb = inner::HandleTcp(tunnel_, fallback_, "");
    if (!fb) {
        (void)wrapped->Close();
        if (accepted != wrapped) (void)accepted->Close();
        co_return;
    }
    co_await net::Relay(wrapped, *fb);
}

Task<void> Listener::handleConn(net::ConnPtr conn) {
    log::Debugln("[Sudoku] accepted %s", remoteText(conn));
    net::ConnPtr stream = conn;
    std::shared_ptr<const sudoku::ProtocolConfig> cfg;
    if (tunnelSrv_ && tunnelSrv_->Active()) {
        sudoku::HTTPMaskTunnelServer::Wrapped w = co_await tunnelSrv_->WrapConn(conn);
        if (w.err) {
            (void)conn->Close();
            co_return;
        }
        if (w.handled) co_return;
        stream = w.conn;
        cfg = w.cfg;
        if (!fallback_.empty() && sudoku::httpmask::IsHTTPMaskRejected(stream)) {
            co_await relayRejected(stream, conn);
            co_return;
        }
    }
    const sudoku::ProtocolConfig* conf = cfg ? cfg.get() : &protoConf_;
    Result<sudoku::ServerHandshakeResult> hs = co_await sudoku::ServerHandshake(stream, conf);
    if (!hs) {
        const sudoku::SuspiciousError* s = errors::As<sudoku::SuspiciousError>(hs.Err());
        if (s) {
            log::Flooded(floodGate_, "suspicious handshake", log::LogLevel::kWarning,
                         "[Sudoku] suspicious handshake from %s: %v", remoteText(conn), hs.Err());
            if (!fallback_.empty()) {
                co_await relayToFallback(*s, stream);
                co_return;
            }
        } else {
            log::Debugln("[Sudoku] handshake failed from %s: %v", remoteText(conn), hs.Err());
        }
        (void)stream->Close();
        if (stream != conn) (void)conn->Close();
        co_return;
    }
    Result<sudoku::ServerSession> session = co_await sudoku::ReadServerSession(hs->conn, &hs->meta);
    if (!session) {
        log::Flooded(floodGate_, "read session", log::LogLevel::kWarning,
                     "[Sudoku] read session failed from %s: %v", remoteText(conn), session.Err());
        (void)hs->conn->Close();
        co_return;
    }
    switch (session->Type) {
        case sudoku::SessionType::SessionTypeUoT:
            co_await handleUoTSession(session->Conn);
            co_return;
        case sudoku::SessionType::SessionTypeMultiplex:
            co_await handleMultiplex(session->Conn);
            co_return;
        case sudoku::SessionType::SessionTypeTCP:
            break;
    }
    std::optional<socks5::Addr> target = parseTarget(session->Target);
    if (!target) {
        log::Flooded(floodGate_, "invalid target", log::LogLevel::kWarning, "[Sudoku] invalid target from %s: %q",
                     remoteText(conn), session->Target);
        (void)session->Conn->Close();
        co_return;
    }
    co_await sslistener::HandleSocket(tunnel_, *target, session->Conn, additions_);
}

Task<void> Listener::handleMultiplex(net::ConnPtr stream) {
    Result<std::shared_ptr<sudoku::MultiplexServer>> mux = sudoku::AcceptMultiplexServer(stream);
    if (!mux) {
        (void)stream->Close();
        co_return;
    }
    for (;;) {
        Result<sudoku::MultiplexServer::Stream> s = co_await (*mux)->AcceptTCP();
        if (!s) break;
        std::optional<socks5::Addr> target = parseTarget(s->target);
        if (!target) {
            (void)s->conn->Close();
            continue;
        }
        runtime::Spawn(serveStream(tunnel_, *target, s->conn, additions_));
    }
    (*mux)->Close();
}

Task<void> Listener::handleUoTSession(net::ConnPtr stream) {
    auto pc = std::make_shared<sudoku::UoTPacketConn>(stream);
    const net::AddrPtr source = proxyserver::NewAssociationAddr("Sudoku", stream->RemoteAddr());
    for (;;) {
        Result<sudoku::Datagram> d = co_await sudoku::ReadDatagram(*stream);
        if (!d) {
            if (!errors::Is(d.Err(), errors::ErrEOF))
                log::Debugln("[Sudoku][UoT] session closed: %v", d.Err());
            break;
        }
        std::optional<socks5::Addr> target = parseTarget(d->addr);
        if (!target) {
            log::Debugln("[Sudoku][UoT] drop invalid target: %s", d->addr);
            continue;
        }
        constant::MetadataPtr m =
            metadataOf(constant::NetWork::UDP, *target, source, stream->LocalAddr(), additions_);
        tunnel_->HandleUDPPacket(std::make_shared<uotPacket>(std::move(d->payload), pc, source),
                                 std::move(m));
    }
    (void)stream->Close();
}

Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                      SudokuServer config) {
    if (additions.empty()) {
        additions = {sslistener::WithInName("DEFAULT-SUDOKU"), sslistener::WithSpecialRules("")};
    }
    Result<std::string> tableType = sudoku::NormalizeTableType(config.TableType);
    if (!tableType) return tableType.Err();
    sudoku::ProtocolConfig c;
    c.Key = config.Key;
    if (!config.AEADMethod.empty()) c.AEADMethod = config.AEADMethod;
    if (config.PaddingMin) c.PaddingMin = *config.PaddingMin;
    if (config.PaddingMax) c.PaddingMax = *config.PaddingMax;
    if (config.PaddingMax && !config.PaddingMin && *config.PaddingMax < 10) c.PaddingMin = *config.PaddingMax;
    if (config.PaddingMin && !config.PaddingMax && *config.PaddingMin > 30) c.PaddingMax = *config.PaddingMin;
    c.HandshakeTimeoutSeconds = config.HandshakeTimeoutSecond ? *config.HandshakeTimeoutSecond : 5;
    if (config.EnablePureDownlink) c.EnablePureDownlink = *config.EnablePureDownlink;
    c.DisableHTTPMask = config.DisableHTTPMask;
    c.HTTPMaskMode = config.HTTPMaskMode;
    c.HTTPMaskPathRoot = std::string(sudoku::trimSpace(config.PathRoot));
    c.Multiplex.clear();
    Result<std::vector<sudoku::TablePtr>> tables = sudoku::NewServerTablesWithCustomPatterns(
        sudoku::ServerAEADSeed(config.Key), *tableType, config.CustomTable, config.CustomTables);
    if (!tables) return tables.Err();
    if (tables->size() == 1) {
        c.Table = (*tables)[0];
    } else {
        c.Tables = std::move(*tables);
    }
    std::shared_ptr<Listener> l(new Listener());
    l->addr_ = config.Listen;
    l->protoConf_ = std::move(c);
    l->fallback_ = std::string(sudoku::trimSpace(config.Fallback));
    l->tunnel_ = std::move(tunnel);
    l->tunnelSrv_ = sudoku::newHTTPMaskTunnelServer(&l->protoConf_, !l->fallback_.empty());
    l->additions_ = std::move(additions);
    if (Error err = l->sockets_.Open(*lc, l->addr_, nullptr,
                                     [l](net::ConnPtr conn) { return l->handleConn(std::move(conn)); })) {
        return err;
    }
    return l;
}

}  // namespace core::sudokulistener
