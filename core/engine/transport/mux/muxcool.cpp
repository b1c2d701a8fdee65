// Mux.Cool frames (VMess's multiplexing, also the v2ray-plugin's): a 2-byte metadata length, then
// the metadata (2-byte session id, status, option; a new session also names its network and
// destination), then, when the option's data bit is set, a 2-byte data length and the data. All
// big-endian; no windows. In a UDP session each frame's data is one datagram.

#include <algorithm>
#include <optional>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mux/session.h"

namespace core::mux::detail {
namespace muxcool {
namespace {

enum : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
enum : uint8_t { kOptionData = 0x01, kOptionError = 0x02 };
enum : uint8_t { kNetworkTCP = 0x01, kNetworkUDP = 0x02 };
constexpr size_t kMaxMetadata = 512;
constexpr size_t kMaxPayload = buf::kBufferSize - 8;

class MuxCool final : public SessionBase {
  public:
    MuxCool(net::ConnPtr conn, bool client, bool datagrams)
        : SessionBase(std::move(conn), client), datagrams_(datagrams) {}

    StreamWindow Window() const override { return {}; }
    size_t MaxPayload() const override { return kMaxPayload; }

    // A TCP session to 127.0.0.1 port 0, the destination the plugin's servers ignore.
    Task<Error> SendOpen(Stream& s) override {
        uint8_t f[14] = {0x00, 0x0c, 0, 0, kNew, 0x00, kNetworkTCP, 0x00, 0x00, 0x01, 127, 0, 0, 1};
        PutBe16(f + 2, uint16_t(s.Id()));
        co_return co_await WriteLocked(f);
    }
    Task<Error> SendData(Stream& s, std::span<const uint8_t> p) override {
        uint8_t h[8] = {0x00, 0x04, 0, 0, kKeep, kOptionData, 0, 0};
        PutBe16(h + 2, uint16_t(s.Id()));
        PutBe16(h + 6, uint16_t(p.size()));
        co_return co_await WriteFrame(h, p);
    }
    Task<Error> SendFin(Stream& s) override { co_return co_await SendEnd(uint16_t(s.Id()), 0); }
    Task<Error> SendReset(Stream& s) override { co_return co_await SendEnd(uint16_t(s.Id()), kOptionError); }

    Task<Error> ReadLoop() override {
        auto self = shared_from_this();
        uint8_t meta[kMaxMetadata];
        for (;;) {
            uint8_t h[2];
            net::IoResult r = co_await net::ReadFull(*conn_, h);
            if (r.err) co_return r.err;
            const size_t metalen = Be16(h);
            if (metalen < 4 || metalen > kMaxMetadata) co_return ProtocolError("mux.cool: invalid metalen");
            r = co_await net::ReadFull(*conn_, {meta, metalen});
            if (r.err) co_return r.err;
            const uint16_t id = Be16(meta);
            const uint8_t status = meta[2], option = meta[3];
            StreamPtr s;
            switch (status) {
                case kNew: {
                    if (client_) co_return ProtocolError("mux.cool: new session from the server");
                    // A session whose destination does not decode, or a datagram one where only
                    // streams are served (the plugin's), is ended at once (its data is read and
                    // dropped).
                    std::optional<Target> t = Destination({meta + 4, metalen - 4});
                    if (t && t->udp && !datagrams_) t.reset();
                    if (t) {
                        s = Accepted(id);
                        if (!s) co_return ProtocolError("mux.cool: session id in use");
                        s->destination = t->addr.String();
                        if (t->udp) s->datagramsTo = std::make_shared<net::SocksAddr>(std::move(t->addr));
                    } else if (Error err = co_await SendEnd(id, kOptionError)) {
                        co_return err;
                    }
                    break;
                }
                case kKeep:
                case kEnd:
                    s = Find(id);
                    break;
                case kKeepAlive:
                    break;
                default:
                    co_return ProtocolError("mux.cool: unknown status");
            }
            if (option & kOptionData) {
                r = co_await net::ReadFull(*conn_, h);
                if (r.err) co_return r.err;
                // A keep-alive's data has no reader. A datagram keeps its bounds in the stream
                // as a 2-byte length in front of it.
                const uint16_t n = Be16(h);
                if (s && s->datagramsTo && !s->LocalDone()) Queue(*s, {h, 2});
                if (Error err = co_await ReadPayload(s, n)) co_return err;
            }
            if (status == kEnd && s) {
                if (option & kOptionError) {
                    s->Fail(ErrStreamReset);
                } else {
                    s->RemoteFin();
                }
            }
        }
    }

