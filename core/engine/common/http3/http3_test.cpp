/*
 * Exercises the HTTP/3 client and server against each other over loopback UDP, then against
 * ngtcp2's programs, and checks the varint coding by itself. A test that needs the local server
 * fills ServerOptions and calls StartServer, which makes a certificate, listens and spawns an
 * accept loop; the test body then runs as a coroutine under RunSync, dials with the returned
 * client TLS settings and opens a session on the QUIC connection. Echo and Pattern tie the two
 * ends together: the server generates or returns bytes that the client can rebuild and compare in
 * full. Handlers that must be held use shared Signals, so the order of events comes from waits and
 * not from sleeps. The listener is closed last, after the client side has finished.
 */
#include "core/engine/common/http3/http3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/lossy_packet_conn.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/tls_peers.h"

// GoogleTest's ASSERT macros use a plain return, which a coroutine may not contain, so this one
// records the failure and leaves with co_return. It therefore fits only coroutines whose task
// carries no value. msg is evaluated only when cond is false, which lets callers pass
// c.Err().Message() for a result that normally holds no error.
#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::http3 {
namespace {

using runtime::RunSync;

// Port 0 lets the system choose a free port, so tests do not collide; the server's real address is
// later taken from listener->Addr(). Failure throws because a function that returns a value cannot
// use the ASSERT macros.
net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// Builds the same text for the same n: multiples of 7919 parted by spaces, with a line break after
// every sixteenth. Pattern(10) is "0 7919 158": the loop overshoots with the whole number 15838
// and resize cuts it. Since the numbers keep growing, a lost, repeated or swapped piece of a body
// shows up in a comparison, which a body of one repeated byte would hide.
std::string Pattern(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; s.size() < n; i++) s += std::to_string(i * 7919) + (i % 16 == 15 ? "\n" : " ");
    s.resize(n);
    return s;
}

// What a test keeps of a running server. The listener is shared with the accept loop, so dropping
// this struct does not by itself release it; tests end with CloseAll. clientTls is ready to pass
// to Dial.
struct Server {
    tests::support::TestPki pki;
    quic::ListenerPtr listener;
    quic::TlsConfig clientTls;
};

// Serves every accepted connection with options, on the socket wrap makes of a plain one.
Server StartServer(ServerOptions options,
                   const std::function<net::PacketConnPtr(net::PacketConnPtr)>& wrap = nullptr) {
    // Setup errors throw, so a test never goes on with a half-built server.
    Server s;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h3.test", "IP:127.0.0.1"});
    if (!pki) throw std::runtime_error(pki.Err().Message());
    s.pki = std::move(*pki);
    quic::TlsConfig tls;
    tls.certificatePem = s.pki.certPem;
    tls.privateKeyPem = s.pki.keyPem;
    tls.alpn = {"h3"};
    // wrap gets the plain socket before QUIC sees it, which is how a test puts a lossy one in
    // between; without wrap the plain socket is used directly.
    auto l = RunSync([&]() -> Task<Result<quic::ListenerPtr>> { co_return quic::Listen(wrap ? wrap(Udp()) : Udp(), tls, {}); });
    if (!l) throw std::runtime_error(l.Err().Message());
    s.listener = *l;
    // The lambda holds its own listener pointer and a copy of options, because this loop goes on
    // after StartServer has returned and its parameters are gone. The first failed Accept ends it.
    runtime::SpawnOn(runtime::LoopAt(0), [l = s.listener, options]() -> Task<void> {
        for (;;) {
            auto c = co_await l->Accept(nullptr);
            if (!c) co_return;
            // Spawned and not awaited: ServeConn lasts as long as its connection, and awaiting it
            // here would keep a second client from being accepted.
            runtime::Spawn(ServeConn(*c, options));
        }
    });
    // The name must be one the certificate was made for, the CA is the one that signed it, and the
    // ALPN must match the server's "h3"; a mismatch in any of them would fail the handshake before
    // HTTP/3 starts.
    s.clientTls.serverName = "h3.test";
    s.clientTls.caPem = s.pki.caPem;
    s.clientTls.alpn = {"h3"};
    return s;
}

