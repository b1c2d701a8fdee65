// The server: authorised CONNECT requests over HTTP/1.1, HTTP/2 and HTTP/3 become TCP streams, UDP
// associations or health checks for the handler.

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/trusttunnel/trusttunnel.h"
#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace core::trusttunnel {

namespace {

// The 24 bytes every HTTP/2 client sends first; ServeConn tells the protocols apart by them.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Tested between reads of up to 2048 bytes, so a head can pass it by one read before it is
// refused.
constexpr size_t kMaxHeadBytes = 16 * 1024;

// Only HTTP/1.1 answers carry this text; a status not listed gets a neutral word so that the line
// stays well formed.
std::string_view statusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 405:
            return "Method Not Allowed";
        case 407:
            return "Proxy Authentication Required";
        case 501:
            return "Not Implemented";
        default:
            return "Status";
    }
}

// The authority as an address: an IP (IPv4-mapped unmapped) or a domain name.
std::optional<net::SocksAddr> targetOf(std::string_view authority) {
    Result<netip::HostPort> hp = netip::SplitHostPort(authority);
    if (!hp) return std::nullopt;
    uint32_t port = 0;
    // Five digits at most keep the sum under 100000, so it cannot overflow; 99999 then fails the
    // range test. Signs and spaces fail the digit test, while port 0 passes.
    if (hp->port.empty() || hp->port.size() > 5) return std::nullopt;
    for (char c : hp->port) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + uint32_t(c - '0');
    }
    if (port > 65535) return std::nullopt;
    if (Result<netip::Addr> ip = netip::ParseAddr(hp->host))
        return net::SocksAddr(ip->Unmap(), uint16_t(port));
    if (hp->host.empty()) return std::nullopt;
    return net::SocksAddr(hp->host, uint16_t(port));
}

net::SocksAddr sourceOf(const net::AddrPtr& a) {
    std::optional<netip::AddrPort> ap = a ? a->AddrPort() : std::nullopt;
    // A peer without an IP and port is given as an invalid address with port 0, not as an error.
    if (!ap) return net::SocksAddr(netip::Addr(), 0);
    return net::SocksAddr(ap->Address().Unmap(), ap->Port());
}

// Only logs; the caller has already sent the status.
void badRequest(const ServerRequest& r, std::string_view cause) {
    log::Errorln("process connection from %s: %s", r.RemoteAddr() ? r.RemoteAddr()->String() : "", cause);
}

// ---- HTTP/2 and HTTP/3 requests

template <class S>
class muxRequest final : public ServerRequest {
  public:
    // One request on one multiplexed stream. The stream is also the tunnel's body, so the request
    // shares its ownership. Header and Respond are specialised for each stream type because the
    // two libraries keep headers differently.
    muxRequest(std::shared_ptr<S> s, std::string method, std::string authority, net::AddrPtr remote)
        : s_(std::move(s)),
          method_(std::move(method)),
          authority_(std::move(authority)),
          remote_(std::move(remote)) {}
    const std::string& Method() const override { return method_; }
    const std::string& Authority() const override { return authority_; }
    net::AddrPtr RemoteAddr() const override { return remote_; }
    net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
    net::ConnPtr Body() override { return s_; }
    std::string Header(std::string_view name) const override;
    Task<Error> Respond(int status) override;

  private:
    std::shared_ptr<S> s_;
    std::string method_, authority_;
    net::AddrPtr remote_;
};

template <>
std::string muxRequest<http2::Stream>::Header(std::string_view name) const {
    // HTTP/2 carries field names in lower case, so the name asked for is lowered before the
    // lookup.
    return std::string(http2::Get(s_->Req().headers, textcase::ToLower(name)));
}
template <>
Task<Error> muxRequest<http2::Stream>::Respond(int status) {
    co_return s_->Respond(status, {});
}
template <>
std::string muxRequest<http3::ServerStream>::Header(std::string_view name) const {
    const std::string* v = http3::FindHeader(s_->Req().Header, name);
    // A missing field gives an empty string, as in the other request types; parseBasicAuth then
    // refuses it.
    return v ? *v : std::string();
}
template <>
Task<Error> muxRequest<http3::ServerStream>::Respond(int status) {
    co_return s_->Respond(status, {});
}

