#include "core/engine/transport/gost/gost.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/vmess/tls.h"

namespace core::gost {

namespace {

void putU16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

Error addFeature(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data) {
    if (data.size() > MaxLength) return errors::New("gost relay feature payload too large");
    out.push_back(type);
    putU16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return Error();
}

// Discards n bytes of r through a small stack buffer.
Task<Error> skip(net::Conn& r, size_t n) {
    uint8_t scratch[512];
    while (n > 0) {
        const size_t k = std::min(n, sizeof scratch);
        if (net::IoResult got = co_await net::ReadFull(r, std::span(scratch, k)); got.err) co_return got.err;
        n -= k;
    }
    co_return Error();
}

}  // namespace

Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view address) {
    Result<netip::HostPort> hp = netip::SplitHostPort(address);
    if (!hp) return gofmt::Errorf("invalid relay target address %q: %w", address, hp.Err());
    const std::string& portText = hp->port;
    unsigned long port = 0;
    bool ok = !portText.empty() && portText.size() <= 5;
    for (char c : portText) {
        if (c < '0' || c > '9') ok = false;
        port = port * 10 + unsigned(c - '0');
    }
    if (!ok || port > 65535) return gofmt::Errorf("invalid relay target port in %q", address);

    std::vector<uint8_t> out;
    if (Result<netip::Addr> ip = netip::ParseAddr(hp->host); ip) {
        if (ip->Is4() || ip->Is4In6()) {
            out.push_back(0x01);
            const std::array<uint8_t, 4> a = ip->As4();
            out.insert(out.end(), a.begin(), a.end());
        } else {
            out.push_back(0x04);
            const std::array<uint8_t, 16> a = ip->As16();
            out.insert(out.end(), a.begin(), a.end());
        }
    } else {
        if (hp->host.size() >= 256) return errors::New("relay target host too long");
        out.push_back(0x03);
        out.push_back(uint8_t(hp->host.size()));
        out.insert(out.end(), hp->host.begin(), hp->host.end());
    }
    putU16(out, port);
    return out;
}

Result<std::vector<uint8_t>> BuildRelayRequest(bool udp, std::string_view target, std::string_view username,
                                               std::string_view password) {
    std::vector<uint8_t> req = {Version, uint8_t(udp ? CmdConnect | FlagUDP : CmdConnect), 0, 0};
    if (!username.empty() || !password.empty()) {
        if (username.size() > 255 || password.size() > 255)
            return errors::New("gost relay username or password too long");
        std::vector<uint8_t> auth;
        auth.push_back(uint8_t(username.size()));
        auth.insert(auth.end(), username.begin(), username.end());
        auth.push_back(uint8_t(password.size()));
        auth.insert(auth.end(), password.begin(), password.end());
        if (Error err = addFeature(req, FeatureUserAuth, auth)) return err;
    }
    if (!target.empty()) {
        Result<std::vector<uint8_t>> addr = EncodeRelayAddr(target);
        if (!addr) return addr.Err();
        if (Error err = addFeature(req, FeatureAddr, *addr)) return err;
    }
    const uint8_t network[2] = {0, uint8_t(udp ? NetworkUDP : NetworkTCP)};
    if (Error err = addFeature(req, FeatureNetwork, network)) return err;
    const size_t total = req.size() - 4;
    if (total > MaxLength) return errors::New("gost relay feature list too large");
    req[2] = uint8_t(total >> 8);
    req[3] = uint8_t(total);
    return req;
}

Task<Error> WriteRelayRequest(net::Conn& w, bool udp, std::string_view target, std::string_view username,
                              std::string_view password) {
    Result<std::vector<uint8_t>> req = BuildRelayRequest(udp, target, username, password);
    if (!req) co_return req.Err();
    co_return (co_await w.Write(*req)).err;
}

