#include "core/engine/listener/snell/snell.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/snell/snell.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::snelllistener {

// The key appears only as a digest, so the text does not reveal it. The ordered JSON type keeps
// the fields in the order written here, and equal settings give equal text.
std::string SnellServer::String() const {
    nlohmann::ordered_json j = {
        {"Listen", Listen},
        {"Psk", listenerconfig::DigestOf(Psk)},
        {"Version", Version},
        {"UDP", UDP},
        {"ObfsMode", ObfsMode},
        {"ObfsHost", ObfsHost},
        {"shadow-tls", {{"enable", ShadowTLS}}},
        {"res-tls", {{"enable", ResTLS}}},
        {"jls-config", {{"enable", JLS}}},
    };
    return j.dump();
}

namespace {

constexpr uint8_t kCodeRemoteEOF = 101;

Task<Error> writeCommandError(net::Conn& w, uint8_t code, std::string_view message) {
    // The length travels in one byte, so a longer message is cut to 255. "Remote EOF" with code
    // 101 becomes the error byte, 101, 10 and the ten characters.
    message = message.substr(0, 255);
    std::vector<uint8_t> b = {snell::ResponseError, code, uint8_t(message.size())};
    b.insert(b.end(), message.begin(), message.end());
    net::IoResult r = co_await w.Write(b);
    co_return r.err;
}

// One connect request as the tunnel sees it: the reply byte goes in front of the first response
// write; the end of the response is an end marker on a reusable connection, else the close; a
// request that never got a response byte is answered with code 101.
class tcpRequestConn final : public net::Conn, public std::enable_shared_from_this<tcpRequestConn> {
  public:
    tcpRequestConn(snell::ConnPtr stream, bool reuse) : stream_(std::move(stream)), reuse_(reuse) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        net::IoResult r = co_await stream_->Read(p);
        // The client's end marker closes only this request, so the tunnel sees an ordinary end of
        // file while the stream stays usable.
        if (errors::Is(r.err, snell::ErrZeroChunk)) r.err = errors::ErrEOF;
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        // Held for the whole write, so that Finish cannot put its end marker between or before the
        // bytes of a write in progress.
        runtime::AsyncLockGuard lock = co_await runtime::Acquire(writeMu_);
        net::IoResult out;
        // After the end marker the stream may already belong to the next request, so late writes
        // must not reach it.
        if (finished_) {
            out.err = net::ErrClosed;
        } else if (!replyWritten_) {
            // The reply byte and the first data go out in a single write.
            std::vector<uint8_t> b;
            b.reserve(1 + p.size());
            b.push_back(snell::ResponseTunnel);
            b.insert(b.end(), p.begin(), p.end());
            net::IoResult w = co_await stream_->Write(b);
            // Set even if the write failed, because part of it may have been sent; Finish then no
            // longer sends an error reply.
            replyWritten_ = true;
            // The reply byte is not the caller's: 100 bytes of data make a write of 101 and are
            // reported as 100. A count of 0 stays 0.
            out = net::IoResult{w.n > 0 ? w.n - 1 : 0, w.err};
        } else {
            out = co_await stream_->Write(p);
        }
        co_return out;
    }
    // The end of the response, once, from whichever of CloseWrite and Close comes first.
    Error CloseWrite() override {
        // Ends only the response; reading goes on as before. The work runs in a task, so success
        // here does not mean that the marker has been sent.
        startFinish();
        return Error();
    }
    // Does not close the stream directly: Finish decides whether it is kept for another request.
    Error Close() override {
        startFinish();
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return stream_; }