// ---- HTTP/1.1: one CONNECT per connection, the tunnel's bytes raw after the answer's head

class h1Request final : public ServerRequest {
  public:
    // The connection must first yield any bytes read past the head, since Body hands it out as the
    // tunnel itself.
    h1Request(net::ConnPtr conn, std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> h)
        : conn_(std::move(conn)),
          method_(std::move(method)),
          authority_(std::move(target)),
          headers_(std::move(h)) {}
    const std::string& Method() const override { return method_; }
    const std::string& Authority() const override { return authority_; }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::ConnPtr Body() override { return conn_; }
    std::string Header(std::string_view name) const override {
        // Field names are compared without regard to case, and the first of several equal fields
        // wins.
        for (const auto& [n, v] : headers_) {
            if (textcase::EqualFold(n, name)) return v;
        }
        return {};
    }
    Task<Error> Respond(int status) override {
        std::string head = gofmt::Sprintf("HTTP/1.1 %d %s\r\n", status, std::string(statusText(status)));
        // After a 200 whatever follows the empty line belongs to the tunnel, so no length is
        // given. Other answers announce an empty body and the close that ServeConn carries out.
        head += status == 200 ? "\r\n" : "Content-Length: 0\r\nConnection: close\r\n\r\n";
        co_return (co_await conn_->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()})).err;
    }

  private:
    net::ConnPtr conn_;
    std::string method_, authority_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// The request head, up to the empty line; none when it is malformed, too large or cut short.
Task<std::optional<std::string>> readHead(net::Conn& conn, std::vector<uint8_t>& rest) {
    // rest works both ways: it brings in the bytes ServeConn read while looking for the preface,
    // and takes out those that came after the head.
    std::string head(rest.begin(), rest.end());
    rest.clear();
    std::vector<uint8_t> b(2048);
    for (;;) {
        // The search precedes the read because rest may already hold a whole head. It covers all
        // the text so far, so an empty line split between two reads is found.
        if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
            rest.assign(head.begin() + end + 4, head.end());
            // The last field keeps its CRLF, which parseH1 needs to find the end of each line. For
            // "A: b\r\n\r\n" the end is at 4: six bytes stay and the rest starts at 8.
            head.resize(end + 2);
            co_return head;
        }
        if (head.size() > kMaxHeadBytes) co_return std::nullopt;
        net::IoResult r = co_await conn.Read(b);
        // Bytes that arrive together with an error still count, as they may complete the head.
        if (r.n == 0 && r.err) co_return std::nullopt;
        head.append(reinterpret_cast<const char*>(b.data()), r.n);
    }
}

// Expects a head as readHead returns it, each line ended by CRLF, so the searches for line ends
// succeed. Gives null for a malformed request line or field.
std::shared_ptr<h1Request> parseH1(net::ConnPtr conn, std::string_view head) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    // For "CONNECT example.com:443 HTTP/1.1" the spaces are at 7 and 23, which leaves 15
    // characters for the target. With no first space, npos is passed on so that one test covers
    // both.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t pos = eol + 2;
    while (pos < head.size()) {
        const size_t end = head.find("\r\n", pos);
        std::string_view field = head.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = field.find(':');
        // One field without a colon or without a name spoils the whole request.
        if (colon == std::string_view::npos || colon == 0) return nullptr;
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    }
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    return std::make_shared<h1Request>(std::move(conn), std::string(line.substr(0, sp1)), std::move(target),
                                       std::move(headers));
}