std::string_view StatusText(uint8_t status) {
    static constexpr std::string_view kTexts[] = {
        "success",
        "bad request",
        "unauthorized",
        "forbidden",
        "timeout",
        "service unavailable",
        "host unreachable",
        "network unreachable",
        "internal server error",
    };
    return status < std::size(kTexts) ? kTexts[status] : "unknown";
}

Task<Error> ReadRelayConnectResponse(net::Conn& r) {
    uint8_t head[4];
    if (net::IoResult got = co_await net::ReadFull(r, head); got.err) co_return got.err;
    if (head[0] != Version) co_return gofmt::Errorf("gost relay bad version: %d", int(head[0]));
    if (head[1] != 0)
        co_return gofmt::Errorf("gost relay connect failed with status 0x%02x (%s)", int(head[1]),
                                StatusText(head[1]));
    co_return co_await skip(r, size_t(head[2]) << 8 | head[3]);
}

struct RelayPacketConn::Lock {
    runtime::AsyncMutex mu;
};

RelayPacketConn::RelayPacketConn(net::ConnPtr stream, net::AddrPtr target)
    : stream_(std::move(stream)), target_(std::move(target)), wmu_(std::make_unique<Lock>()) {}

RelayPacketConn::~RelayPacketConn() = default;

Task<net::ReadFromResult> RelayPacketConn::ReadFrom(std::span<uint8_t> p) {
    uint8_t head[2];
    if (net::IoResult got = co_await net::ReadFull(*stream_, head); got.err)
        co_return net::ReadFromResult{0, nullptr, got.err};
    const size_t length = size_t(head[0]) << 8 | head[1];
    const size_t n = std::min(length, p.size());
    if (net::IoResult got = co_await net::ReadFull(*stream_, p.first(n)); got.err)
        co_return net::ReadFromResult{0, nullptr, got.err};
    Error err = co_await skip(*stream_, length - n);
    if (err) co_return net::ReadFromResult{0, nullptr, err};
    co_return net::ReadFromResult{n, target_, Error()};
}

Task<net::IoResult> RelayPacketConn::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    if (p.size() > MaxLength)
        co_return net::IoResult{0, gofmt::Errorf("gost relay udp packet too large: %d", p.size())};
    if (addr && addr->String() != target_->String())
        co_return net::IoResult{0, gofmt::Errorf("gost relay udp association is bound to %s, got %s",
                                                 target_->String(), addr->String())};
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(wmu_->mu);
    const uint8_t head[2] = {uint8_t(p.size() >> 8), uint8_t(p.size())};
    if (net::IoResult w = co_await stream_->Write(head); w.err) co_return net::IoResult{0, w.err};
    if (!p.empty()) {
        if (net::IoResult w = co_await stream_->Write(p); w.err) co_return net::IoResult{0, w.err};
    }
    co_return net::IoResult{p.size(), Error()};
}

namespace {

// One smux stream whose close also ends its session: every relay dial has a session of its own.
class muxConn final : public net::Conn {
  public:
    muxConn(net::ConnPtr stream, mux::SessionPtr session)
        : stream_(std::move(stream)), session_(std::move(session)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override { return stream_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return stream_->Write(p); }
    Error Close() override {
        Error err = stream_->Close();
        Error serr = session_->Close();
        return err ? err : serr;
    }
    Error CloseWrite() override { return stream_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    Task<Error> WaitReadable() override { return stream_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return stream_->TryRead(p); }
    net::ConnPtr Upstream() const override { return stream_; }
    runtime::Loop* Home() const override { return stream_->Home(); }

  private:
    net::ConnPtr stream_;
    mux::SessionPtr session_;
};

}  // namespace

Task<Result<net::ConnPtr>> OpenMuxStream(net::ConnPtr conn) {
    mux::SessionPtr session = mux::NewSession(std::move(conn), mux::Protocol::kSmux, true);
    Result<net::ConnPtr> stream = co_await session->Open();
    if (!stream) {
        (void)session->Close();
        co_return stream.Err();
    }
    co_return net::ConnPtr(std::make_shared<muxConn>(std::move(*stream), std::move(session)));
}

namespace {

class relayDialer final : public constant::Dialer {
  public:
    relayDialer(constant::DialerPtr base, RelayOption option)
        : base_(std::move(base)), option_(std::move(option)) {}

    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                           std::string address) override {
        if (!network.starts_with("tcp"))
            co_return gofmt::Errorf("gost relay only supports tcp dial, got %s", network);
        co_return co_await open(std::move(ctx), false, address);
    }

    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string,
                                                  netip::AddrPort target) override {
        if (!network.starts_with("udp"))
            co_return gofmt::Errorf("gost relay only supports udp packet dial, got %s", network);
        if (!target.IsValid()) co_return errors::New("gost relay udp target address is required");
        Result<net::ConnPtr> c = co_await open(std::move(ctx), true, target.String());
        if (!c) co_return c.Err();
        co_return net::PacketConnPtr(std::make_shared<RelayPacketConn>(std::move(*c), net::UDPAddr(target)));
    }

