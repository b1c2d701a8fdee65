// The requests above the framing, the client's session pool and the server's accept loop.
//
// Session request: [version][protocol], and with version 1 [padded] then, when padded, a 16-bit
// big-endian length and that many random bytes; the padding layer follows. Stream request: 16-bit
// big-endian flags (UDP, per-datagram address) and the destination as a SOCKS5 address. Stream
// answer: a status byte, 0 for success, else 1 and a varint-prefixed message.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/mux/session.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::mux {
namespace {

using detail::Be16;
using detail::PutBe16;

constexpr uint8_t kVersion0 = 0, kVersion1 = 1;
constexpr uint16_t kFlagUDP = 1, kFlagAddr = 2;
constexpr uint8_t kStatusSuccess = 0, kStatusError = 1;
constexpr size_t kMaxMessage = 1024;

Error Truncated(Error err) { return errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err; }

Task<Result<uint8_t>> ReadByte(net::Conn& c) {
    uint8_t b;
    net::IoResult r = co_await net::ReadFull(c, std::span(&b, 1));
    if (r.err) co_return r.err;
    co_return b;
}

// Reads the stream answer; nil for success. With messageOnly the status is known to be a failure
// and only its varint-prefixed message follows.
Task<Error> ReadStatus(net::Conn& c, bool messageOnly = false) {
    if (!messageOnly) {
        Result<uint8_t> status = co_await ReadByte(c);
        if (!status) co_return Truncated(status.Err());
        if (*status == kStatusSuccess) co_return Error();
        if (*status != kStatusError) co_return detail::ProtocolError("unknown stream status");
    }
    uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
        Result<uint8_t> b = co_await ReadByte(c);
        if (!b) co_return Truncated(b.Err());
        if (shift > 56) co_return detail::ProtocolError("bad message length");
        length |= uint64_t(*b & 0x7f) << shift;
        if (!(*b & 0x80)) break;
    }
    if (length > kMaxMessage) co_return detail::ProtocolError("error message too long");
    std::string message(length, '\0');
    net::IoResult r =
        co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(message.data()), length));
    if (r.err) co_return Truncated(r.err);
    co_return errors::New("remote error: " + message);
}

Task<Result<uint64_t>> ReadBe64(net::Conn& c) {
    uint8_t b[8];
    net::IoResult r = co_await net::ReadFull(c, b);
    if (r.err) co_return Truncated(r.err);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    co_return v;
}

void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// The client's side of the Brutal rate exchange on a new session: sends this end's receive rate,
// reads the server's; gives the rate this end may send at.
Task<Result<uint64_t>> BrutalExchange(Session& session, const BrutalOptions& brutal) {
    Result<net::ConnPtr> stream = co_await session.Open();
    if (!stream) co_return stream.Err();
    net::ConnPtr s = std::move(*stream);
    socks5::Addr addr = socks5::ParseAddr(std::string(kBrutalExchangeHost) + ":0");
    uint8_t request[2 + socks5::MaxAddrLen + 8] = {};
    std::ranges::copy(addr.Bytes(), request + 2);
    PutBe64(request + 2 + addr.Size(), brutal.receiveBps);
    net::IoResult w = co_await s->Write(std::span(request, 2 + addr.Size() + 8));
    Error err = w.err;
    if (!err) err = co_await ReadStatus(*s);
    Result<uint8_t> ok = err;
    if (!err) ok = co_await ReadByte(*s);
    if (!ok) {
        s->Close();
        co_return Truncated(ok.Err());
    }
    Result<uint64_t> serverReceive = uint64_t(0);
    if (*ok) {
        serverReceive = co_await ReadBe64(*s);
    } else {
        err = co_await ReadStatus(*s, true);
        serverReceive = err;
    }
    s->Close();
    if (!serverReceive) co_return serverReceive.Err();
    co_return std::min(brutal.sendBps, *serverReceive);
}