    // Ends the request (also when the tunnel never closed it); true when the stream may carry the
    // next request.
    Task<bool> Finish() {
        // Waits for a write in progress. The first caller ends the response and later ones get the
        // stored result, so it does not matter whether the spawned task or handleRequest arrives
        // first.
        runtime::AsyncLockGuard lock = co_await runtime::Acquire(writeMu_);
        if (!finished_) {
            finished_ = true;
            if (replyWritten_) {
                // An empty write is the end marker. Without reuse it is skipped and the close
                // below ends the response instead.
                ok_ = reuse_ && !(co_await stream_->Write({})).err;
            } else {
                // Sent on connections without reuse too, before they are closed, so that the
                // client learns why no data came.
                Error err = co_await writeCommandError(*stream_, kCodeRemoteEOF, "Remote EOF");
                ok_ = reuse_ && !err;
            }
            if (!ok_) (void)stream_->Close();
        }
        co_return ok_;
    }

  private:
    void startFinish() {
        // CloseWrite and Close may both be called, even from different threads; the exchange lets
        // one of them start the task.
        if (finishStarted_.exchange(true)) return;
        // Keeps the object alive until the task is done. The object must therefore be owned by a
        // shared_ptr, as in handleRequest.
        auto self = shared_from_this();
        // The task runs on the stream's own loop where it has one, whichever thread closed the
        // request.
        runtime::Loop* home = stream_->Home();
        auto task = [](std::shared_ptr<tcpRequestConn> c) -> Task<void> { (void)co_await c->Finish(); };
        if (home) {
            runtime::Spawn(runtime::LoopExecutor(*home), task(std::move(self)));
        } else {
            runtime::Spawn(task(std::move(self)));
        }
    }

    snell::ConnPtr stream_;
    bool reuse_;
    runtime::AsyncMutex writeMu_;
    std::atomic<bool> finishStarted_{false};
    // Guarded by writeMu_. ok_ has its final value only once Finish has released the lock.
    bool finished_ = false, replyWritten_ = false, ok_ = false;
};

// State shared by the packets of one UDP association. The packets hold it by shared_ptr, so
// replies can still use the stream object after handleUDP has returned.
struct session {
    snell::ConnPtr stream;
    runtime::AsyncMutex writeMu;
    net::AddrPtr local;
};

class udpPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    udpPacket(std::shared_ptr<session> s, buf::Buffer data, net::AddrPtr dst)
        : s_(std::move(s)), data_(std::move(data)), dst_(std::move(dst)) {}
    std::span<const uint8_t> Data() const override {
        // Gives an empty span when the buffer is null, so a packet without data can be asked too.
        return data_.IsNull() ? std::span<const uint8_t>() : data_.Bytes();
    }
    void Drop() override { data_.Release(); }
    net::AddrPtr LocalAddr() const override { return s_->local; }
    net::AddrPtr InAddr() const override { return s_->stream->LocalAddr(); }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        // Without an address the reply counts as coming from the packet's target. That is null
        // when the target was a host name, and then the reply is refused.
        if (!addr) addr = dst_;
        std::optional<netip::AddrPort> from = addr ? addr->AddrPort() : std::nullopt;
        if (!from) co_return net::IoResult{0, snell::ErrUDPResponseAddrInvalid};
        // Replies to different packets share one stream, and the lock keeps their frames from
        // mixing.
        runtime::AsyncLockGuard lock = co_await runtime::Acquire(s_->writeMu);
        net::IoResult w = co_await snell::WritePacketResponse(*s_->stream, *from, b);
        co_return w;
    }

  private:
    std::shared_ptr<session> s_;
    buf::Buffer data_;  // pooled: a copy of the datagram's payload
    net::AddrPtr dst_;
};

constant::MetadataPtr metadataOf(constant::NetWork network, const socks5::Addr& target,
                                 const snell::Conn& stream, const std::string& clientID,
                                 const std::vector<Addition>& additions) {
    constant::MetadataPtr m =
        sslistener::NewMetadata(network, target, stream.RemoteAddr(), stream.LocalAddr(), additions);
    m->Type = constant::Type::Snell;
    // An IPv4 address in mapped IPv6 form is reduced to plain IPv4, so the tunnel sees one form of
    // it.
    if (m->DstIP.IsValid()) m->DstIP = m->DstIP.Unmap();
    // The client ID is recorded as the inbound user; an empty one leaves the metadata without a
    // user from here.
    if (!clientID.empty()) sslistener::WithInUser(clientID)(*m);
    return m;
}