  private:
    // The server stream, the request and its answer; the stream is closed on any failure.
    Task<Result<net::ConnPtr>> open(ContextPtr ctx, bool udp, const std::string& target) {
        Result<net::ConnPtr> c = co_await dialRelayServer(ctx, target);
        if (!c) co_return c.Err();
        // A server that never answers is ended by the dial's context.
        net::ContextDoneFunc done;
        if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, *c);
        const std::string_view sent = option_.Forward ? std::string_view() : std::string_view(target);
        Error err = co_await WriteRelayRequest(**c, udp, sent, option_.Username, option_.Password);
        if (!err) err = co_await ReadRelayConnectResponse(**c);
        if (done) co_await done(&err);
        if (err) {
            (void)(*c)->Close();
            co_return err;
        }
        co_return c;
    }

    std::string serverName(const std::string& dialled) const {
        if (!option_.SNI.empty()) return option_.SNI;
        if (!option_.Server.empty()) return option_.Server;
        Result<netip::HostPort> hp = netip::SplitHostPort(dialled);
        return hp ? hp->host : dialled;
    }

    Task<Result<net::ConnPtr>> dialRelayServer(ContextPtr ctx, const std::string& target) {
        static const Error required = errors::New("gost relay server and port are required");
        std::string addr;
        if (!option_.Server.empty() || option_.Port > 0) {
            if (option_.Server.empty() || option_.Port <= 0) co_return required;
            addr = netip::JoinHostPort(option_.Server, std::to_string(option_.Port));
        } else if (option_.Forward) {
            addr = target;
        }
        if (addr.empty()) co_return required;

        Result<net::ConnPtr> raw = co_await base_->DialContext(ctx, "tcp", addr);
        if (!raw) co_return raw.Err();
        net::ConnPtr c = std::move(*raw);
        if (option_.TLS) {
            vmess::TLSConfig cfg;
            cfg.Host = serverName(addr);
            cfg.SkipCertVerify = option_.SkipCertVerify;
            cfg.NameCertVerify = option_.NameCertVerify;
            cfg.FingerPrint = option_.Fingerprint;
            cfg.Certificate = option_.Certificate;
            cfg.PrivateKey = option_.PrivateKey;
            cfg.ClientFingerprint = option_.ClientFingerprint;
            Result<net::ConnPtr> secured = co_await vmess::StreamTLSConn(ctx, c, cfg);
            if (!secured) {
                (void)c->Close();
                co_return secured.Err();
            }
            c = std::move(*secured);
        }
        if (!option_.Mux) co_return c;
        co_return co_await OpenMuxStream(std::move(c));
    }

    constant::DialerPtr base_;
    RelayOption option_;
};

}  // namespace

constant::DialerPtr NewRelayDialer(constant::DialerPtr base, RelayOption option) {
    return std::make_shared<relayDialer>(std::move(base), std::move(option));
}

}  // namespace core::gost
