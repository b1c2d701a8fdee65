#include "tests/support/masque/connect_ip_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/masque/masque.h"
#include "platform/netstack/netstack.h"

namespace tests::support {

namespace asio = boost::asio;
namespace net = core::net;
namespace http2 = core::http2;
namespace runtime = core::runtime;
namespace masque = core::masque;

namespace {

class EchoPort final : public PacketPort {
  public:
    explicit EchoPort(bool reflect) : reflect_(reflect), queue_(runtime::GetExecutor(), 1024) {}
    Task<Result<size_t>> Read(std::span<uint8_t> p) override {
        auto [ec, packet] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return net::ErrClosed;
        const size_t n = std::min(p.size(), packet.size());
        std::copy_n(packet.begin(), n, p.begin());
        co_return n;
    }
    Task<Error> Write(std::span<const uint8_t> p) override {
        std::vector<uint8_t> packet(p.begin(), p.end());
        if (reflect_) Reflect(packet);
        if (!queue_.try_send(boost::system::error_code(), std::move(packet))) {
            co_return core::errors::New("echo port full");
        }
        co_return Error();
    }
    void Close() override { queue_.close(); }

  private:
    // Swapping both pairs keeps every checksum valid (the sums do not depend on the order).
    static void Reflect(std::vector<uint8_t>& p) {
        if (p.empty()) return;
        size_t addr = 0, len = 0, ports = 0;
        uint8_t proto = 0;
        if (p[0] >> 4 == 4 && p.size() >= 20) {
            addr = 12, len = 4, ports = size_t(p[0] & 0x0f) * 4, proto = p[9];
        } else if (p[0] >> 4 == 6 && p.size() >= 40) {
            addr = 8, len = 16, ports = 40, proto = p[6];
        } else {
            return;
        }
        std::swap_ranges(p.begin() + ptrdiff_t(addr), p.begin() + ptrdiff_t(addr + len),
                         p.begin() + ptrdiff_t(addr + len));
        if ((proto == 6 || proto == 17) && p.size() >= ports + 4) {
            std::swap_ranges(p.begin() + ptrdiff_t(ports), p.begin() + ptrdiff_t(ports + 2),
                             p.begin() + ptrdiff_t(ports + 2));
        }
    }
    bool reflect_;
    runtime::Chan<std::vector<uint8_t>> queue_;
};

class TunPort final : public PacketPort {
  public:
    explicit TunPort(int fd) : fd_(::dup(fd)) {
        if (fd_ < 0) throw std::runtime_error("dup of the TUN descriptor failed");
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~TunPort() override {
        if (!desc_ && fd_ >= 0) ::close(fd_);
    }
    Task<Result<size_t>> Read(std::span<uint8_t> p) override {
        co_await bind();
        auto [ec, n] = co_await desc_->async_read_some(asio::buffer(p.data(), p.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return core::errors::New("tun read: " + ec.message());
        co_return n;
    }
    Task<Error> Write(std::span<const uint8_t> p) override {
        co_await bind();
        auto [ec, n] = co_await desc_->async_write_some(asio::buffer(p.data(), p.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        // A packet the kernel refuses is dropped, as a link would.
        (void)ec;
        (void)n;
        co_return Error();
    }
    size_t TryRead(std::span<uint8_t> p) override {
        if (closed_) return 0;
        const ssize_t n = ::read(fd_, p.data(), p.size());
        return n > 0 ? size_t(n) : 0;
    }
    void Close() override {
        if (desc_) {
            boost::system::error_code ec;
            desc_->cancel(ec);
        }
        closed_ = true;
    }

  private:
    // The descriptor joins the reactor of the first task that uses it.
    Task<void> bind() {
        if (!desc_) desc_.emplace(co_await asio::this_coro::executor, fd_);
    }
    int fd_;
    std::optional<asio::posix::stream_descriptor> desc_;
    bool closed_ = false;
};

// The server's way back: packets from the port as DATAGRAM capsules.
Task<void> PumpBack(http2::StreamPtr stream, PacketPortPtr port, bool junkFirst, runtime::Signal done) {
    std::vector<uint8_t> b(masque::kMaxCapsuleLength + 16);
    if (junkFirst) {
        // Type 0x1234 (a two-byte number) with three bytes, then a packet too short to be IPv4.
        std::vector<uint8_t> junk = {0x52, 0x34, 0x03, 'a', 'b', 'c', 0x00, 19, 0x45};
        junk.resize(junk.size() + 18);
        if ((co_await stream->Write(junk)).err) {
            done.Fire();
            co_return;
        }
    }
    constexpr size_t kHead = 8;
    // Packets already waiting behind the first go in the same write, each after a three-byte
    // head (a two-byte length: a TUN device's packets are far below 16,384 bytes).
    constexpr size_t kShortHead = 3, kBatchRoom = 16384 + kShortHead;
    for (;;) {
        Result<size_t> n =
            co_await port->Read(std::span<uint8_t>(b).subspan(kHead, masque::kMaxCapsuleLength));
        if (!n) break;
        const size_t head = 1 + masque::VarintLen(*n);
        b[kHead - head] = uint8_t(masque::kCapsuleDatagram);
        masque::PutVarint(&b[kHead - head + 1], *n);
        size_t end = kHead + *n;
        while (b.size() - end >= kBatchRoom) {
            const size_t more = port->TryRead(std::span<uint8_t>(b).subspan(end + kShortHead, kBatchRoom - kShortHead));
            if (more == 0) break;
            b[end] = uint8_t(masque::kCapsuleDatagram);
            b[end + 1] = uint8_t(0x40 | more >> 8);
            b[end + 2] = uint8_t(more);
            end += kShortHead + more;
        }
        if ((co_await stream->Write(std::span<const uint8_t>(b).subspan(kHead - head, end - (kHead - head)))).err)
            break;
    }
    done.Fire();
}

Task<void> ServeTunnel(std::shared_ptr<ConnectIpServer::State> state, http2::StreamPtr stream) {
    if (!state) co_return;
    const http2::Request& req = stream->Req();
    {
        std::lock_guard lock(state->mu);
        state->requests.push_back(req);
        state->open.push_back(stream);
    }
    if (req.method != "CONNECT" || http2::Get(req.headers, "cf-connect-proto") != "cf-connect-ip") {
        (void)stream->Respond(400, {});
        co_return;
    }
    const int status = state->options.status;
    if (stream->Respond(status, {}) || status < 200 || status > 299) co_return;
    PacketPortPtr port = state->options.port ? state->options.port() : NewEchoPort();
    runtime::Signal back;
    runtime::Spawn(PumpBack(stream, port, state->options.junkFirst, back));
    masque::CapsuleReader reader(*stream);
    std::vector<uint8_t> b(masque::kMaxCapsuleLength);
    for (;;) {
        Result<masque::CapsuleReader::Datagram> d = co_await reader.ReadDatagram(b);
        if (!d) break;
        if (d->fits && d->length > 0)
            (void)co_await port->Write(std::span<const uint8_t>(b).first(d->length));
    }
    port->Close();
    (void)stream->Close();
    co_await back.Wait();
    state->ended.fetch_add(1);
}

// ---- HTTP/3 ----

Task<void> PumpBackH3(core::quic::ConnectionPtr conn, uint64_t qsid, PacketPortPtr port, bool junkFirst,
                      runtime::Signal done) {
    std::vector<uint8_t> b(masque::kMaxCapsuleLength + 16);
    const size_t head = masque::VarintLen(qsid) + 1;
    masque::PutVarint(b.data(), qsid);
    if (junkFirst) {
        b[head - 1] = 5;  // a context nobody registered
        (void)co_await conn->SendDatagram(std::span<const uint8_t>(b).first(head + 20));
        b[head - 1] = 0;
        b[head] = 0x45;  // 19 bytes: too short for IPv4
        (void)co_await conn->SendDatagram(std::span<const uint8_t>(b).first(head + 19));
    }
    b[head - 1] = 0;
    for (;;) {
        Result<size_t> n =
            co_await port->Read(std::span<uint8_t>(b).subspan(head, masque::kMaxCapsuleLength));
        if (!n) break;
        // The packets already waiting are queued before the connection next sends.
        Error err;
        for (size_t len = *n; len > 0 && (!err || core::errors::As<core::quic::DatagramTooLargeError>(err));
             len = port->TryRead(std::span<uint8_t>(b).subspan(head, masque::kMaxCapsuleLength))) {
            err = co_await conn->SendDatagram(std::span<const uint8_t>(b).first(head + len));
            // The path's discovery may not have found room for it yet: a moment later it may have.
            for (int tries = 0; tries < 100 && core::errors::As<core::quic::DatagramTooLargeError>(err) &&
                                len + head <= size_t(masque::kMaxPacketSize) - 48;
                 ++tries) {
                co_await runtime::Sleep(std::chrono::milliseconds(20));
                err = co_await conn->SendDatagram(std::span<const uint8_t>(b).first(head + len));
            }
        }
        if (err && !core::errors::As<core::quic::DatagramTooLargeError>(err)) break;
    }
    done.Fire();
}

Task<void> WatchStream(core::quic::StreamPtr s, runtime::CancelFunc end) {
    uint8_t b[512];
    for (;;) {
        net::IoResult r = co_await s->Read(b);
        if (r.err) break;
    }
    end();
}

Task<void> ServeH3Stream(std::shared_ptr<ConnectIpServer::State> state, std::shared_ptr<masque::H3Conn> h3,
                         core::quic::StreamPtr s) {
    Result<std::vector<http2::Field>> fields = co_await masque::ReadHeaders(*s);
    if (!fields) co_return;
    http2::Request req;
    for (http2::Field& f : *fields) {
        if (f.name == ":method") {
            req.method = f.value;
        } else if (f.name == ":scheme") {
            req.scheme = f.value;
        } else if (f.name == ":authority") {
            req.authority = f.value;
        } else if (f.name == ":path") {
            req.path = f.value;
        } else {
            req.headers.push_back(f);
        }
    }
    const bool good = req.method == "CONNECT" && http2::Get(req.headers, ":protocol") == "cf-connect-ip";
    {
        std::lock_guard lock(state->mu);
        state->requests.push_back(req);
        state->open.push_back(s);
    }
    const int status = good ? state->options.status : 400;
    std::vector<http2::Field> answer = {{":status", std::to_string(status)}};
    if (Error err = co_await masque::WriteHeaders(*s, answer)) co_return;
    if (status < 200 || status > 299) {
        (void)s->CloseWrite();
        co_return;
    }
    if (state->options.junkFirst) {
        std::vector<uint8_t> capsule = {0x52, 0x34, 0x03, 'a', 'b', 'c'};
        (void)co_await s->Write(masque::DataFrame(capsule));
    }
    PacketPortPtr port = state->options.port ? state->options.port() : NewEchoPort();
    const uint64_t qsid = uint64_t(s->StreamID()) / 4;
    auto [ctx, end] = runtime::WithCancel(runtime::Context::Background());
    runtime::Spawn(WatchStream(s, end));
    runtime::Signal back;
    runtime::Spawn(PumpBackH3(h3->Conn(), qsid, port, state->options.junkFirst, back));
    std::vector<uint8_t> b(masque::kMaxCapsuleLength + 16);
    for (;;) {
        Result<size_t> n = co_await h3->Conn()->ReceiveDatagram(ctx, b);
        if (!n) break;
        std::optional<masque::CapsuleHead> head =
            masque::ParseCapsuleHead(std::span<const uint8_t>(b).first(*n));
        if (!head || head->type != qsid || head->length != 0) continue;
        (void)co_await port->Write(std::span<const uint8_t>(b).subspan(head->size, *n - head->size));
    }
    port->Close();
    (void)s->CloseWrite();
    co_await back.Wait();
    state->ended.fetch_add(1);
}

Task<void> ServeH3(std::weak_ptr<ConnectIpServer::State> weak, core::quic::ConnectionPtr c) {
    std::vector<std::pair<uint64_t, uint64_t>> settings = {{masque::kSettingEnableConnectProtocol, 1},
                                                           {masque::kSettingH3Datagram, 1}};
    Result<std::shared_ptr<masque::H3Conn>> h3 = co_await masque::H3Conn::New(c, std::move(settings));
    if (!h3) co_return;
    for (;;) {
        Result<core::quic::StreamPtr> s = co_await c->AcceptStream(nullptr);
        if (!s) co_return;
        std::shared_ptr<ConnectIpServer::State> state = weak.lock();
        if (!state) co_return;
        runtime::Spawn(ServeH3Stream(std::move(state), *h3, *s));
    }
}

Task<void> AcceptH3(core::quic::ListenerPtr l, std::weak_ptr<ConnectIpServer::State> weak) {
    for (;;) {
        Result<core::quic::ConnectionPtr> c = co_await l->Accept(nullptr);
        if (!c) co_return;
        runtime::Spawn(ServeH3(weak, *c));
    }
}

Task<void> ServeOne(std::shared_ptr<ConnectIpServer::State> state, net::ConnPtr c, core::stdtls::ConfigPtr tls,
                    http2::Handler handler) {
    if (!state) {
        (void)c->Close();
        co_return;
    }
    net::ConnPtr conn = core::stdtls::Server(std::move(c), std::move(tls));
    {
        std::lock_guard lock(state->mu);
        state->conns.push_back(conn);
        ++state->serving;
    }
    (void)co_await http2::ServeConn(std::move(conn), std::move(handler));
    std::lock_guard lock(state->mu);
    --state->serving;
    state->served.notify_all();
}

Task<void> Accept(net::ListenerPtr l, net::ConnHandler serve) {
    (void)co_await net::Serve(std::move(l), std::move(serve));
}

}  // namespace

PacketPortPtr NewEchoPort() { return std::make_shared<EchoPort>(false); }
PacketPortPtr NewReflectPort() { return std::make_shared<EchoPort>(true); }
PacketPortPtr NewTunPort(int fd) { return std::make_shared<TunPort>(fd); }

namespace {

Task<void> RelayConnect(std::shared_ptr<L4ProxyServer::Counts> counts, core::http3::ServerStreamPtr st) {
    counts->requests.fetch_add(1);
    net::Dialer d;
    Result<net::ConnPtr> up = co_await d.DialContext(runtime::Context::Background(), "tcp", st->Req().Authority);
    if (!up) {
        (void)st->Respond(502, {});
        co_return;
    }
    if (st->Respond(200, {})) {
        (void)(*up)->Close();
        co_return;
    }
    co_await net::Relay(st, *up);
}

}  // namespace

L4ProxyServer::L4ProxyServer(const std::string& certPem, const std::string& keyPem) {
    core::quic::TlsConfig tls;
    tls.certificatePem = certPem;
    tls.privateKeyPem = keyPem;
    tls.alpn = {"h3"};
    tls.clientAuth = core::quic::TlsConfig::ClientAuth::Require;
    tls.verifyPeer = [](const std::vector<std::vector<uint8_t>>&) { return Error(); };
    auto udp = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!udp) throw std::runtime_error(udp.Err().Message());
    auto l = runtime::RunSync([&]() -> Task<Result<core::quic::ListenerPtr>> {
        co_return core::quic::Listen(*udp, tls, core::quic::Config{});
    });
    if (!l) throw std::runtime_error(l.Err().Message());
    port_ = (*l)->Addr()->AddrPort()->Port();
    quic_ = *l;
    core::http3::ServerOptions options;
    options.streamHandler = [counts = counts_](core::http3::ServerStreamPtr st) {
        return RelayConnect(counts, std::move(st));
    };
    runtime::SpawnOn(runtime::LoopAt(0),
                     [](core::quic::ListenerPtr l, core::http3::ServerOptions options,
                        std::shared_ptr<Counts> counts) -> Task<void> {
                         for (;;) {
                             auto c = co_await l->Accept(nullptr);
                             if (!c) co_return;
                             counts->connections.fetch_add(1);
                             runtime::Spawn(core::http3::ServeConn(*c, options));
                         }
                     }(*l, std::move(options), counts_));
}

L4ProxyServer::~L4ProxyServer() { std::static_pointer_cast<core::quic::Listener>(quic_)->CloseAll(); }

MasqueIdentities NewMasqueIdentities() {
    MasqueIdentities ids{NewMasqueKey(), NewMasqueKey(), "", ""};
    Result<masque::ECKey> priv = masque::ParsePrivateKey(ids.server.privateKey);
    if (!priv) throw std::runtime_error(priv.Err().Message());
    Result<core::quic::TlsConfig> side = masque::PrepareTlsConfig(*priv, *priv, "", true);
    if (!side) throw std::runtime_error(side.Err().Message());
    ids.serverCertPem = side->certificatePem;
    ids.serverKeyPem = side->privateKeyPem;
    return ids;
}

Result<int> OpenTunIn(const tests::netns::Namespace& ns, const std::string& device, const std::string& prefix) {
    Result<int> fd = core::errors::New("not opened");
    ns.Run([&] { fd = platform::netstack::OpenTun(device); });
    if (!fd) return fd;
    ns.Ip({"addr", "add", prefix, "dev", device});
    ns.Ip({"link", "set", device, "up"});
    return fd;
}

MasqueKeyTexts NewMasqueKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    auto text = [](unsigned char* der, int n) {
        std::string t = core::base64::Encode(core::base64::Encoding::kStd,
                                             std::string_view(reinterpret_cast<char*>(der), size_t(n)));
        OPENSSL_free(der);
        return t;
    };
    unsigned char* der = nullptr;
    MasqueKeyTexts t;
    int n = i2d_PrivateKey(k, &der);
    t.privateKey = text(der, n);
    der = nullptr;
    n = i2d_PUBKEY(k, &der);
    t.publicKey = text(der, n);
    EVP_PKEY_free(k);
    return t;
}

ConnectIpServer::ConnectIpServer(ConnectIpServerOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (state_->options.http3) {
        std::weak_ptr<State> weak = state_;
        core::quic::TlsConfig tls;
        tls.certificatePem = state_->options.certPem;
        tls.privateKeyPem = state_->options.keyPem;
        tls.alpn = {"h3"};
        tls.clientAuth = core::quic::TlsConfig::ClientAuth::Require;
        tls.verifyPeer = [weak](const std::vector<std::vector<uint8_t>>& raw) {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mu);
                s->chain = raw;
            }
            return Error();
        };
        core::quic::Config config;
        config.enableDatagrams = true;
        config.maxPacketSize = masque::kMaxPacketSize;  // as large as the client's may grow
        auto udp = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        if (!udp) throw std::runtime_error(udp.Err().Message());
        auto l = runtime::RunSync([&]() -> Task<Result<core::quic::ListenerPtr>> {
            co_return core::quic::Listen(*udp, tls, config);
        });
        if (!l) throw std::runtime_error(l.Err().Message());
        port_ = (*l)->Addr()->AddrPort()->Port();
        quic_ = *l;
        runtime::SpawnOn(runtime::LoopAt(0), AcceptH3(*l, weak));
        return;
    }
    auto tcp = net::ListenConfig{}.Listen("tcp", "127.0.0.1:0");
    if (!tcp) throw std::runtime_error(tcp.Err().Message());
    listener_ = *tcp;
    port_ = listener_->Addr()->AddrPort()->Port();
    auto pair = core::stdtls::X509KeyPair(state_->options.certPem, state_->options.keyPem);
    if (!pair) throw std::runtime_error(pair.Err().Message());
    auto tls = std::make_shared<core::stdtls::Config>();
    tls->Certificates = {*pair};
    tls->NextProtos = {"h2"};
    tls->ClientAuth = core::stdtls::ClientAuthType::RequireAnyClientCert;
    std::weak_ptr<State> weak = state_;
    tls->VerifyPeerCertificate = [weak](const std::vector<core::stdtls::Bytes>& raw,
                                        const std::vector<std::vector<core::stdtls::Bytes>>&) {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu);
            s->chain = raw;
        }
        return Error();
    };
    http2::Handler handler = [weak](http2::StreamPtr s) { return ServeTunnel(weak.lock(), std::move(s)); };
    net::ConnHandler serve = [weak, tls, handler](net::ConnPtr c) {
        return ServeOne(weak.lock(), std::move(c), tls, handler);
    };
    runtime::SpawnOn(runtime::LoopAt(0), Accept(listener_, std::move(serve)));
}