// A stream handed to the handler: writes stop once the request is over.
class h2ConnWrapper final : public net::Conn {
  public:
    explicit h2ConnWrapper(net::ConnPtr c) : c_(std::move(c)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        // Only writes are stopped; reads and closing still reach the stream. The flag is atomic,
        // so it may be set while another thread writes.
        if (closed_.load()) co_return net::IoResult{0, net::ErrClosed};
        co_return co_await c_->Write(p);
    }
    Error Close() override { return c_->Close(); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    std::shared_ptr<net::Conn> Upstream() const override { return c_; }
    runtime::Loop* Home() const override { return c_->Home(); }
    void CloseWrapper() { closed_ = true; }

  private:
    net::ConnPtr c_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<Handler> handler, std::string quicCongestionControl,
                                    int quicCwnd, std::string quicBBRProfile) {
    // The service must be owned by a shared_ptr, since Start and ServeConn call shared_from_this.
    // Users come through UpdateUsers and listeners through Start.
    std::shared_ptr<Service> s(new Service());
    s->handler_ = std::move(handler);
    s->quicCongestionControl_ = std::move(quicCongestionControl);
    s->quicCwnd_ = quicCwnd;
    s->quicBBRProfile_ = std::move(quicBBRProfile);
    return s;
}

void Service::UpdateUsers(std::map<std::string, std::string> users) {
    // The table is replaced whole, so a check under way finishes on the one it loaded. Users are
    // checked as a request begins; tunnels already running go on after their user is removed.
    users_.store(std::make_shared<const std::map<std::string, std::string>>(std::move(users)));
}

// Sets user only on success.
bool Service::verify(const ServerRequest& r, std::string& user) const {
    std::optional<std::pair<std::string, std::string>> auth = parseBasicAuth(r.Header("Proxy-Authorization"));
    if (!auth) return false;
    // Holding the table keeps the reference to the password valid if UpdateUsers replaces it
    // meanwhile.
    std::shared_ptr<const std::map<std::string, std::string>> users = users_.load();
    auto it = users->find(auth->first);
    if (it == users->end()) return false;
    const std::string& want = it->second;
    const std::string& got = auth->second;
    // Constant time in the password: lengths compared apart, bytes all the way.
    bool same = want.size() == got.size();
    // The operator is &= and not &&, so the comparison runs even when the lengths differ. For
    // "secre" against "secret" the five common bytes match, but the result stays false.
    same &= crypto::ConstantTimeEqual(
        {reinterpret_cast<const uint8_t*>(got.data()), std::min(got.size(), want.size())},
        {reinterpret_cast<const uint8_t*>(want.data()), std::min(got.size(), want.size())});
    if (!same) return false;
    user = auth->first;
    return true;
}

// The common path of all three HTTP versions. It returns only when the handler is done with the
// tunnel, and for HTTP/1.1 that return lets ServeConn close the connection.
Task<void> Service::ServeHTTP(std::shared_ptr<ServerRequest> r) {
    std::string user;
    // Authorization comes before the method and target, so a client without it gets 407 whatever
    // it asks for.
    if (!verify(*r, user)) {
        (void)co_await r->Respond(407);
        badRequest(*r, "authorization failed");
        co_return;
    }
    if (r->Method() != "CONNECT") {
        (void)co_await r->Respond(405);
        badRequest(*r, "unexpected HTTP method " + r->Method());
        co_return;
    }
    const std::string remote = r->RemoteAddr() ? r->RemoteAddr()->String() : "";
    log::Debugln("[%s] request from %s", user, remote);
    log::Debugln("[%s] request to %s", user, r->Authority());
    const std::string& authority = r->Authority();
    if (authority == kICMPHost) {
        // No ICMP handler is configured here.
        (void)co_await r->Respond(501);
        co_return;
    }
    // A health check ends with its status; the handler never sees it.
    if (authority == kCheckHost) {
        (void)co_await r->Respond(200);
        co_return;
    }
    std::optional<net::SocksAddr> target;
    if (authority != kUDPHost) {
        // The target is parsed before the 200, because a request has one status and a bad target
        // must still be able to get 400.
        target = targetOf(authority);
        if (!target) {
            (void)co_await r->Respond(400);
            badRequest(*r, "invalid target " + authority);
            co_return;
        }
    }
    // The 200 goes out before the handler is called, so a later failure to reach the target cannot
    // be told by status. The client's reads wait for this answer.
    if (Error err = co_await r->Respond(200)) co_return;
    // The destination is a placeholder until the branch below fills it in.
    Metadata m{"trusttunnel", sourceOf(r->RemoteAddr()), net::SocksAddr(netip::Addr(), 0)};
    if (authority == kUDPHost) {
        auto pc = std::make_shared<ServerPacketConn>(r->Body());
        // The authority of a UDP request names no target; it stands in the first datagram. The
        // handler still receives that datagram from its first ReadFrom.
        if (Error err = co_await pc->ReadFirst()) {
            (void)pc->Close();
            log::Errorln("read first packet of %s: %s", remote, err.Message());
            co_return;
        }
        m.Destination =
            net::SocksAddr(pc->FirstDestination().Address().Unmap(), pc->FirstDestination().Port());
        (void)co_await handler_->NewPacketConnection(user, r->LocalAddr(), pc, m);
        co_return;
    }
    m.Destination = *target;
    // The handler may keep the connection beyond its return. Once the request is over, the wrapper
    // answers such late writes with net::ErrClosed.
    auto conn = std::make_shared<h2ConnWrapper>(r->Body());
    (void)co_await handler_->NewConnection(user, r->LocalAddr(), conn, m);
    conn->CloseWrapper();
}

Task<void> Service::ServeConn(net::ConnPtr conn) {
    // A client that says nothing (or sends its head slowly) is let go after the idle time.
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kIdleTimeout);
    // HTTP/2 whenever the client starts with its preface, whatever ALPN said.
    std::vector<uint8_t> got;
    std::vector<uint8_t> b(kH2Preface.size());
    while (got.size() < kH2Preface.size()) {
        // Asks only for the bytes still missing, so got never exceeds the 24 of the preface and
        // nothing after it is taken.
        net::IoResult r = co_await conn->Read(std::span<uint8_t>(b.data(), kH2Preface.size() - got.size()));
        got.insert(got.end(), b.begin(), b.begin() + r.n);
        // Stops at the first difference: "CONNECT" fails on its first byte. What was read stays in
        // got for readHead.
        if (std::memcmp(got.data(), kH2Preface.data(), got.size()) != 0) break;
        if (r.err) {
            (void)conn->Close();
            co_return;
        }
    }
    // The loop also ends on a mismatch, even in the last byte, so both length and content are
    // tested again.
    if (got.size() == kH2Preface.size() && std::memcmp(got.data(), kH2Preface.data(), got.size()) == 0) {
        (void)conn->SetReadDeadline({});
        auto self = shared_from_this();
        net::AddrPtr remote = conn->RemoteAddr();
        // Runs for each stream, so one connection carries many requests. The preface already read
        // is put back in front for the HTTP/2 server, which expects it; self keeps the service
        // alive meanwhile.
        http2::Handler h = [self, remote](http2::StreamPtr s) -> Task<void> {
            const http2::Request& req = s->Req();
            co_await self->ServeHTTP(
                std::make_shared<muxRequest<http2::Stream>>(s, req.method, req.authority, remote));
        };
        (void)co_await http2::ServeConn(net::NewCachedConn(conn, std::move(got)), std::move(h));
        (void)conn->Close();
        co_return;
    }
    // The read deadline set at the start still covers the head. It is lifted afterwards, as a
    // tunnel may be quiet for longer.
    std::optional<std::string> head = co_await readHead(*conn, got);
    (void)conn->SetReadDeadline({});
    // A client may send tunnel data right behind its head. Those bytes are put back in front of
    // the connection, or the tunnel would lose its beginning.
    std::shared_ptr<h1Request> req =
        head ? parseH1(got.empty() ? conn : net::NewCachedConn(conn, got), *head) : nullptr;
    // There is no request object to answer through, so the 400 is written directly.
    if (!req) {
        const std::string_view bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()});
        (void)conn->Close();
        co_return;
    }
    co_await ServeHTTP(req);
    (void)conn->Close();
}