// The client's side of a stream: the server's answer comes before the first data.
class ClientConn final : public net::Conn {
  public:
    explicit ClientConn(net::ConnPtr stream) : s_(std::move(stream)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (!answered_) {
            Error err = co_await ReadStatus(*s_);
            if (err) co_return net::IoResult{0, err};
            answered_ = true;
        }
        co_return co_await s_->Read(p);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { co_return co_await s_->Write(p); }
    Error Close() override { return s_->Close(); }
    Error CloseWrite() override { return s_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return s_; }
    Task<Error> WaitReadable() override {
        if (!answered_) co_return net::ErrUnsupported;
        co_return co_await s_->WaitReadable();
    }
    net::IoResult TryRead(std::span<uint8_t> p) override {
        if (!answered_) return {0, net::ErrUnsupported};
        return s_->TryRead(p);
    }
    runtime::Loop* Home() const override { return s_->Home(); }

  private:
    net::ConnPtr s_;
    bool answered_ = false;
};

net::AddrPtr AddrOf(const socks5::Addr& a) {
    if (net::AddrPtr udp = a.UDPAddr()) return udp;
    std::span<const uint8_t> b = a.Bytes();
    if (b.size() < 4 || b[0] != 3) return nullptr;
    std::string host(reinterpret_cast<const char*>(b.data() + 2), b[1]);
    return std::make_shared<net::SocksAddr>(std::move(host), Be16(b.data() + b.size() - 2));
}

// Datagrams over a stream, each [address][16-bit length][payload].
class PacketStream final : public net::PacketConn {
  public:
    PacketStream(net::ConnPtr stream, bool answerFirst) : s_(std::move(stream)), answered_(!answerFirst) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        if (!answered_) {
            Error err = co_await ReadStatus(*s_);
            if (err) co_return net::ReadFromResult{0, nullptr, err};
            answered_ = true;
        }
        socks5::ReadAddrResult a = co_await socks5::ReadAddr(*s_, addr_);
        if (a.err) co_return net::ReadFromResult{0, nullptr, a.addr.empty() ? a.err : Truncated(a.err)};
        net::AddrPtr from = AddrOf(socks5::Addr(a.addr));
        uint8_t h[2];
        net::IoResult r = co_await net::ReadFull(*s_, h);
        if (r.err) co_return net::ReadFromResult{0, nullptr, Truncated(r.err)};
        r = co_await detail::ReadDatagram(*s_, Be16(h), p);  // a datagram larger than p is cut
        if (r.err) co_return net::ReadFromResult{0, nullptr, r.err};
        co_return net::ReadFromResult{r.n, from, Error()};
    }

    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
        if (a.Empty()) co_return net::IoResult{0, socks5::ErrInvalidAddress};
        if (p.size() > 0xffff) co_return net::IoResult{0, errors::New("datagram too large")};
        buf::Buffer frame = buf::Buffer::NewSize(a.Size() + 2 + p.size());
        frame.Write(a.Bytes());
        PutBe16(frame.Extend(2).data(), uint16_t(p.size()));
        frame.Write(p);
        net::IoResult r = co_await s_->Write(frame.Bytes());
        if (r.err) co_return net::IoResult{0, r.err};
        co_return net::IoResult{p.size(), Error()};
    }

    Error Close() override { return s_->Close(); }
    net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

  private:
    net::ConnPtr s_;
    bool answered_;
    uint8_t addr_[socks5::MaxAddrLen];
};

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
  public:
    ClientImpl(ClientOptions o, Protocol p) : o_(std::move(o)), protocol_(p) {
        if (o_.maxStreams == 0 && o_.maxConnections == 0) o_.minStreams = 8;
    }
    ~ClientImpl() override { Reset(); }

    Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx, std::string destination) override {
        Result<net::ConnPtr> stream = co_await OpenStream(std::move(ctx), destination, 0);
        if (!stream) co_return stream.Err();
        co_return net::ConnPtr(std::make_shared<ClientConn>(std::move(*stream)));
    }

    Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx, std::string destination) override {
        Result<net::ConnPtr> stream = co_await OpenStream(std::move(ctx), destination, kFlagUDP | kFlagAddr);
        if (!stream) co_return stream.Err();
        co_return net::PacketConnPtr(std::make_shared<PacketStream>(std::move(*stream), true));
    }

    void Reset() override {
        std::vector<SessionPtr> sessions;
        {
            std::lock_guard lock(mu_);
            sessions.swap(sessions_);
        }
        for (auto& s : sessions) s->Close();
    }

    size_t NumSessions() const override {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (auto& s : sessions_) n += !s->IsClosed();
        return n;
    }

  private:
    Task<Result<net::ConnPtr>> OpenStream(runtime::ContextPtr ctx, const std::string& destination,
                                          uint16_t flags) {
        socks5::Addr addr = socks5::ParseAddr(destination);
        if (addr.Empty()) co_return socks5::ErrInvalidAddress;
        Result<SessionPtr> session = co_await Pick(std::move(ctx));
        if (!session) co_return session.Err();
        Result<net::ConnPtr> stream = co_await (*session)->Open();
        if (!stream) co_return stream.Err();
        uint8_t request[2 + socks5::MaxAddrLen];
        PutBe16(request, flags);
        std::ranges::copy(addr.Bytes(), request + 2);
        net::IoResult r = co_await (*stream)->Write(std::span(request, 2 + addr.Size()));
        if (r.err) {
            (*stream)->Close();
            co_return r.err;
        }
        co_return std::move(*stream);
    }

    // Chooses a session with room, or makes one; one task at a time, so that concurrent dials do not
    // open more sessions than the limits allow.
    Task<Result<SessionPtr>> Pick(runtime::ContextPtr ctx) {
        auto self = shared_from_this();
        runtime::AsyncLockGuard guard = co_await runtime::Acquire(pickMu_);
        SessionPtr least;
        size_t count = 0;
        {
            std::lock_guard lock(mu_);
            std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
            count = sessions_.size();
            for (auto& s : sessions_) {
                if (!least || s->NumStreams() < least->NumStreams()) least = s;
            }
        }
        if (least) {
            size_t streams = least->NumStreams();
            if (o_.maxStreams > 0 ? streams < size_t(o_.maxStreams) : streams < size_t(o_.minStreams)) {
                co_return least;
            }
            if (o_.maxConnections > 0 && count >= size_t(o_.maxConnections)) co_return least;
        }
        Result<SessionPtr> made = co_await NewSessionConn(std::move(ctx));
        if (!made) co_return made.Err();
        std::lock_guard lock(mu_);
        sessions_.push_back(*made);
        co_return std::move(*made);
    }

    Task<Result<SessionPtr>> NewSessionConn(runtime::ContextPtr ctx) {
        if (!o_.dialer) co_return errors::New("mux: no dialer");
        if (!ctx) ctx = runtime::Context::Background();
        Result<net::ConnPtr> conn = co_await o_.dialer(std::move(ctx));
        if (!conn) co_return conn.Err();
        uint8_t request[5 + 255];
        size_t n = 0;
        request[n++] = o_.padding ? kVersion1 : kVersion0;
        request[n++] = uint8_t(protocol_);
        if (o_.padding) {
            std::minstd_rand rng{std::random_device{}()};
            uint16_t pad = uint16_t(std::uniform_int_distribution<int>(0, 255)(rng));
            request[n++] = 1;
            PutBe16(request + n, pad);
            n += 2;
            for (uint16_t i = 0; i < pad; i++) request[n++] = uint8_t(rng());
        }
        (*conn)->SetWriteDeadline(std::chrono::steady_clock::now() + o_.tcpTimeout);
        net::IoResult r = co_await (*conn)->Write(std::span(request, n));
        (*conn)->SetWriteDeadline({});
        if (r.err) {
            (*conn)->Close();
            co_return r.err;
        }
        net::ConnPtr raw = *conn;
        net::ConnPtr c = o_.padding ? NewPaddingConn(std::move(*conn)) : std::move(*conn);
        SessionPtr session = NewSession(std::move(c), protocol_, true);
        if (o_.brutal.enabled) {
            Result<uint64_t> sendBps = co_await BrutalExchange(*session, o_.brutal);
            if (!sendBps) {
                session->Close();
                co_return errors::Wrap("brutal exchange: " + sendBps.Err().Message(), sendBps.Err());
            }
            if (Error err = SetBrutal(*raw, *sendBps)) {
                log::Debugln("[Mux] TCP Brutal at client not set: %s", err);
            } else {
                log::Debugln("[Mux] TCP Brutal at client: sending at %d B/s", *sendBps);
            }
        }
        co_return session;
    }

    ClientOptions o_;
    const Protocol protocol_;
    runtime::AsyncMutex pickMu_;
    mutable std::mutex mu_;  // guards sessions_; Reset may come from any thread
    std::vector<SessionPtr> sessions_;
};

