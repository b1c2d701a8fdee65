/*
 * Runs a QUIC listener on the first runtime loop and turns each DNS query that arrives,
 * length-prefixed on a stream or inside an HTTP/3 GET, into a reply. The accept loop spawns a task
 * per connection, which spawns one per stream or hands the connection to the HTTP/3 server; both
 * paths meet in answerFor, which picks the reply by the current mode. Tasks hold the state by
 * shared_ptr, so it lasts as long as they do even when the Front is gone. The test's thread
 * changes that state under the same mutex.
 */
#include "tests/support/doq/doq_front.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <map>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"

namespace tests::doq {

using core::Error;
using core::Result;
using core::runtime::Task;
namespace net = core::net;
namespace quic = core::quic;
namespace http3 = core::http3;
namespace runtime = core::runtime;

// Shared by the test's thread and the tasks. upstream, doh3, early and tls are set before the
// listener starts and only read afterwards, so they need no lock.
struct Front::State {
    std::string upstream;
    bool doh3 = false;
    bool early = false;
    quic::TlsConfig tls;
    mutable std::mutex mu;  // guards answer, local, seen, listener, sockets
    Answer answer = Answer::Forward;
    std::map<std::string, std::array<uint8_t, 4>> local;
    Seen seen;
    quic::ListenerPtr listener;
    // Sockets to the resolver whose last exchange ended with its answer, each with its buffer for
    // answers: a socket and a buffer a query would cost the front more than the client it serves.
    struct Upstream {
        net::PacketConnPtr pc;
        std::unique_ptr<uint8_t[]> buf;
    };
    std::vector<Upstream> sockets;
};

namespace {

// One UDP exchange with the resolver, on a socket no other exchange is using.
Task<std::vector<uint8_t>> resolve(std::shared_ptr<Front::State> s, std::vector<uint8_t> query) {
    auto to = core::netip::ParseAddrPort(s->upstream);
    if (!to) co_return std::vector<uint8_t>();
    constexpr size_t kMaxAnswer = 65535;
    Front::State::Upstream up;
    {
        // The lock ends with this block: a std::mutex must not be held across a co_await.
        std::lock_guard lock(s->mu);
        if (!s->sockets.empty()) {
            up = std::move(s->sockets.back());
            s->sockets.pop_back();
        }
    }
    if (!up.pc) {
        auto fresh = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        if (!fresh) co_return std::vector<uint8_t>();
        up.pc = *fresh;
        up.buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxAnswer);
    }
    (void)up.pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    (void)co_await up.pc->WriteTo(query, net::UDPAddr(*to));
    // Only the resolver's answer: under load another test's late datagram can reach a port that
    // was its peer's a moment ago.
    net::ReadFromResult r;
    do {
        r = co_await up.pc->ReadFrom(std::span<uint8_t>(up.buf.get(), kMaxAnswer));
    } while (!r.err && (!r.addr || r.addr->AddrPort() != *to));
    // After a timeout or an error the socket is closed, not pooled: a late answer could still
    // arrive on it and be taken for the reply to the next query.
    if (r.err) {
        (void)up.pc->Close();
        co_return std::vector<uint8_t>();
    }
    // Copied out before the buffer goes back to the pool, where another query may overwrite it.
    std::vector<uint8_t> reply(up.buf.get(), up.buf.get() + r.n);
    {
        std::lock_guard lock(s->mu);
        // up is moved from only while fewer than 64 sockets are idle; one that finds the pool full
        // stays in up and is closed below, outside the lock.
        if (s->sockets.size() < 64) s->sockets.push_back(std::move(up));
    }
    if (up.pc) (void)up.pc->Close();
    co_return reply;
}

// The reply from the front's own records to an A query for one of their names; empty otherwise.
std::vector<uint8_t> localAnswer(const Front::State& s, const std::vector<uint8_t>& query) {
    core::dnsmsg::Msg q;
    if (q.Unpack(query) || q.Question.size() != 1 || q.Question[0].Qtype != core::dnsmsg::TypeA) return {};
    std::array<uint8_t, 4> addr;
    {
        std::lock_guard lock(s.mu);
        // The match is exact, letter case and trailing dot included, against the name given to
        // SetLocal.
        auto it = s.local.find(q.Question[0].Name);
        if (it == s.local.end()) return {};
        addr = it->second;
    }
    core::dnsmsg::Msg reply;
    reply.SetReply(q);
    reply.Authoritative = true;
    core::dnsmsg::RR rr;
    rr.Hdr.Name = q.Question[0].Name;
    rr.Hdr.Rrtype = core::dnsmsg::TypeA;
    rr.Hdr.Class = core::dnsmsg::ClassINET;
    rr.Hdr.Ttl = 60;
    rr.Data.assign(addr.begin(), addr.end());
    reply.Answer.push_back(std::move(rr));
    std::vector<uint8_t> out;
    // A reply that cannot be packed counts as no record, so answerFor forwards the query instead.
    if (reply.Pack(out)) return {};
    return out;
}

// The answer the front's mode gives to query, and records the query's id.
Task<std::vector<uint8_t>> answerFor(std::shared_ptr<Front::State> s, std::vector<uint8_t> query) {
    Answer a;
    {
        std::lock_guard lock(s->mu);
        // The id is the first two bytes, high byte first: 0x12 0x34 is recorded as 0x1234. A query
        // shorter than that leaves no id but is still answered by the mode.
        if (query.size() >= 2) s->seen.ids.push_back(uint16_t(query[0] << 8 | query[1]));
        a = s->answer;
    }
    if (a == Answer::Local) {
        std::vector<uint8_t> own = localAnswer(*s, query);
        // Without a record of its own the front goes on to resolve below, as in Answer::Forward.
        if (!own.empty()) co_return own;
    }
    if (a == Answer::Empty) co_return std::vector<uint8_t>();
    if (a == Answer::Garbage || a == Answer::Silent) co_return std::vector<uint8_t>{'n', 'o', 't', ' ', 'd', 'n', 's'};
    co_return co_await resolve(s, std::move(query));
}

// Handles one query per stream. A stream that ends before its length or its announced bytes are
// complete gets no reply and leaves no id.
Task<void> serveStream(std::shared_ptr<Front::State> s, quic::StreamPtr st) {
    uint8_t len[2];
    if ((co_await net::ReadFull(*st, len)).err) co_return;
    // The length is big-endian: 0x01 0x2C makes a buffer of 300 bytes, which ReadFull then has to
    // fill.
    std::vector<uint8_t> query(size_t(len[0]) << 8 | len[1]);
    if ((co_await net::ReadFull(*st, query)).err) co_return;
    Answer mode;
    {
        std::lock_guard lock(s->mu);
        mode = s->answer;
    }
    std::vector<uint8_t> reply = co_await answerFor(s, std::move(query));
    // answerFor has recorded the id by now, so a query left without an answer still shows in
    // Snapshot. The bytes read here are dropped and nothing is written.
    if (mode == Answer::Silent) {
        uint8_t b[1];
        for (;;) {
            net::IoResult r = co_await st->Read(b);
            if (r.err) co_return;
        }
    }
    // The same framing as the query: 300 bytes of reply go out behind 0x01 0x2C, and an empty
    // reply becomes two zero bytes.
    std::vector<uint8_t> out(2 + reply.size());
    out[0] = uint8_t(reply.size() >> 8);
    out[1] = uint8_t(reply.size());
    std::copy(reply.begin(), reply.end(), out.begin() + 2);
    (void)co_await st->WriteAndCloseWrite(out);
}

Task<http3::Response> serveRequest(std::shared_ptr<Front::State> s, http3::Request req) {
    http3::Response resp;
    const size_t at = req.Path.find("dns=");
    if (req.Method != "GET" || at == std::string::npos) {
        resp.StatusCode = 400;
        co_return resp;
    }
    std::string param = req.Path.substr(at + 4);
    // Without a '&' find returns npos and the whole rest is kept; "dns=AAAB&x=1" leaves "AAAB".
    param = param.substr(0, param.find('&'));
    core::base64::Decoded d = core::base64::Decode(core::base64::Encoding::kRawURL, param);
    std::vector<uint8_t> reply = co_await answerFor(s, std::vector<uint8_t>(d.bytes.begin(), d.bytes.end()));
    // Empty stands for Answer::Empty as well as for a failed exchange with the resolver, and the
    // client sees 500 for both.
    if (reply.empty()) {
        resp.StatusCode = 500;
        co_return resp;
    }
    resp.StatusCode = 200;
    resp.Header.push_back({"content-type", "application/dns-message"});
    resp.Body.assign(reply.begin(), reply.end());
    co_return resp;
}

Task<void> serveConn(std::shared_ptr<Front::State> s, quic::ConnectionPtr c) {
    // Waiting first means that failed handshakes are not counted, and that the protocol and the
    // fate of early data are settled when they are recorded.
    if (co_await c->HandshakeComplete(nullptr)) co_return;
    {
        std::lock_guard lock(s->mu);
        s->seen.alpns.push_back(c->NegotiatedProtocol());
        s->seen.connections++;
        if (c->Used0RTT()) s->seen.early++;
    }
    if (s->doh3) {
        http3::ServerOptions o;
        // The handler captures s by value and so keeps the state alive for as long as the server
        // holds it.
        o.handler = [s](http3::Request req, http3::RequestInfo) { return serveRequest(s, std::move(req)); };
        co_await http3::ServeConn(c, std::move(o));
        co_return;
    }
    for (;;) {
        auto st = co_await c->AcceptStream(nullptr);
        if (!st) co_return;
        // Each stream runs as its own task, so a slow or silent query does not hold up later ones
        // on the connection.
        runtime::Spawn(serveStream(s, *st));
    }
}

Task<void> acceptLoop(std::shared_ptr<Front::State> s, quic::ListenerPtr l) {
    for (;;) {
        auto c = co_await l->Accept(nullptr);
        if (!c) co_return;
        runtime::Spawn(serveConn(s, *c));
    }
}

Task<Result<uint16_t>> listenHere(std::shared_ptr<Front::State> s, uint16_t port) {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:" + std::to_string(port));
    if (!pc) co_return pc.Err();
    quic::Config cfg;
    cfg.maxIdleTimeout = std::chrono::seconds(60);
    cfg.allow0RTT = s->early;
    auto l = quic::Listen(*pc, s->tls, cfg);
    if (!l) co_return l.Err();
    {
        std::lock_guard lock(s->mu);
        // Stored for Stop to find, before the accept loop takes its first connection.
        s->listener = *l;
    }
    runtime::Spawn(acceptLoop(s, *l));
    // Read back from the socket, because with port 0 the system chose the number.
    co_return (*l)->Addr()->AddrPort()->Port();
}

// On the first loop, which then serves the front.
Error listenOn(const std::shared_ptr<Front::State>& s, uint16_t& port) {
    auto fut = boost::asio::co_spawn(runtime::LoopExecutor(runtime::LoopAt(0)), listenHere(s, port),
                                     boost::asio::use_future);
    // Blocks the calling thread until the listener is bound or has failed. It must not be called
    // on that first loop, which would then wait for itself.
    Result<uint16_t> got = fut.get();
    if (!got) return got.Err();
    port = *got;
    return Error();
}

}  // namespace