  private:
    struct Target {
        net::SocksAddr addr;
        bool udp;
    };
    // A new session's network (1 TCP, 2 UDP), port, address type (1 IPv4, 2 domain, 3 IPv6) and
    // address.
    static std::optional<Target> Destination(std::span<const uint8_t> m) {
        if (m.size() < 4 || (m[0] != kNetworkTCP && m[0] != kNetworkUDP)) return std::nullopt;
        const bool udp = m[0] == kNetworkUDP;
        const uint16_t port = Be16(m.data() + 1);
        switch (m[3]) {
            case 1:
                if (m.size() < 8) return std::nullopt;
                return Target{net::SocksAddr(netip::Addr::FromSlice(m.data() + 4, 4), port), udp};
            case 3:
                if (m.size() < 20) return std::nullopt;
                return Target{net::SocksAddr(netip::Addr::FromSlice(m.data() + 4, 16), port), udp};
            case 2:
                if (m.size() < 5 || m[4] == 0 || m.size() < size_t(5) + m[4]) return std::nullopt;
                return Target{
                    net::SocksAddr(std::string(reinterpret_cast<const char*>(m.data() + 5), m[4]), port),
                    udp};
            default:
                return std::nullopt;
        }
    }

    // Puts bytes of the framing's own in front of what the stream's reader gets next.
    static void Queue(Stream& s, std::span<const uint8_t> b) {
        while (!b.empty()) {
            std::span<uint8_t> room = s.ReceiveRoom();
            const size_t n = std::min(room.size(), b.size());
            std::copy_n(b.data(), n, room.data());
            s.Received(n);
            b = b.subspan(n);
        }
    }

    const bool datagrams_;

    Task<Error> SendEnd(uint16_t id, uint8_t option) {
        uint8_t f[6] = {0x00, 0x04, 0, 0, kEnd, option};
        PutBe16(f + 2, id);
        co_return co_await WriteLocked(f);
    }
};

}  // namespace
}  // namespace muxcool

SessionPtr NewMuxCool(net::ConnPtr conn, bool client, bool datagrams) {
    auto s = std::make_shared<muxcool::MuxCool>(std::move(conn), client, datagrams);
    s->Start();
    return s;
}

}  // namespace core::mux::detail

namespace core::mux {

SessionPtr NewMuxCoolSession(net::ConnPtr conn, bool client) {
    return detail::NewMuxCool(std::move(conn), client, false);
}

namespace {

// A UDP session of a Mux.Cool connection: each datagram in one frame, all to and from the
// session's destination. The read loop keeps each datagram's length in front of it.
class DatagramSession final : public net::PacketConn {
  public:
    DatagramSession(net::ConnPtr stream, net::AddrPtr to) : s_(std::move(stream)), to_(std::move(to)) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        uint8_t h[2];
        net::IoResult r = co_await net::ReadFull(*s_, h);
        if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
        r = co_await detail::ReadDatagram(*s_, detail::Be16(h), p);  // a datagram larger than p is cut
        if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
        co_return net::ReadFromResult{r.n, to_, Error()};
    }

    // One frame per datagram; the address is the session's in any case.
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        if (p.size() > detail::muxcool::kMaxPayload)
            co_return net::IoResult{0, errors::New("mux.cool: datagram too large")};
        co_return co_await s_->Write(p);
    }

    Error Close() override { return s_->Close(); }
    net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

  private:
    net::ConnPtr s_;
    net::AddrPtr to_;
};

}  // namespace

Task<Error> ServeMuxCool(net::ConnPtr conn, StreamHandler handler) {
    SessionPtr session = detail::NewMuxCool(std::move(conn), false, true);
    for (;;) {
        Result<net::ConnPtr> stream = co_await session->Accept();
        if (!stream) {
            (void)session->Close();
            co_return errors::Is(stream.Err(), ErrSessionClosed) ? Error() : stream.Err();
        }
        auto* s = static_cast<detail::Stream*>(stream->get());
        ServerStream served{*stream, nullptr, s->destination};
        if (s->datagramsTo)
            served.packets = std::make_shared<DatagramSession>(std::move(served.stream), s->datagramsTo);
        runtime::Loop& home = *(*stream)->Home();
        runtime::Spawn(runtime::LoopExecutor(home),
                       [](net::ConnPtr keep, ServerStream st, StreamHandler h) -> Task<void> {
                           co_await h(std::move(st));
                           (void)keep->Close();
                       }(*stream, std::move(served), handler));
    }
}

}  // namespace core::mux