// The server's side of the rate exchange, on the stream that asked for it.
Task<void> ServeBrutalExchange(net::ConnPtr stream, net::Conn& sessionConn, const BrutalOptions& brutal) {
    Result<uint64_t> clientReceive = co_await ReadBe64(*stream);
    if (!clientReceive) {
        stream->Close();
        co_return;
    }
    std::string refusal;
    if (!brutal.enabled) {
        refusal = "brutal is not enabled by the server";
    } else if (const uint64_t sendBps = std::min(brutal.sendBps, *clientReceive);
               Error err = SetBrutal(sessionConn, sendBps)) {
        refusal = "enable TCP Brutal: " + err.Message();
        log::Debugln("[Mux] TCP Brutal at server not set: %s", err);
    } else {
        log::Debugln("[Mux] TCP Brutal at server: sending at %d B/s", sendBps);
    }
    uint8_t answer[1 + 10 + kMaxMessage];
    size_t n = 0;
    answer[n++] = refusal.empty() ? 1 : 0;
    if (refusal.empty()) {
        PutBe64(answer + n, brutal.receiveBps);
        n += 8;
    } else {
        refusal.resize(std::min(refusal.size(), kMaxMessage));
        for (uint64_t len = refusal.size();; len >>= 7) {
            answer[n++] = uint8_t(len & 0x7f) | (len >= 0x80 ? 0x80 : 0);
            if (len < 0x80) break;
        }
        std::memcpy(answer + n, refusal.data(), refusal.size());
        n += refusal.size();
    }
    (void)co_await stream->Write(std::span(answer, n));
    stream->Close();
}