ConnectIpServer::~ConnectIpServer() {
    if (listener_) (void)listener_->Close();
    if (quic_) std::static_pointer_cast<core::quic::Listener>(quic_)->CloseAll();
    std::vector<std::weak_ptr<net::Conn>> conns;
    {
        std::lock_guard lock(state_->mu);
        conns.swap(state_->conns);
    }
    for (auto& w : conns) {
        net::ConnPtr c = w.lock();
        if (!c) continue;
        runtime::Loop* home = c->Home();
        asio::post(runtime::LoopExecutor(home ? *home : runtime::HomeLoop()), [c] { (void)c->Close(); });
    }
    // A loop's own thread cannot wait here for the sessions that run on the loops.
    if (runtime::CurrentLoop()) return;
    std::unique_lock lock(state_->mu);
    state_->served.wait_for(lock, std::chrono::minutes(1), [this] { return state_->serving == 0; });
}

void ConnectIpServer::EndTunnels() {
    std::vector<std::weak_ptr<net::Conn>> open;
    {
        std::lock_guard lock(state_->mu);
        open.swap(state_->open);
    }
    for (auto& w : open) {
        auto s = w.lock();
        if (!s) continue;
        if (auto q = std::dynamic_pointer_cast<core::quic::Stream>(s)) {
            q->CancelWrite(0);
            q->CancelRead(0);
        } else {
            (void)s->Close();
        }
    }
}

std::vector<http2::Request> ConnectIpServer::Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

std::vector<std::vector<uint8_t>> ConnectIpServer::ClientChain() const {
    std::lock_guard lock(state_->mu);
    return state_->chain;
}

}  // namespace tests::support