// Answers with the method, path, a header and the body it got, or a body of the size the path names.
Task<Response> Echo(Request req, RequestInfo) {
    // The path decides the answer: "/size/N" gives N bytes of Pattern and ignores the request
    // body, anything else reflects the request.
    Response r;
    r.StatusCode = 200;
    if (req.Path.starts_with("/size/")) {
        // Six characters is the length of "/size/", so "/size/10" leaves "10" and gives ten bytes.
        // stoul throws when no number follows, so tests must send digits there.
        r.Body = Pattern(std::stoul(req.Path.substr(6)));
        co_return r;
    }
    const std::string* probe = FindHeader(req.Header, "X-Probe");
    // One header carries all that the server understood of the request: "GET /a?b=c one" for a GET
    // with X-Probe set to one, and "-" in the last place when the probe is absent.
    r.Header.push_back({"X-Seen", req.Method + " " + req.Path + " " + (probe ? *probe : "-")});
    r.Header.push_back({"Connection", "close"});  // dropped: HTTP/3 has no such field
    r.Body = req.Body;
    co_return r;
}

// Reads c to its end.
Task<std::string> ReadAll(net::Conn& c, size_t chunk) {
    std::string got;
    std::vector<uint8_t> b(chunk);
    for (;;) {
        net::IoResult r = co_await c.Read(b);
        // The bytes are taken before the error is looked at, since one read may bring both the
        // last bytes and the end of the stream.
        got.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) {
            // End of stream is the normal way out. Another error is recorded as a test failure,
            // and the bytes read so far are still returned so that the caller can report their
            // count.
            if (!errors::Is(r.err, errors::ErrEOF)) ADD_FAILURE() << r.err.Message();
            co_return got;
        }
    }
}