Task<void> ServeStream(net::ConnPtr stream, StreamHandler handler,
                       std::shared_ptr<const ServeOptions> options, net::ConnPtr sessionConn) {
    uint8_t h[2];
    net::IoResult r = co_await net::ReadFull(*stream, h);
    if (r.err) {
        stream->Close();
        co_return;
    }
    uint16_t flags = Be16(h);
    socks5::AddrResult a = co_await socks5::ReadAddr0(*stream);
    if (a.err) {
        stream->Close();
        co_return;
    }
    uint8_t ok = kStatusSuccess;
    r = co_await stream->Write(std::span(&ok, 1));
    if (r.err) {
        stream->Close();
        co_return;
    }
    if (a.addr.String() == std::string(kBrutalExchangeHost) + ":0") {
        co_await ServeBrutalExchange(std::move(stream), *sessionConn, options->brutal);
        co_return;
    }
    ServerStream s;
    s.destination = a.addr.String();
    if (flags & kFlagUDP) {
        s.packets = std::make_shared<PacketStream>(std::move(stream), false);
    } else {
        s.stream = std::move(stream);
    }
    co_await handler(std::move(s));
}

}  // namespace

Result<ClientPtr> NewClient(ClientOptions options) {
    Result<Protocol> p = ParseProtocol(options.protocol);
    if (!p) return p.Err();
    return ClientPtr(std::make_shared<ClientImpl>(std::move(options), *p));
}

Task<Error> ServeConn(net::ConnPtr conn, StreamHandler handler, ServeOptions options) {
    Result<uint8_t> version = co_await ReadByte(*conn);
    if (!version) co_return Truncated(version.Err());
    if (*version > kVersion1) co_return detail::ProtocolError("unsupported session version");
    Result<uint8_t> protocol = co_await ReadByte(*conn);
    if (!protocol) co_return Truncated(protocol.Err());
    if (*protocol > uint8_t(Protocol::kH2Mux)) co_return detail::ProtocolError("unknown session protocol");
    bool padded = false;
    if (*version == kVersion1) {
        Result<uint8_t> flag = co_await ReadByte(*conn);
        if (!flag) co_return Truncated(flag.Err());
        padded = *flag != 0;
        if (padded) {
            uint8_t h[2];
            net::IoResult r = co_await net::ReadFull(*conn, h);
            if (r.err) co_return Truncated(r.err);
            std::vector<uint8_t> pad(Be16(h));
            r = co_await net::ReadFull(*conn, pad);
            if (r.err) co_return Truncated(r.err);
        }
    }
    if (options.padding && !padded) co_return errors::New("non-padded connection rejected");
    net::ConnPtr raw = conn;
    if (padded) conn = NewPaddingConn(std::move(conn));
    SessionPtr session = NewSession(std::move(conn), Protocol(*protocol), false);
    auto shared = std::make_shared<const ServeOptions>(std::move(options));
    for (;;) {
        Result<net::ConnPtr> stream = co_await session->Accept();
        if (!stream) {
            session->Close();
            co_return errors::Is(stream.Err(), ErrSessionClosed) ? Error() : stream.Err();
        }
        runtime::Loop& home = *(*stream)->Home();
        runtime::Spawn(runtime::LoopExecutor(home), ServeStream(std::move(*stream), handler, shared, raw));
    }
}

}  // namespace core::mux
