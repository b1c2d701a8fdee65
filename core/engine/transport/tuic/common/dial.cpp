/*
 * Makes a QUIC connection by way of the stream dialer, so that the dialer's resolving and racing
 * serve QUIC too. DialQuic hands the dialer a function that opens a UDP socket, runs the QUIC dial
 * over it and returns the pair dressed as a net::Conn. When the dialer returns its winner,
 * DialQuic casts it back and takes out the connection and socket. SetCongestionController prepares
 * the config beforehand, since the dial function works on a copy of it.
 */
#include "core/engine/transport/tuic/common/dial.h"

#include "core/engine/common/runtime/task.h"

namespace core::tuic_common {

namespace {

const Error ErrStreamOnConn = errors::Sentinel("quicNetConn carries no stream");

// A QUIC connection carried through the dialer, which deals in stream connections. It has no stream
// of its own: its stream operations fail instead of aborting.
class quicNetConn final : public net::Conn {
  public:
    quicNetConn(quic::ConnectionPtr conn, net::PacketConnPtr pc)
        : conn_(std::move(conn)), pc_(std::move(pc)) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t>) override {
        co_return net::IoResult{0, ErrStreamOnConn};
    }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t>) override {
        co_return net::IoResult{0, ErrStreamOnConn};
    }
    // Closes the connection with code 0 and an empty reason; the connection closes the socket once
    // its close has left, which closing the socket here at once would lose.
    Error Close() override { return conn_->CloseWithError(0, ""); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(net::Deadline) override { return ErrStreamOnConn; }
    Error SetReadDeadline(net::Deadline) override { return ErrStreamOnConn; }
    Error SetWriteDeadline(net::Deadline) override { return ErrStreamOnConn; }

    // Kept beside the connection so that DialQuic can return both; the class has no destructor
    // that closes either, so dropping the wrapper after they are copied out ends nothing.
    quic::ConnectionPtr conn_;
    net::PacketConnPtr pc_;
};

}  // namespace

runtime::Task<Result<QuicDialResult>> DialQuic(runtime::ContextPtr ctx, std::string address,
                                               std::vector<dialer::Option> dialerOptions, PacketDialer& pd,
                                               const quic::TlsConfig& tls, const quic::Config& config,
                                               DialQuicOption option) {
    // Holds tls, config and option by value, as several attempts may run from it, but pd by
    // reference: the caller's dialer must outlive every attempt, the losing ones included.
    auto maker = std::make_shared<dialer::NetDialerFunc>(
        [&pd, tls, config, option](runtime::ContextPtr c, std::string,
                                   std::string addr) -> runtime::Task<Result<net::ConnPtr>> {
            auto ap = netip::ParseAddrPort(addr);
            if (!ap) co_return ap.Err();
            auto pc = co_await pd.ListenPacket(c, "udp", "", *ap);
            if (!pc) co_return pc.Err();
            // Replaces the socket itself, so the QUIC dial, the failure path and the final result
            // all see the wrapped one.
            if (option.WrapPacketConn) *pc = option.WrapPacketConn(*pc, *ap);
            auto conn = co_await quic::Dial(c, *pc, net::UDPAddr(*ap), tls, config, option.Early,
                                            option.ConnectionIDLength);
            // No connection exists to own the socket after a failed dial, so it is closed here or
            // it would leak.
            if (!conn) {
                (void)(*pc)->Close();
                co_return conn.Err();
            }
            co_return net::ConnPtr(std::make_shared<quicNetConn>(*conn, *pc));
        });
    dialerOptions.push_back(dialer::WithNetDialer(maker));
    auto c =
        co_await dialer::DialContext(std::move(ctx), "udp", std::move(address), std::move(dialerOptions));
    if (!c) co_return c.Err();
    // The pointer is borrowed from c, which stays alive until the members are copied into the
    // result. A null cast means that the dialer returned some other kind of connection.
    auto* q = dynamic_cast<quicNetConn*>(c->get());
    if (!q) co_return errors::New("quic: the dialer gave no QUIC connection");
    co_return QuicDialResult{q->pc_, q->conn_};
}

// Reads config.initialPacketSize to size the windows, so that field must be set before this call.
CongestionChoice SetCongestionController(quic::Config& config, std::string_view name, int cwnd,
                                         std::string_view bbrProfile) {
    CongestionChoice choice = SelectCongestionController(name, cwnd, bbrProfile, config.initialPacketSize);
    switch (choice.library) {
        case QuicCongestion::Reno:
            config.congestion = quic::Congestion::Reno;
            break;
        case QuicCongestion::Cubic:
            config.congestion = quic::Congestion::Cubic;
            break;
        case QuicCongestion::Bbr:
            config.congestion = quic::Congestion::Bbr;
            break;
        // An unknown name lands here and leaves config.congestion as the caller had it.
        case QuicCongestion::Default:
            break;
    }
    return choice;
}

}  // namespace core::tuic_common