// The service is passed as a parameter and so lives in the coroutine's frame, which keeps it alive
// while the loop waits. A failed Accept ends the loop for good.
Task<void> Service::acceptTCP(std::shared_ptr<Service> self, net::ListenerPtr l) {
    while (!self->closed_) {
        Result<net::ConnPtr> c = co_await l->Accept();
        if (!c) {
            // Close makes Accept fail as well; that ending is expected and not logged.
            if (!self->closed_ && !errors::Is(c.Err(), net::ErrClosed))
                log::Errorln("HTTP server close: %s", c.Err().Message());
            co_return;
        }
        net::ConnPtr conn = *c;
        // The wrapped connection is the one registered below, so Close acts on the TLS layer and
        // not beneath it.
        if (self->started_.tls) conn = stdtls::Server(std::move(conn), self->started_.tls);
        // The lambda captures nothing on purpose: captures would die with the temporary lambda at
        // the first wait, while parameters are kept in the coroutine's frame.
        runtime::Spawn([](std::shared_ptr<Service> self, net::ConnPtr conn) -> Task<void> {
            uint64_t id = 0;
            {
                std::lock_guard lock(self->mu_);
                id = ++self->nextConn_;
                // The map holds weak references, enough for Close to find the connection without
                // keeping it alive.
                self->conns_[id] = conn;
            }
            co_await self->ServeConn(conn);
            // The lock is taken anew because it must not be held across the wait. If Close has
            // already emptied the map, the erase does nothing.
            std::lock_guard lock(self->mu_);
            self->conns_.erase(id);
        }(self, std::move(conn)));
    }
}