// Streamed requests: the body written in pieces while the answer is awaited, a large answer read in
// small pieces (the reader paces the stream), and a request given up half-read leaves the
// connection serving.
TEST(Http3, StreamedRequests) {
    ServerOptions options;
    options.handler = &Echo;
    Server srv = StartServer(options);
    RunSync([&]() -> Task<void> {
        auto c = co_await quic::Dial(nullptr, Udp(), srv.listener->Addr(), srv.clientTls, {});
        CO_ASSERT(c, c.Err().Message());
        auto h3 = co_await NewClientConn(*c);
        CO_ASSERT(h3, h3.Err().Message());

        const std::string body = Pattern(1500000);
        Request post;
        post.Method = "POST";
        post.Authority = "h3.test";
        post.Path = "/up";
        // The first ten bytes travel with the head and the rest through Write, which checks that
        // the two parts join without a gap. The loop starts at offset 10 and makes five writes,
        // the last of 299990 bytes.
        post.Body = body.substr(0, 10);
        auto s = co_await (*h3)->OpenRequest(nullptr, post, true);
        CO_ASSERT(s, s.Err().Message());
        for (size_t off = 10; off < body.size(); off += 300000) {
            std::string_view part = std::string_view(body).substr(off, 300000);
            net::IoResult w = co_await (*s)->Write({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
            CO_ASSERT(!w.err, w.err.Message());
        }
        // An Error tests true when it holds one, so EXPECT_FALSE asks for success. Ending the body
        // matters here: Echo takes a complete Request, so it cannot run, and no head can come,
        // until the upload is over.
        EXPECT_FALSE((*s)->CloseWrite());
        auto head = co_await (*s)->WaitResponse(nullptr);
        CO_ASSERT(head, head.Err().Message());
        EXPECT_EQ(head->StatusCode, 200);
        const std::string* seen = FindHeader(head->Header, "x-seen");
        EXPECT_TRUE(seen && *seen == "POST /up -");
        std::string back = co_await ReadAll(**s, 65536);
        EXPECT_TRUE(back == body) << back.size();
        (void)(*s)->Close();

        Request get;
        get.Authority = "h3.test";
        get.Path = "/size/3000000";
        auto big = co_await (*h3)->OpenRequest(nullptr, get, false);
        CO_ASSERT(big, big.Err().Message());
        auto bigHead = co_await (*big)->WaitResponse(nullptr);
        CO_ASSERT(bigHead, bigHead.Err().Message());
        // With 1000-byte reads the 3000000-byte answer takes at least 3000 of them, so the server
        // has far more ready than the reader has taken.
        std::string got = co_await ReadAll(**big, 1000);
        EXPECT_TRUE(got == Pattern(3000000)) << got.size();

        auto half = co_await (*h3)->OpenRequest(nullptr, get, false);
        CO_ASSERT(half, half.Err().Message());
        std::vector<uint8_t> b(4096);
        // Read is called without WaitResponse first, so this also covers a caller who goes
        // straight for the body.
        net::IoResult r = co_await (*half)->Read(b);
        EXPECT_GT(r.n, 0u) << r.err.Message();
        EXPECT_FALSE((*half)->Close());
        // After Close a read must fail and not hang or go on giving buffered data; which error it
        // gives is left open.
        r = co_await (*half)->Read(b);
        EXPECT_TRUE(r.err);

        get.Path = "/size/10";
        // The abandoned stream must cost only itself: a new request on the same session still has
        // to get its whole answer.
        auto after = co_await (*h3)->RoundTrip(nullptr, get);
        CO_ASSERT(after, after.Err().Message());
        EXPECT_EQ(after->Body, Pattern(10));
        (void)(*c)->CloseWithError(0, "");
    });
    srv.listener->CloseAll();
}

// A streaming server handler: a plain CONNECT (no path, no scheme) answered at once and echoed
// both ways while it lasts, a large upload paced by the handler's reads, and a handler that returns
// without answering gives 500.
TEST(Http3, StreamedServerRequests) {
    ServerOptions options;
    options.streamHandler = [](ServerStreamPtr s) -> Task<void> {
        // Returning before Respond is the case under test; the client sees the 500 that closing an
        // unanswered stream produces.
        if (s->Req().Authority == "silent.test:1") co_return;
        EXPECT_EQ(s->Req().Method, "CONNECT");
        EXPECT_EQ(s->Info().Conn->RemoteAddr()->String(), s->Info().RemoteAddr->String());
        if (s->Respond(200, {{"X-Target", s->Req().Authority}})) co_return;
        std::vector<uint8_t> b(7000);
        for (;;) {
            net::IoResult r = co_await s->Read(b);
            // Bytes are echoed before r.err is checked, so a last piece that arrives together with
            // the end of the body is not lost. Returning after the end closes the stream, and that
            // gives the client its own end of stream.
            if (r.n > 0 && (co_await s->Write({b.data(), r.n})).err) co_return;
            if (r.err) co_return;
        }
    };
    Server srv = StartServer(options);
    RunSync([&]() -> Task<void> {
        auto c = co_await quic::Dial(nullptr, Udp(), srv.listener->Addr(), srv.clientTls, {});
        CO_ASSERT(c, c.Err().Message());
        auto h3 = co_await NewClientConn(*c);
        CO_ASSERT(h3, h3.Err().Message());
        Request connect;
        connect.Method = "CONNECT";
        connect.Authority = "echo.test:443";
        // Path starts out as "/", and a plain CONNECT carries no path, only the authority to
        // reach, so it has to be emptied.
        connect.Path.clear();
        auto s = co_await (*h3)->OpenRequest(nullptr, connect, true);
        CO_ASSERT(s, s.Err().Message());
        // The head is awaited while the request body is still open and empty. That works only
        // because a stream handler runs as soon as the request head is in; a handler of whole
        // requests would leave both sides waiting.
        auto head = co_await (*s)->WaitResponse(nullptr);
        CO_ASSERT(head, head.Err().Message());
        EXPECT_EQ(head->StatusCode, 200);
        const std::string* target = FindHeader(head->Header, "x-target");
        EXPECT_TRUE(target && *target == "echo.test:443");
        // Turn by turn: each piece comes back before the next goes.
        std::vector<uint8_t> b(4096);
        for (const std::string piece : {"ping", "pong and more"}) {
            net::IoResult w =
                co_await (*s)->Write({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
            CO_ASSERT(!w.err, w.err.Message());
            std::string got;
            // A stream keeps no message bounds, so a piece may come back in several reads; the
            // loop collects until the full length is there.
            while (got.size() < piece.size()) {
                net::IoResult r = co_await (*s)->Read(b);
                CO_ASSERT(!r.err, r.err.Message());
                got.append(reinterpret_cast<const char*>(b.data()), r.n);
            }
            EXPECT_EQ(got, piece);
        }
        const std::string body = Pattern(2000000);
        // The writer captures nothing and takes the stream and body by value, so both live in the
        // coroutine's own frame. Captures would live in the lambda object, which may be gone
        // before a spawned task is.
        auto writer = [](RequestStreamPtr s, std::string body) -> Task<void> {
            for (size_t off = 0; off < body.size(); off += 100000) {
                std::string_view part = std::string_view(body).substr(off, 100000);
                if ((co_await s->Write({reinterpret_cast<const uint8_t*>(part.data()), part.size()})).err)
                    co_return;
            }
            (void)s->CloseWrite();
        };
        // Writing has to overlap with reading. The handler echoes as it reads, so if the client
        // sent all 2000000 bytes before reading any, the unread echo could fill up, stop the
        // handler's reads and in turn stall the upload.
        runtime::Spawn(writer(*s, body));
        std::string back = co_await ReadAll(**s, 3000);
        EXPECT_TRUE(back == body) << back.size();
        (void)(*s)->Close();

        connect.Authority = "silent.test:1";
        auto silent = co_await (*h3)->OpenRequest(nullptr, connect, true);
        CO_ASSERT(silent, silent.Err().Message());
        auto refused = co_await (*silent)->WaitResponse(nullptr);
        CO_ASSERT(refused, refused.Err().Message());
        EXPECT_EQ(refused->StatusCode, 500);
        (void)(*c)->CloseWithError(0, "");
    });
    srv.listener->CloseAll();
}

// Takes one connection through its cases in order: plain requests, large bodies, the client's body
// limit, a rejected header, a claimed stream and finally a closed session. Each step also shows
// that the one before left the connection usable, so their order matters.
TEST(Http3, RequestsAnswersLimitsAndClaimedStreams) {
    ServerOptions options;
    options.handler = &Echo;
    // Streams that start with 0x401 bypass HTTP/3: echoed raw after the type.
    options.hijacker = [](uint64_t type, quic::StreamPtr s) {
        // Returning false leaves the stream to HTTP/3, as ordinary request streams need.
        if (type != 0x401) return false;
        // The hijacker answers with a plain bool and cannot wait, so the echo runs as a task of
        // its own that keeps the stream alive through its captured pointer.
        runtime::Spawn([s]() -> Task<void> {
            // The claimed stream replays the bytes read to learn the type, so the type must be
            // read again here; otherwise it would be echoed in front of the text.
            auto t = co_await ReadVarint(*s);
            if (!t || *t != 0x401) co_return;
            std::vector<uint8_t> b(4096);
            for (;;) {
                auto r = co_await s->Read(b);
                if (r.n) (void)co_await s->Write(std::span<const uint8_t>(b.data(), r.n));
                if (r.err) break;
            }
            (void)s->Close();
        });
        return true;
    };
    Server srv = StartServer(options);
    RunSync([&]() -> Task<void> {
        auto c = co_await quic::Dial(nullptr, Udp(), srv.listener->Addr(), srv.clientTls, {});
        CO_ASSERT(c, c.Err().Message());
        // 2097152 bytes: the 3000000-byte answer below is over it and the 2000000-byte one fits.
        // Only the client gets this limit; the server keeps its defaults.
        const Limits limits{.maxBodyBytes = 2 * 1024 * 1024};
        auto h3 = co_await NewClientConn(*c, limits);
        CO_ASSERT(h3, h3.Err().Message());

        Request get;
        get.Authority = "h3.test";
        get.Path = "/a?b=c";
        get.Header.push_back({"X-Probe", "one"});
        auto r = co_await (*h3)->RoundTrip(nullptr, get);
        CO_ASSERT(r, r.Err().Message());
        EXPECT_EQ(r->StatusCode, 200);
        const std::string* seen = FindHeader(r->Header, "x-seen");
        CO_ASSERT(seen, "no x-seen");
        EXPECT_EQ(*seen, "GET /a?b=c one");
        // Echo did set this field, so its absence shows that it was dropped on the way and did not
        // spoil the rest of the response.
        EXPECT_EQ(FindHeader(r->Header, "connection"), nullptr);
        EXPECT_TRUE(r->Body.empty());

        // A 1 MiB body each way, three requests on one connection in turn.
        for (int i = 0; i < 3; i++) {
            Request post;
            post.Method = "POST";
            post.Authority = "h3.test";
            post.Path = "/up";
            // Each round is one byte longer than the last (1048576, 1048577, 1048578), so an
            // answer left over from an earlier round could not pass for the right one.
            post.Body = Pattern(1024 * 1024 + i);
            auto p = co_await (*h3)->RoundTrip(nullptr, post);
            CO_ASSERT(p, p.Err().Message());
            EXPECT_EQ(p->StatusCode, 200);
            EXPECT_TRUE(p->Body == post.Body) << "request " << i;
        }

        // Above the client's body limit: a clear error, and the connection still serves.
        Request big;
        big.Authority = "h3.test";
        big.Path = "/size/3000000";
        auto tooBig = co_await (*h3)->RoundTrip(nullptr, big);
        CO_ASSERT(!tooBig, "a body over the limit was taken");
        EXPECT_TRUE(errors::Is(tooBig.Err(), ErrBodyTooLarge)) << tooBig.Err().Message();
        big.Path = "/size/2000000";
        auto fits = co_await (*h3)->RoundTrip(nullptr, big);
        CO_ASSERT(fits, fits.Err().Message());
        EXPECT_TRUE(fits->Body == Pattern(2000000));

        // A header value with a line break is refused before it is sent.
        Request bad = get;
        // bad is a copy, so get stays valid for the last request of this test.
        bad.Header.push_back({"X-Bad", "a\r\nb"});
        auto refused = co_await (*h3)->RoundTrip(nullptr, bad);
        CO_ASSERT(!refused, "a broken header went out");
        EXPECT_TRUE(errors::Is(refused.Err(), ErrInvalidHeader));

        // A claimed stream beside HTTP/3.
        auto raw = co_await (*c)->OpenStream();
        CO_ASSERT(raw, raw.Err().Message());
        std::vector<uint8_t> msg;
        // 0x401 is 1025, too large for a one-byte varint, so it goes out as the two bytes 0x44
        // 0x01, followed directly by the text.
        AppendVarint(msg, 0x401);
        std::string text = "raw bytes";
        msg.insert(msg.end(), text.begin(), text.end());
        (void)co_await (*raw)->Write(msg);
        (void)(*raw)->CloseWrite();
        std::string back;
        std::vector<uint8_t> b(64);
        for (;;) {
            auto rr = co_await (*raw)->Read(b);
            back.append(reinterpret_cast<char*>(b.data()), rr.n);
            if (rr.err) break;
        }
        EXPECT_EQ(back, text);

        (*h3)->Close();
        // Close ends only the HTTP/3 session; a later request must fail at once with this error,
        // and the QUIC connection is then closed separately.
        auto after = co_await (*h3)->RoundTrip(nullptr, get);
        EXPECT_TRUE(!after && errors::Is(after.Err(), ErrSessionClosed));
        (void)(*c)->CloseWithError(0, "");
        (void)co_await (*c)->Done();
    }());
    srv.listener->CloseAll();
}

// Past the server's bound on requests in progress, a new request is refused at once; the ones held
// are answered when the handler lets them go.
TEST(Http3, RequestsInProgressAreBounded) {
    // Three shared objects order the test: entered counts handlers, twoIn tells the client that
    // both places are taken, and release lets the held handlers answer. They are shared pointers
    // because the handler is copied into the server's options.
    auto release = std::make_shared<runtime::Signal>(runtime::LoopAt(0));
    auto entered = std::make_shared<std::atomic<int>>(0);
    auto twoIn = std::make_shared<runtime::Signal>(runtime::LoopAt(0));
    ServerOptions options;
    options.limits.maxConcurrentRequests = 2;
    options.handler = [release, entered, twoIn](Request, RequestInfo) -> Task<Response> {
        // The count passes 2 only once, so twoIn fires once even if a further request were let in.
        if (++*entered == 2) twoIn->Fire();
        co_await release->Wait();
        co_return Response{.StatusCode = 200, .Header = {}, .Body = "held"};
    };
    Server srv = StartServer(options);
    RunSync([&]() -> Task<void> {
        auto c = co_await quic::Dial(nullptr, Udp(), srv.listener->Addr(), srv.clientTls, {});
        CO_ASSERT(c, c.Err().Message());
        auto h3 = co_await NewClientConn(*c);
        CO_ASSERT(h3, h3.Err().Message());
        ClientConnPtr client = *h3;
        auto answers = std::make_shared<std::vector<int>>();
        auto bothDone = std::make_shared<runtime::Signal>();
        for (int i = 0; i < 2; i++) {
            runtime::Spawn([client, answers, bothDone]() -> Task<void> {
                Request req;
                req.Authority = "h3.test";
                auto r = co_await client->RoundTrip(nullptr, req);
                // A failed request is stored as -1, so the count still reaches two and the test
                // reports a mismatch instead of waiting forever.
                answers->push_back(r ? r->StatusCode : -1);
                if (answers->size() == 2) bothDone->Fire();
            });
        }
        // Without this wait the third request could reach the server before one of the first two
        // and take its place.
        co_await twoIn->Wait();
        Request third;
        third.Authority = "h3.test";
        // release fires only after this returns, so the refusal must come while both places are
        // held; a server that queued the request would leave the test hanging here.
        auto refused = co_await client->RoundTrip(nullptr, third);
        EXPECT_FALSE(refused) << (refused ? refused->StatusCode : 0);
        release->Fire();
        co_await bothDone->Wait();
        EXPECT_EQ(*answers, (std::vector<int>{200, 200}));
        (void)(*c)->CloseWithError(0, "");
        (void)co_await (*c)->Done();
    }());
    srv.listener->CloseAll();
}

// Requests sent at once from every loop on one connection each get their own answer, whatever their
// size (a few bytes, past a first read, past the writer's high-water mark); a caller who gives up on
// a held request gets its context's error while the others go on.
TEST(Http3, ConcurrentRequestsGetTheirOwnAnswers) {
    auto held = std::make_shared<runtime::Signal>(runtime::LoopAt(0));
    auto release = std::make_shared<runtime::Signal>(runtime::LoopAt(0));
    ServerOptions options;
    options.handler = [held, release](Request req, RequestInfo info) -> Task<Response> {
        if (req.Path == "/hold") {
            held->Fire();
            co_await release->Wait();
        }
        co_return co_await Echo(std::move(req), std::move(info));
    };
    Server srv = StartServer(options);
    RunSync([&]() -> Task<void> {
        auto c = co_await quic::Dial(nullptr, Udp(), srv.listener->Addr(), srv.clientTls, {});
        CO_ASSERT(c, c.Err().Message());
        auto h3 = co_await NewClientConn(*c);
        CO_ASSERT(h3, h3.Err().Message());
        ClientConnPtr client = *h3;

        auto cancelled = runtime::WithCancel(runtime::Context::Background());
        ContextPtr ctx = cancelled.first;
        auto heldDone = std::make_shared<runtime::Signal>();
        auto heldErr = std::make_shared<Error>();
        // Loop 1 when there is more than one loop, and loop 0 otherwise, since 1 % 1 is 0. The
        // call then comes from another loop than the connection's wherever that is possible.
        runtime::SpawnOn(runtime::LoopAt(1 % runtime::LoopCount()),
                         [client, ctx, heldDone, heldErr]() -> Task<void> {
                             Request req;
                             req.Authority = "h3.test";
                             req.Path = "/hold";
                             auto r = co_await client->RoundTrip(ctx, req);
                             *heldErr = r ? errors::New("answered") : r.Err();
                             heldDone->Fire();
                         });

        constexpr int kRequests = 48;
        // 48 requests over eight sizes use each size six times, from an empty pattern to 300000
        // bytes. 768 and 769 sit next to each other to catch an error of one byte at a boundary.
        const size_t sizes[] = {0, 40, 700, 768, 769, 5000, 20000, 300000};
        auto left = std::make_shared<std::atomic<int>>(kRequests);
        auto failures = std::make_shared<std::atomic<int>>(0);
        auto allDone = std::make_shared<runtime::Signal>();
        for (int i = 0; i < kRequests; i++) {
            const size_t size = sizes[i % std::size(sizes)];
            runtime::SpawnOn(runtime::LoopAt(size_t(i) % runtime::LoopCount()),
                             [client, i, size, left, failures, allDone]() -> Task<void> {
                                 Request req;
                                 req.Method = "POST";
                                 req.Authority = "h3.test";
                                 req.Path = "/r/" + std::to_string(i);
                                 // The number in front makes every body different even at equal
                                 // sizes: requests 1 and 9 both carry 40 pattern bytes, but begin
                                 // with "1:" and "9:". An answer given to the wrong caller
                                 // therefore fails the comparison.
                                 req.Body = std::to_string(i) + ":" + Pattern(size);
                                 auto r = co_await client->RoundTrip(nullptr, req);
                                 const std::string* seen = r ? FindHeader(r->Header, "x-seen") : nullptr;
                                 // The order of the tests matters: r is checked before it is read
                                 // through, and seen before it is dereferenced.
                                 if (!r || r->StatusCode != 200 || r->Body != req.Body || !seen ||
                                     *seen != "POST " + req.Path + " -") {
                                     failures->fetch_add(1);
                                     ADD_FAILURE() << "request " << i << ": "
                                                   << (r ? std::to_string(r->StatusCode) : r.Err().Message());
                                 }
                                 // fetch_sub returns the value before the subtraction, so exactly
                                 // the last request to finish sees 1 and fires the signal.
                                 if (left->fetch_sub(1) == 1) allDone->Fire();
                             });
        }
        // The cancel must hit a request that is already in the handler; without this wait it could
        // come before the request was even sent and test something else.
        co_await held->Wait();
        cancelled.second();
        co_await heldDone->Wait();
        EXPECT_TRUE(errors::Is(*heldErr, runtime::ErrCanceled)) << heldErr->Message();
        co_await allDone->Wait();
        EXPECT_EQ(failures->load(), 0);
        // The handler of the cancelled request may still be waiting on the server, so it is let go
        // only now, after the other answers have proved that it did not block them.
        release->Fire();

        // The connection serves on after it all.
        Request get;
        get.Authority = "h3.test";
        get.Path = "/after";
        auto after = co_await client->RoundTrip(nullptr, get);
        CO_ASSERT(after, after.Err().Message());
        const std::string* seen = FindHeader(after->Header, "x-seen");
        EXPECT_TRUE(seen && *seen == "GET /after -");
        (void)(*c)->CloseWithError(0, "");
        (void)co_await (*c)->Done();
    }());
    srv.listener->CloseAll();
}

// The top two bits of the first byte give the length: 0x25 starts with 00 for one byte, 0x7b with
// 01 for two, 0x9d with 10 for four and 0xc2 with 11 for eight. For instance 15293 is 0x3bbd, and
// setting the 01 prefix makes it 0x7bbd.
TEST(Http3, Varints) {
    struct Case {
        uint64_t v;
        std::vector<uint8_t> wire;
    };
    // RFC 9000 appendix A.1's examples.
    const Case cases[] = {{37, {0x25}},
                          {15293, {0x7b, 0xbd}},
                          {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
                          {151288809941952652ULL, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        AppendVarint(out, c.v);
        EXPECT_EQ(out, c.wire);
        auto parsed = ParseVarint(c.wire);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first, c.v);
        EXPECT_EQ(parsed->second, c.wire.size());
        // One byte short must give no value instead of a wrong one; for the one-byte case this is
        // the empty span.
        EXPECT_FALSE(ParseVarint(std::span<const uint8_t>(c.wire.data(), c.wire.size() - 1)));
    }
}

// Against ngtcp2's own HTTP/3 peers: our client fetches from gtlsserver, and gtlsclient from our server.
TEST(Http3, InteroperatesWithNgtcp2Peers) {
    std::string server = tests::support::FindProgram("gtlsserver");
    std::string client = tests::support::FindProgram("gtlsclient");
    if (server.empty() || client.empty()) GTEST_SKIP() << "gtlsserver/gtlsclient (ngtcp2) are not installed";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:h3.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    tests::support::TempDir root;
    // 3 MiB and 17 bytes, so the end does not fall on a round block size. The file is written in a
    // scope of its own, which flushes and closes it before the server can be asked for it.
    std::string page = Pattern(3 * 1024 * 1024 + 17);
    { std::ofstream(root.Path() / "page.txt") << page; }
    uint16_t port = tests::support::FreeUDPPort();
    auto proc =
        tests::support::Process::Start({server, "-q", "-d", root.Path().string(), "127.0.0.1",
                                        std::to_string(port), pki->keyPath.string(), pki->certPath.string()},
                                       (root.Path() / "server.log").string());
    ASSERT_TRUE(proc) << proc.Err().Message();
    // The process having started does not mean that its socket is bound, so the dial waits for the
    // port.
    ASSERT_TRUE(tests::support::WaitForUdpPort(port));
    quic::TlsConfig tls;
    tls.serverName = "h3.test";
    tls.caPem = pki->caPem;
    tls.alpn = {"h3"};
    auto addr = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)));
    RunSync([&]() -> Task<void> {
        auto c = co_await quic::Dial(nullptr, Udp(), addr, tls, {});
        CO_ASSERT(c, c.Err().Message());
        auto h3 = co_await NewClientConn(*c);
        CO_ASSERT(h3, h3.Err().Message());
        Request req;
        req.Authority = "h3.test";
        req.Path = "/page.txt";
        for (int i = 0; i < 2; i++) {
            auto r = co_await (*h3)->RoundTrip(nullptr, req);
            CO_ASSERT(r, r.Err().Message());
            EXPECT_EQ(r->StatusCode, 200);
            EXPECT_TRUE(r->Body == page) << r->Body.size();
        }
        req.Path = "/missing.txt";
        auto missing = co_await (*h3)->RoundTrip(nullptr, req);
        // A 404 is a complete answer, so the result must hold a response and not an error.
        CO_ASSERT(missing, missing.Err().Message());
        EXPECT_EQ(missing->StatusCode, 404);
        (void)(*c)->CloseWithError(0, "");
        (void)co_await (*c)->Done();
    }());

    ServerOptions options;
    options.handler = &Echo;
    Server srv = StartServer(options);
    tests::support::TempDir out;
    std::string ourPort = srv.listener->Addr()->String();
    // The address reads as host:port, and taking what follows the last colon leaves the port for
    // the command line and the URL.
    ourPort = ourPort.substr(ourPort.rfind(':') + 1);
    auto fetch = tests::support::Process::Start(
        {client, "-q", "--exit-on-all-streams-close", "--download=" + out.Path().string(), "127.0.0.1", ourPort,
         "https://h3.test:" + ourPort + "/size/1500000"},
        (out.Path() / "client.log").string());
    ASSERT_TRUE(fetch) << fetch.Err().Message();
    int rc = fetch->Wait();
    EXPECT_EQ(rc, 0);
    // The client saves the download under the last part of the URL's path, hence a file named by
    // the size.
    std::ifstream got(out.Path() / "1500000");
    std::stringstream ss;
    ss << got.rdbuf();
    EXPECT_TRUE(ss.str() == Pattern(1500000)) << ss.str().size();
    srv.listener->CloseAll();
}

// Loses the second datagram it reads, once.
class DropSecondRead final : public tests::support::DroppingPacketConn {
  public:
    using DroppingPacketConn::DroppingPacketConn;

  protected:
    // The && keeps outgoing datagrams out of the count. The counter equals 2 only once, so the
    // resent packet gets through.
    bool Drop(const net::AddrPtr&, bool incoming) override { return incoming && ++reads_ == 2; }

  private:
    std::atomic<int> reads_ = 0;
};

// A ClientHello that spans two packets (a browser's with a large key share does), whose second
// packet comes late: the server learns the client's stream limits only from the whole of it, and
// its session waits for them before it opens its own streams instead of closing the connection.
// gtlsclient's large key share splits its ClientHello; the server loses the second packet once.
TEST(Http3, ServesAClientHelloWhosePacketsArriveApart) {
    std::string client = tests::support::FindProgram("gtlsclient");
    if (client.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2) is not installed";
    ServerOptions options;
    options.handler = &Echo;
    Server srv = StartServer(options, [](net::PacketConnPtr pc) { return std::make_shared<DropSecondRead>(pc); });
    tests::support::TempDir out;
    std::string port = srv.listener->Addr()->String();
    port = port.substr(port.rfind(':') + 1);
    // An FFDHE8192 key share alone is 1024 bytes, which leaves too little of a 1200-byte QUIC
    // datagram for the rest of the ClientHello. X25519 is offered as well, as a second group.
    auto fetch = tests::support::Process::Start(
        {client, "-q", "--exit-on-all-streams-close", "--groups=-GROUP-ALL:+GROUP-FFDHE8192:+GROUP-X25519",
         "--download=" + out.Path().string(), "127.0.0.1", port, "https://h3.test:" + port + "/size/300000"},
        (out.Path() / "client.log").string());
    ASSERT_TRUE(fetch) << fetch.Err().Message();
    // Success needs the client to resend the lost packet and the server to have kept the
    // connection open meanwhile; the file comparison below then checks that the answer came whole.
    EXPECT_EQ(fetch->Wait(), 0);
    std::ifstream got(out.Path() / "300000");
    std::stringstream ss;
    ss << got.rdbuf();
    EXPECT_TRUE(ss.str() == Pattern(300000)) << ss.str().size();
    srv.listener->CloseAll();
}

}  // namespace
}  // namespace core::http3