// An IP literal becomes an address target. Anything else is kept as a name, joined with the port
// and parsed again.
socks5::Addr targetOf(const std::string& host, uint16_t port) {
    Result<netip::Addr> ip = netip::ParseAddr(host);
    if (ip) return socks5::AddrFromStdAddrPort(netip::AddrPort(ip->Unmap(), port));
    return socks5::ParseAddr(netip::JoinHostPort(host, std::to_string(port)));
}

}  // namespace

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition> additions) {
    proxyserver::Closer guard{conn};
    if (config_.ObfsMode == "tls") {
        conn = obfs::NewTLSObfsServer(std::move(conn));
    } else if (config_.ObfsMode == "http") {
        conn = obfs::NewHTTPObfsServer(std::move(conn));
    }
    snell::ConnPtr stream = snell::ServerStreamConn(conn, psk_, config_.Version);
    co_await ServeStream(std::move(stream), additions);
}

Task<void> Listener::ServeStream(snell::ConnPtr stream, const std::vector<Addition>& additions) {
    // One request at a time. A false result covers malformed input, a failed read and the commands
    // that use up the stream; in each case the stream is closed.
    for (;;) {
        const bool more = co_await handleRequest(stream, additions);
        if (!more) break;
    }
    (void)stream->Close();
}

Task<bool> Listener::handleRequest(const snell::ConnPtr& stream, const std::vector<Addition>& additions) {
    // A request is a version byte, a command, a length byte and the client ID. A connect adds a
    // length byte, the host and a two-byte port.
    uint8_t head[2];
    if ((co_await net::ReadFull(*stream, head)).err) co_return false;
    if (head[0] != 1) co_return false;  // "snell invalid protocol version"
    const uint8_t command = head[1];
    // Answered before the client ID is read, so a ping is complete with its two header bytes.
    if (command == snell::CommandPing) {
        const uint8_t pong[] = {snell::ResponsePong};
        (void)co_await stream->Write(pong);
        co_return false;
    }
    uint8_t len = 0;
    if ((co_await net::ReadFull(*stream, {&len, 1})).err) co_return false;
    std::string clientID(len, '\0');
    if (len && (co_await net::ReadFull(*stream, {reinterpret_cast<uint8_t*>(clientID.data()), len})).err)
        co_return false;
    if (command == snell::CommandUDP) {
        if (!config_.UDP) co_return false;  // "snell UDP is disabled"
        // The association runs until the stream ends or fails, so no further request can follow
        // it.
        co_await handleUDP(stream, additions);
        co_return false;
    }
    if (command != snell::CommandConnect && command != snell::CommandConnectV2) co_return false;
    if ((co_await net::ReadFull(*stream, {&len, 1})).err || len == 0) co_return false;  // host is empty
    std::vector<uint8_t> hostPort(size_t(len) + 2);
    if ((co_await net::ReadFull(*stream, hostPort)).err) co_return false;
    const std::string host(hostPort.begin(), hostPort.begin() + len);
    // The port is big-endian after the host: with a host of 11 bytes, bytes 11 and 12 holding 1
    // and 187 give 443.
    const uint16_t port = uint16_t(hostPort[len] << 8 | hostPort[len + 1]);
    constant::MetadataPtr m =
        metadataOf(constant::NetWork::TCP, targetOf(host, port), *stream, clientID, additions);
    // Only the second connect command asks for the stream to be kept for another request.
    auto request = std::make_shared<tcpRequestConn>(stream, command == snell::CommandConnectV2);
    co_await tunnel_->HandleTCPConn(request, std::move(m));
    // The tunnel may have returned without closing the request, or the closing task may still be
    // pending. Waiting here makes sure the response has ended before the next request is read from
    // the same stream.
    bool next = co_await request->Finish();
    co_return next;
}