Result<std::unique_ptr<Front>> Front::Start(const support::TestPki& pki, std::string upstream, bool doh3,
                                            bool early, uint16_t port) {
    std::unique_ptr<Front> f(new Front());
    f->s_ = std::make_shared<State>();
    f->s_->upstream = std::move(upstream);
    f->s_->doh3 = doh3;
    f->s_->early = early;
    f->port_ = port;
    f->s_->tls.certificatePem = pki.certPem;
    f->s_->tls.privateKeyPem = pki.keyPem;
    f->s_->tls.alpn = {doh3 ? "h3" : "doq"};
    // port_ is passed by reference and ends up holding the bound port. On failure f is destroyed
    // here, and its Stop finds no listener to close.
    if (Error err = listenOn(f->s_, f->port_)) return err;
    return f;
}

Front::~Front() { Stop(); }

void Front::SetAnswer(Answer a) {
    std::lock_guard lock(s_->mu);
    s_->answer = a;
}

void Front::SetLocal(std::string name, std::array<uint8_t, 4> addr) {
    std::lock_guard lock(s_->mu);
    s_->local[std::move(name)] = addr;
}

Seen Front::Snapshot() const {
    std::lock_guard lock(s_->mu);
    return s_->seen;
}

void Front::Stop() {
    quic::ListenerPtr l;
    {
        std::lock_guard lock(s_->mu);
        // Taking the pointer out leaves null behind, so a second Stop, such as the destructor's,
        // does nothing. CloseAll runs after the lock is released, so it cannot hold up tasks that
        // need mu.
        l = std::move(s_->listener);
    }
    // Every connection closes with code 0, as a server that goes away does.
    if (l) l->CloseAll();
}

// Keeps the mode, the local records and what was seen so far; only the listener is new, so counts
// go on from their old values.
Error Front::Restart() {
    Stop();
    return listenOn(s_, port_);
}

}  // namespace tests::doq