Task<void> Service::acceptQUIC(std::shared_ptr<Service> self) {
    // Start sets h3_ before it spawns this task.
    auto l = std::static_pointer_cast<quic::Listener>(self->h3_);
    http3::ServerOptions options;
    // The handler is copied into each connection's options. A weak reference keeps those copies
    // from holding the service; a stream that comes after its end is dropped.
    std::weak_ptr<Service> weak = self;
    options.streamHandler = [weak](http3::ServerStreamPtr s) -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        const http3::Request& req = s->Req();
        co_await self->ServeHTTP(std::make_shared<muxRequest<http3::ServerStream>>(
            s, req.Method, req.Authority, s->Info().RemoteAddr));
    };
    while (!self->closed_) {
        Result<quic::ConnectionPtr> c = co_await l->Accept(nullptr);
        if (!c) {
            if (!self->closed_) log::Errorln("HTTP3 server close: %s", c.Err().Message());
            co_return;
        }
        // Each connection has its own task, so a long one does not hold up the next Accept.
        runtime::Spawn(http3::ServeConn(*c, options));
    }
}

// QUIC is set up first, so its failure returns before the TCP loop is started. The options are
// stored before any task runs, as acceptTCP reads the TLS settings from them.
Error Service::Start(StartOptions options) {
    started_ = std::move(options);
    auto self = shared_from_this();
    if (started_.udp) {
        if (!started_.quicTLS) return errors::New("trusttunnel: HTTP/3 needs a certificate");
        // A copy, so that setting the protocol name leaves the caller's configuration alone.
        quic::TlsConfig tls = *started_.quicTLS;
        tls.alpn = {"h3"};
        quic::Config config;
        config.maxIdleTimeout = std::chrono::seconds(74);
        // 2^60 is the highest stream count QUIC permits. Each tunnel takes a stream, so this sets
        // no practical limit on them.
        config.maxIncomingStreams = int64_t(1) << 60;
        config.allow0RTT = true;
        (void)tuic_common::SetCongestionController(config, quicCongestionControl_, quicCwnd_,
                                                   quicBBRProfile_);
        Result<quic::ListenerPtr> l = quic::Listen(started_.udp, tls, config);
        if (!l) return l.Err();
        // Also tells Close that the QUIC listener now has charge of the UDP socket.
        h3_ = *l;
        runtime::Spawn(acceptQUIC(self));
    }
    if (started_.tcp) runtime::Spawn(acceptTCP(self, started_.tcp));
    return {};
}

Error Service::Close() {
    // Set before the listeners close, so the accept loops see it when their Accept fails and end
    // quietly.
    closed_ = true;
    std::vector<Error> errs;
    if (started_.tcp) errs.push_back(started_.tcp->Close());
    // The connections being served end with the service.
    std::map<uint64_t, std::weak_ptr<net::Conn>> conns;
    {
        std::lock_guard lock(mu_);
        // The connections are taken out under the lock and closed after it, because a closing
        // connection's task needs the same lock to remove its entry.
        conns.swap(conns_);
    }
    for (auto& [id, w] : conns) {
        // A connection that has ended since gives null here and is passed over.
        if (net::ConnPtr c = w.lock()) (void)c->Close();
    }
    // With a QUIC listener, CloseAll ends its connections too. The socket is closed directly only
    // if Start never got as far as listening.
    if (h3_) {
        std::static_pointer_cast<quic::Listener>(h3_)->CloseAll();
    } else if (started_.udp) {
        errs.push_back(started_.udp->Close());
    }
    return errors::Join(std::move(errs));
}

}  // namespace core::trusttunnel