Task<void> Listener::handleUDP(snell::ConnPtr stream, const std::vector<Addition>& additions) {
    const uint8_t ready[] = {snell::ResponseTunnel};
    // The client gets this byte before any datagram is read; replies then follow on the same
    // stream.
    if ((co_await stream->Write(ready)).err) co_return;
    auto s = std::make_shared<session>();
    s->stream = stream;
    s->local = proxyserver::NewAssociationAddr("Snell", stream->RemoteAddr());
    std::vector<uint8_t> buf(snell::MaxPayload);
    for (;;) {
        net::IoResult r = co_await stream->Read(buf);
        if (r.err) co_return;  // the end of the stream, the end marker, or a failure
        // Each read is parsed as one whole datagram with its target in front. One that cannot be
        // parsed ends the association.
        Result<snell::UDPRequest> req = snell::ParseUDPRequest(std::span(buf).first(r.n));
        if (!req) co_return;
        socks5::Addr target = req->ip ? socks5::AddrFromStdAddrPort(netip::AddrPort(*req->ip, req->port))
                                      : targetOf(req->host, req->port);
        constant::MetadataPtr m = metadataOf(constant::NetWork::UDP, target, *stream, "", additions);
        // Null for a target given by name; WriteBack then needs an address from its caller.
        net::AddrPtr dst = m->DstIP.IsValid() ? net::UDPAddr(netip::AddrPort(m->DstIP, m->DstPort)) : nullptr;
        // buf is overwritten by the next read while the tunnel may still hold this packet, so the
        // payload is copied.
        buf::Buffer payload = buf::Buffer::NewSize(req->payload.size());
        if (!req->payload.empty()) payload.Write(req->payload);
        auto packet = std::make_shared<udpPacket>(s, std::move(payload), std::move(dst));
        tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
    }
}

Result<std::shared_ptr<Listener>> New(SnellServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    // Zero stands for a version that was not set and becomes 4; after that only 1 to 5 are
    // accepted.
    if (config.Version == 0) config.Version = 4;
    if (config.Version < 1 || config.Version > 5)
        return gofmt::Errorf("snell inbound version %d is not supported", config.Version);
    if (config.Psk.empty()) return errors::New("snell inbound requires psk");
    if (!config.ObfsMode.empty() && config.ObfsMode != "http" && config.ObfsMode != "tls")
        return gofmt::Errorf("snell inbound obfs mode error: %s", config.ObfsMode);
    std::string modes;
    for (auto [on, name] : {std::pair{config.ShadowTLS, "shadow-tls"}, std::pair{config.ResTLS, "res-tls"},
                            std::pair{config.JLS, "jls"}}) {
        if (!on) continue;
        if (!modes.empty()) modes += ", ";
        modes += name;
    }
    // None of the names contains a comma, so one in the list means that at least two modes are on,
    // as in "shadow-tls, jls".
    if (modes.find(',') != std::string::npos)
        return gofmt::Errorf("security modes are mutually exclusive: %s", modes);
    // The TLS camouflage servers are not part of this build yet.
    if (!modes.empty()) return gofmt::Errorf("%s: not available yet", modes);

    std::shared_ptr<Listener> sl(new Listener());
    sl->tunnel_ = std::move(tunnel);
    sl->additions_ = std::move(additions);
    // Copied before config is moved away on the next line; the order of these two matters.
    sl->psk_.assign(config.Psk.begin(), config.Psk.end());
    sl->config_ = std::move(config);
    // Comes last, because a connection may arrive as soon as the socket is open, and HandleConn
    // reads the fields set above. The callback shares ownership of the listener.
    if (Error err = sl->sockets_.Open(*lc, sl->config_.Listen, nullptr, [sl](net::ConnPtr c) {
            return sl->HandleConn(std::move(c), sl->additions_);
        }))
        return err;
    return sl;
}

}  // namespace core::snelllistener
