#include "tests/support/gost/gost_relay.h"

#include <string_view>
#include <vector>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/vmess/websocket.h"

namespace tests::support {

namespace {

using core::net::ConnPtr;
using core::net::IoResult;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBadRequest = 0x01, kUnauthorized = 0x02, kHostUnreachable = 0x06;

struct Request {
    bool udp = false;
    std::optional<std::pair<std::string, std::string>> user;
    std::string target;  // "host:port"; empty without the address feature
    int network = -1;
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The features, every length checked against what is there; false for a malformed request.
bool parseFeatures(const Bytes& f, Request& req) {
    size_t i = 0;
    while (i < f.size()) {
        if (f.size() - i < 3) return false;
        const uint8_t type = f[i];
        const size_t n = be16(&f[i + 1]);
        i += 3;
        if (f.size() - i < n) return false;
        const uint8_t* d = &f[i];
        i += n;
        if (type == 0x01) {
            if (n < 1 || n < size_t(1) + d[0] + 1) return false;
            const size_t ulen = d[0];
            const size_t plen = d[1 + ulen];
            if (n != 2 + ulen + plen) return false;
            req.user = {std::string(reinterpret_cast<const char*>(d + 1), ulen),
                        std::string(reinterpret_cast<const char*>(d + 2 + ulen), plen)};
        } else if (type == 0x02) {
            if (n < 1) return false;
            std::string host;
            size_t at = 1;
            if (d[0] == 0x01 && n == 7) {
                host = core::netip::Addr::FromSlice(d + 1, 4).String();
                at = 5;
            } else if (d[0] == 0x04 && n == 19) {
                host = core::netip::Addr::FromSlice(d + 1, 16).String();
                at = 17;
            } else if (d[0] == 0x03 && n >= 2 && n == size_t(2) + d[1] + 2) {
                host.assign(reinterpret_cast<const char*>(d + 2), d[1]);
                at = 2 + d[1];
            } else {
                return false;
            }
            req.target = core::netip::JoinHostPort(host, std::to_string(be16(d + at)));
        } else if (type == 0x04) {
            if (n != 2) return false;
            req.network = be16(d);
        }
    }
    return true;
}

core::runtime::Task<IoResult> answer(core::net::Conn& c, uint8_t status) {
    const Bytes reply = {1, status, 0, 0};
    co_return co_await c.Write(reply);
}

// Datagrams from the target back onto the relay stream until either side ends.
core::runtime::Task<void> udpDownstream(ConnPtr udp, ConnPtr stream,
                                        std::shared_ptr<core::runtime::Event> done) {
    Bytes buf(2 + 65535);
    for (;;) {
        IoResult r = co_await udp->Read(std::span(buf).subspan(2));
        if (r.err) break;
        buf[0] = uint8_t(r.n >> 8);
        buf[1] = uint8_t(r.n);
        if ((co_await stream->Write(std::span(buf).first(2 + r.n))).err) break;
    }
    (void)stream->Close();
    done->Fire();
}

}  // namespace

GostRelayServer::GostRelayServer(Options options) : options_(std::move(options)) {
    server_ =
        std::make_unique<LoopbackServer>([this](ConnPtr conn, LoopbackServer&) -> core::runtime::Task<void> {
            return serve(std::move(conn));
        });
}

GostRelayServer::~GostRelayServer() { server_.reset(); }

core::runtime::Task<void> GostRelayServer::serve(ConnPtr conn) {
    if (options_.tls) conn = core::stdtls::Server(std::move(conn), options_.tls);
    core::mux::SessionPtr session;
    if (options_.mux) {
        session = core::mux::NewSession(conn, core::mux::Protocol::kSmux, false);
        core::Result<ConnPtr> stream = co_await session->Accept();
        if (!stream) {
            (void)session->Close();
            co_return;
        }
        conn = std::move(*stream);
    }
    struct closer {
        ConnPtr c;
        core::mux::SessionPtr s;
        ~closer() {
            (void)c->Close();
            if (s) (void)s->Close();
        }
    } guard{conn, session};

    uint8_t head[4];
    if ((co_await core::net::ReadFull(*conn, head)).err) co_return;
    ++requests;
    Bytes features(be16(head + 2));
    if ((co_await core::net::ReadFull(*conn, features)).err) co_return;
    Request req;
    req.udp = (head[1] & 0x80) != 0;
    if (head[0] != 1 || (head[1] & 0x7f) != 1 || !parseFeatures(features, req)) {
        ++refused;
        (void)co_await answer(*conn, kBadRequest);
        co_return;
    }
    if (!req.target.empty()) sawAddress = true;
    if (options_.user && req.user != options_.user) {
        ++refused;
        (void)co_await answer(*conn, kUnauthorized);
        co_return;
    }
    std::string target = options_.forward.empty() ? req.target : options_.forward;
    if (target.empty() || req.network != (req.udp ? 1 : 0)) {
        ++refused;
        (void)co_await answer(*conn, kBadRequest);
        co_return;
    }
    core::net::Dialer dialer;
    core::Result<ConnPtr> up =
        co_await dialer.DialContext(core::runtime::Context::Background(), req.udp ? "udp" : "tcp", target);
    if (!up) {
        ++refused;
        (void)co_await answer(*conn, kHostUnreachable);
        co_return;
    }
    server_->Track(*up);
    if ((co_await answer(*conn, 0)).err) {
        (void)(*up)->Close();
        co_return;
    }
    if (!req.udp) {
        co_await core::net::Relay(conn, *up);
        co_return;
    }
    auto done = std::make_shared<core::runtime::Event>();
    core::runtime::Spawn(udpDownstream(*up, conn, done));
    Bytes buf(65535);
    for (;;) {
        uint8_t len[2];
        if ((co_await core::net::ReadFull(*conn, len)).err) break;
        std::span<uint8_t> datagram = std::span(buf).first(be16(len));
        if ((co_await core::net::ReadFull(*conn, datagram)).err) break;
        if ((co_await (*up)->Write(datagram)).err) break;
    }
    (void)(*up)->Close();
    (void)co_await done->Wait();
}

GostWebsocketServer::GostWebsocketServer(Options options) : options_(std::move(options)) {
    server_ =
        std::make_unique<LoopbackServer>([this](ConnPtr conn, LoopbackServer&) -> core::runtime::Task<void> {
            return serve(std::move(conn));
        });
}

GostWebsocketServer::~GostWebsocketServer() { server_.reset(); }

core::runtime::Task<void> GostWebsocketServer::serve(ConnPtr conn) {
    if (options_.tls) conn = core::stdtls::Server(std::move(conn), options_.tls);
    core::net::BufferedConnPtr b = core::net::NewBufferedConn(conn);
    core::Result<core::vmess::HTTPRequest> req = co_await core::vmess::ReadRequest(*b);
    if (!req) co_return;
    core::Result<ConnPtr> ws = co_await core::vmess::StreamUpgradedWebsocketConn(b, *req);
    if (!ws) co_return;
    ++upgrades;
    if (!options_.mux) {
        co_await relay(std::move(*ws));
        co_return;
    }
    core::mux::SessionPtr session = core::mux::NewSession(*ws, core::mux::Protocol::kSmux, false);
    for (;;) {
        core::Result<ConnPtr> stream = co_await session->Accept();
        if (!stream) break;
        core::runtime::Spawn(relay(std::move(*stream)));
    }
    (void)session->Close();
}

core::runtime::Task<void> GostWebsocketServer::relay(ConnPtr stream) {
    ++streams;
    core::net::Dialer dialer;
    core::Result<ConnPtr> up =
        co_await dialer.DialContext(core::runtime::Context::Background(), "tcp", options_.target);
    if (!up) {
        (void)stream->Close();
        co_return;
    }
    server_->Track(*up);
    co_await core::net::Relay(std::move(stream), std::move(*up));
}

}  // namespace tests::support
