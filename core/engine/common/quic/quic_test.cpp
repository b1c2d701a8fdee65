/*
 * Runs real client and server connections over loopback UDP sockets and checks what each end sees:
 * echoed bytes, limits, close codes, certificate checks and early data. Start makes a certificate,
 * a listener and matching client settings; DialTo connects a client with them, and EchoServer
 * answers unless the test accepts connections itself. Test bodies are coroutines run to their end
 * by RunSync, so a wait that nothing ends would hang the test; some waits therefore carry a time
 * limit. Connections are closed before the listener is shut down. The last test dials gtlsserver,
 * a separate program, instead of the listener of this library.
 */
#include "core/engine/common/quic/quic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <random>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/quic/h3_peer.h"
#include "tests/support/quic/quic_client.h"
#include "tests/support/tls_peers.h"

// A failed check inside a coroutine ends it (gtest's ASSERT_ returns, which a coroutine cannot).
#define CO_ASSERT(cond, msg)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << #cond << ": " << (msg); \
        co_return;                               \
    }

namespace core::quic {
namespace {

using runtime::RunSync;

struct Fixture {
    tests::support::TestPki pki;
    ListenerPtr listener;
    TlsConfig clientTls;
    // Holds the settings the listener was given, since DialTo passes the same ones to the client.
    // A limit set for a test thus applies to both ends.
    Config config;
};

// Port 0 lets the system pick a free port, so sockets open at the same time never collide. It
// throws instead of using a gtest assertion because it returns a value, and is called from plain
// code and coroutines alike.
net::PacketConnPtr Udp() {
    auto pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
    if (!pc) throw std::runtime_error(pc.Err().Message());
    return *pc;
}

// A server that echoes every stream and every datagram of every connection it accepts.
Task<void> EchoServer(ListenerPtr l) {
    for (;;) {
        // The null context sets no limit on the wait; the loop ends when Accept fails, as it does
        // once the listener stops accepting.
        auto c = co_await l->Accept(nullptr);
        if (!c) co_return;
        // Both tasks below capture this pointer by value, so the connection object lives as long
        // as either still waits on it.
        ConnectionPtr conn = *c;
        runtime::Spawn([conn]() -> Task<void> {
            // One byte more than the default maxDatagramFrameSize of 65535, so no datagram is cut
            // before it is echoed.
            std::vector<uint8_t> d(65536);
            for (;;) {
                auto n = co_await conn->ReceiveDatagram(nullptr, d);
                if (!n) co_return;
                (void)co_await conn->SendDatagram(std::span<const uint8_t>(d.data(), *n));
            }
        });
        // Streams are accepted in a task of their own; in one loop with the datagrams, a wait for
        // either kind would hold up the other.
        runtime::Spawn([conn]() -> Task<void> {
            for (;;) {
                auto s = co_await conn->AcceptStream(nullptr);
                if (!s) co_return;
                StreamPtr st = *s;
                // A task for each stream lets a short stream be echoed while a long one is still
                // in progress, which StreamsTakeTurnsToSend depends on.
                runtime::Spawn([st]() -> Task<void> {
                    std::vector<uint8_t> b(32768);
                    for (;;) {
                        auto r = co_await st->Read(b);
                        // The bytes are written before the error is looked at, because one read
                        // may bring the last bytes together with the end of the stream.
                        if (r.n > 0) (void)co_await st->Write(std::span<const uint8_t>(b.data(), r.n));
                        // The end of the stream and a failure are treated alike: the loop stops
                        // and the Close below ends the echo, which is how a client reading to the
                        // end learns that all of it has come.
                        if (r.err) break;
                    }
                    (void)st->Close();
                });
            }
        });
    }
}

// echo: every connection is served by EchoServer; otherwise the test accepts them itself.
Fixture Start(Config config = {}, bool echo = true) {
    // Builds in an order that matters: the certificate first, then the listener that presents it,
    // then the client settings that trust its CA. Failures throw, as the function has a value to
    // return.
    Fixture f;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:quic.test", "IP:127.0.0.1"});
    if (!pki) throw std::runtime_error(pki.Err().Message());
    f.pki = std::move(*pki);
    // Overrides what the caller passed, and comes before the copy into f.config, so both ends
    // offer datagrams.
    config.enableDatagrams = true;
    f.config = config;
    TlsConfig server;
    server.certificatePem = f.pki.certPem;
    server.privateKeyPem = f.pki.keyPem;
    // The client settings below list the same protocol; the handshake has to agree on one, and the
    // first test checks that it is this one.
    server.alpn = {"zv-test"};
    // the socket and the listener on the loop the tests run on
    auto l = RunSync([&]() -> Task<Result<ListenerPtr>> { co_return Listen(Udp(), server, config); });
    if (!l) throw std::runtime_error(l.Err().Message());
    f.listener = *l;
    // Without the echo task nothing takes connections from the listener, which leaves them for the
    // test's own Accept.
    if (echo) runtime::SpawnOn(runtime::LoopAt(0), EchoServer(f.listener));
    f.clientTls.serverName = "quic.test";
    f.clientTls.caPem = f.pki.caPem;
    f.clientTls.alpn = {"zv-test"};
    return f;
}

// tls is taken by value so that a test can change a copy of the fixture's settings for one dial. f
// is only referenced and must outlive the awaited dial.
Task<Result<ConnectionPtr>> DialTo(const Fixture& f, TlsConfig tls) {
    // Each dial gets a new socket, because the connection owns the one it is given and closes it
    // at its end.
    co_return co_await Dial(nullptr, Udp(), f.listener->Addr(), tls, f.config);
}

// Closes the client and the server and waits until both have ended.
Task<void> End(ConnectionPtr c, Fixture& f) {
    (void)c->CloseWithError(0, "");
    (void)co_await c->Done();
    // Shutdown comes after the client's own end, and returns only when the server's connections
    // and the socket are closed, so nothing of this test runs on into the next.
    co_await f.listener->Shutdown();
}

// Walks one connection through its whole life: bulk data, a short request, datagrams, keying
// material, then a close with a code and the state after it.
TEST(Quic, StreamEchoDatagramsExporterAndClose) {
    Fixture f = Start();
    RunSync([&]() -> Task<void> {
        auto c = co_await DialTo(f, f.clientTls);
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        ConnectionPtr conn = *c;
        EXPECT_EQ(conn->NegotiatedProtocol(), "zv-test");

        // 4 MiB through one stream, read back byte for byte while it is written.
        auto s = co_await conn->OpenStream();
        CO_ASSERT(static_cast<bool>(s), s.Err().Message());
        StreamPtr st = *s;
        std::vector<uint8_t> data(4 << 20);
        std::iota(data.begin(), data.end(), uint8_t{0});
        // The plain count repeats after 256 bytes, so a lost or swapped block of that size would
        // go unnoticed. Mixing in the position breaks the repeat: at i = 3584, which is 7 * 512,
        // the count gives 0 and i >> 9 gives 7, so the byte becomes 7.
        for (size_t i = 0; i < data.size(); i += 7) data[i] ^= static_cast<uint8_t>(i >> 9);
        // More than a stream may queue at once: the end follows the last write.
        runtime::Spawn([st, &data]() -> Task<void> { (void)co_await st->WriteAndCloseWrite(data); });
        std::vector<uint8_t> b(50000);
        // Collects a stream until a read reports an error, which must be the end of the stream and
        // not a failure. Bytes are kept before the error is checked, since both may come in one
        // result. The buffer b is shared by reference, so only one such read may run at a time.
        auto readToEnd = [&b](StreamPtr from) -> Task<std::vector<uint8_t>> {
            std::vector<uint8_t> got;
            for (;;) {
                auto r = co_await from->Read(b);
                got.insert(got.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
                if (r.err) {
                    EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF)) << r.err.Message();
                    co_return got;
                }
            }
        };
        // Reading runs alongside the spawned writer. The writer holds data by reference, and the
        // echo can only end after the writer has sent its end, so waiting here also keeps data
        // alive long enough.
        std::vector<uint8_t> echoed = co_await readToEnd(st);
        EXPECT_TRUE(echoed == data);
        // A small write queued with its end, as a DNS query is, and echoed up to the end.
        auto q = co_await conn->OpenStream();
        CO_ASSERT(static_cast<bool>(q), q.Err().Message());
        const std::vector<uint8_t> query(300, 0x5a);
        auto qw = co_await (*q)->WriteAndCloseWrite(query);
        // The count covers the whole query even though the end of the stream went with it; the end
        // adds no byte.
        EXPECT_EQ(qw.n, query.size());
        EXPECT_FALSE(qw.err);
        std::vector<uint8_t> answered = co_await readToEnd(*q);
        EXPECT_TRUE(answered == query);

        // Datagrams: one that fits comes back; one over the limit names the limit.
        int64_t max = conn->MaxDatagramPayloadSize();
        // Packets start at 1252 bytes by default and, with maxPacketSize at 0, may not grow past
        // that. The payload limit is what remains after the packet's own overhead.
        EXPECT_GT(max, 1000);
        EXPECT_LT(max, 1452);
        std::vector<uint8_t> dg(static_cast<size_t>(max), 0x42);
        Error err;
        std::vector<uint8_t> back(65536);
        Result<size_t> n;
        // Each try waits at most 500 ms for the echo, so 20 tries give up after about 10 seconds.
        for (int i = 0; i < 20; ++i) {  // unreliable: send until one comes back
            EXPECT_FALSE(co_await conn->SendDatagram(dg));
            auto [ctx, cancel] =
                runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(500));
            n = co_await conn->ReceiveDatagram(ctx, back);
            // Releases the timer as soon as the wait is over, whether a datagram came or not.
            cancel();
            if (n) break;
        }
        CO_ASSERT(static_cast<bool>(n), n.Err().Message());
        EXPECT_EQ(*n, dg.size());
        // One byte past the limit is the smallest datagram that has to be refused, so together
        // with the one that came back it pins the limit exactly.
        dg.push_back(0);
        err = co_await conn->SendDatagram(dg);
        auto* tooLarge = errors::As<DatagramTooLargeError>(err);
        CO_ASSERT((tooLarge) != (nullptr), "");
        // The error carries the limit as a number too, so a caller can cut its data to fit without
        // parsing the message.
        EXPECT_EQ(tooLarge->MaxDatagramPayloadSize, max);
        EXPECT_EQ(err.Message(), "DATAGRAM frame too large (maximum: " + std::to_string(max) + " bytes)");

        auto k = conn->ExportKeyingMaterial("EXPORTER-test", std::vector<uint8_t>{1, 2}, 32);
        CO_ASSERT(static_cast<bool>(k), "");
        EXPECT_EQ(k->size(), 32u);

        EXPECT_FALSE(conn->CloseWithError(0x1234, "done here"));
        // Done yields the reason for the end. This side closed, so it is an ApplicationError with
        // the code passed above and Remote false.
        Error end = co_await conn->Done();
        auto* app = errors::As<ApplicationError>(end);
        CO_ASSERT((app) != (nullptr), end.Message());
        EXPECT_EQ(app->ErrorCode, 0x1234u);
        EXPECT_FALSE(app->Remote);
        // A read on a stream of a closed connection has to fail and not wait: no more bytes can
        // come, and nothing else would wake it.
        auto after = co_await st->Read(b);
        EXPECT_TRUE(after.err);
        co_await f.listener->Shutdown();
    }());
}

// Looks at the close and the exporter from both ends. The listener is set up by hand, without the
// echo task, because the test needs the server's side of the connection for itself.
TEST(Quic, ServerSeesCloseCodeAndExporterMatches) {
    Config config;
    Fixture f;
    auto pki = tests::support::MakeTestPki("ec", {"DNS:quic.test"});
    ASSERT_TRUE(pki);
    f.pki = std::move(*pki);
    TlsConfig server;
    server.certificatePem = f.pki.certPem;
    server.privateKeyPem = f.pki.keyPem;
    server.alpn = {"zv-test"};
    auto l = RunSync([&]() -> Task<Result<ListenerPtr>> { co_return Listen(Udp(), server, config); });
    ASSERT_TRUE(l);
    f.listener = *l;
    f.clientTls.serverName = "quic.test";
    f.clientTls.caPem = f.pki.caPem;
    f.clientTls.alpn = {"zv-test"};
    RunSync([&]() -> Task<void> {
        auto c = co_await DialTo(f, f.clientTls);
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        auto sc = co_await f.listener->Accept(nullptr);
        CO_ASSERT(static_cast<bool>(sc), "");
        // Accept hands out a connection before its handshake ends, so the server side is waited
        // for here; the exporter depends on secrets that only a finished handshake gives both
        // ends.
        EXPECT_FALSE(co_await (*sc)->HandshakeComplete(nullptr));
        auto a = (*c)->ExportKeyingMaterial("EXPORTER-x", {}, 16);
        auto b = (*sc)->ExportKeyingMaterial("EXPORTER-x", {}, 16);
        CO_ASSERT(static_cast<bool>(a && b), "");
        // Both ends derive from the same session secrets, label, context and length, so equal
        // bytes show that they share one TLS session.
        EXPECT_EQ(*a, *b);
        (void)(*c)->CloseWithError(0xfffffff1, "AuthenticationFailed");
        Error end = co_await (*sc)->Done();
        auto* app = errors::As<ApplicationError>(end);
        CO_ASSERT((app) != (nullptr), end.Message());
        // The code is above the largest signed 32-bit value, so a code narrowed or sign-extended
        // on its way to the peer would not compare equal.
        EXPECT_EQ(app->ErrorCode, 0xfffffff1u);
        EXPECT_EQ(app->ErrorMessage, "AuthenticationFailed");
        // Seen from the server, the close came from the other side; the first test checks the same
        // flag as false on the side that closed.
        EXPECT_TRUE(app->Remote);
        co_await f.listener->Shutdown();
    }());
}

// Gives a view, not a copy, so the string must live until the write has finished. A temporary made
// within the awaited expression does, as it is destroyed only at the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Quic, OpenFailsAtOnceWithoutCreditAndDeadlinesFire) {
    Config config;
    // The server's limit is what restricts the client: one bidirectional stream at a time, so a
    // second open has no credit left.
    config.maxIncomingStreams = 1;
    Fixture f = Start(config);
    RunSync([&]() -> Task<void> {
        auto c = co_await DialTo(f, f.clientTls);
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        auto s1 = co_await (*c)->OpenStream();
        CO_ASSERT(static_cast<bool>(s1), "");
        // The first stream is still open and holds the only credit, although nothing was written
        // on it. The open must report that at once; OpenStreamSync is the one that waits.
        auto s2 = co_await (*c)->OpenStream();
        CO_ASSERT(!(s2), "");
        EXPECT_TRUE(errors::Is(s2.Err(), ErrTooManyStreams));
        // Nothing comes on the open stream: a read deadline ends the read with a time-out.
        (void)(*s1)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        std::vector<uint8_t> b(10);
        auto r = co_await (*s1)->Read(b);
        EXPECT_TRUE(errors::Is(r.err, net::ErrDeadlineExceeded)) << r.err.Message();
        // Closing the first stream both ways gives the credit back for a waiting open.
        (*s1)->CancelRead(0);
        (void)(*s1)->Close();
        // The limit of 20 seconds turns a credit that never comes back into a failed check instead
        // of a hang.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(20));
        auto s3 = co_await (*c)->OpenStreamSync(ctx);
        cancel();
        CO_ASSERT(s3, s3.Err().Message());
        // Drops the only handle without closing the stream. With a limit of one, the first open in
        // the loop below can succeed only if the dropped stream gives its credit back.
        s3->reset();
        // The streams the server's application took give their credit back too, once they have
        // ended: each next stream opens, however the one before it ended.
        enum Ending { ReadToTheEnd, CancelReadThenClose, CancelBoth };
        // An ending is proved by the open of the next turn, which needs its credit. ReadToTheEnd
        // stands last as well, so that CancelBoth is followed by an open too.
        for (Ending ending : {ReadToTheEnd, CancelReadThenClose, CancelBoth, ReadToTheEnd}) {
            SCOPED_TRACE(ending);
            auto [guard, stop] =
                runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(20));
            auto s = co_await (*c)->OpenStreamSync(guard);
            stop();
            CO_ASSERT(static_cast<bool>(s), s.Err().Message());
            StreamPtr st = *s;
            // the echo shows the server's application has taken the stream
            const std::string hello = "taken";
            CO_ASSERT(!(co_await st->Write(Bytes(hello))).err, "write");
            std::vector<uint8_t> back(hello.size());
            auto echoed = co_await net::ReadFull(*st, back);
            CO_ASSERT(!echoed.err, echoed.err.Message());
            if (ending == ReadToTheEnd) {
                (void)st->Close();
                // Reads on after the close until the echo's side ends; any error will do here,
                // since the next turn's open is the real check.
                for (;;) {
                    const net::IoResult r = co_await st->Read(back);
                    if (r.err) break;
                }
            } else if (ending == CancelReadThenClose) {
                st->CancelRead(0);
                (void)st->Close();
            } else {
                // Both halves are abandoned with a nonzero code, so the server's echo task sees a
                // failure and not an orderly end, and must still release the stream.
                st->CancelRead(1);
                st->CancelWrite(1);
            }
        }
        co_await End(*c, f);
    }());
}

// Stopping reading ends only the reading half: what is written before and after still reaches the
// peer whole, followed by the end of the stream. Stopped by the peer, a writer is told.
TEST(Quic, CancelReadEndsOnlyTheReadingHalf) {
    // No echo: the test reads on the server side itself, to see exactly what arrives there.
    Fixture f = Start({}, false);
    RunSync([&]() -> Task<void> {
        auto c = co_await DialTo(f, f.clientTls);
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        auto sc = co_await f.listener->Accept(nullptr);
        CO_ASSERT(static_cast<bool>(sc), sc.Err().Message());
        auto s = co_await (*c)->OpenStream();
        CO_ASSERT(static_cast<bool>(s), s.Err().Message());
        StreamPtr st = *s;
        std::vector<uint8_t> data(256 << 10);
        std::iota(data.begin(), data.end(), uint8_t{3});
        const std::span<const uint8_t> all(data);
        // All 256 KiB stay below the default initial stream window of 512 KiB, so flow control
        // does not make either half wait for the server, which starts reading only after both are
        // written.
        CO_ASSERT(!(co_await st->Write(all.first(data.size() / 2))).err, "first half");
        st->CancelRead(5);
        CO_ASSERT(!(co_await st->Write(all.subspan(data.size() / 2))).err, "second half");
        (void)st->Close();

        auto peer = co_await (*sc)->AcceptStream(nullptr);
        CO_ASSERT(static_cast<bool>(peer), peer.Err().Message());
        std::vector<uint8_t> got, b(65536);
        for (;;) {
            auto r = co_await (*peer)->Read(b);
            // Bytes are kept before the error is checked, as the final read may bring both.
            got.insert(got.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
            if (r.err) {
                EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF)) << r.err.Message();
                break;
            }
        }
        EXPECT_TRUE(got == data) << got.size();
        // The reading half was cancelled here, so the read reports this side's own code, 5, with
        // Remote false, and does not wait for data.
        auto mine = co_await st->Read(b);
        auto* stopped = errors::As<StreamError>(mine.err);
        CO_ASSERT(stopped != nullptr, mine.err.Message());
        EXPECT_EQ(stopped->ErrorCode, 5u);
        EXPECT_FALSE(stopped->Remote);

        // The server stops reading its peer's next stream: the client's writes end in an error.
        auto s2 = co_await (*c)->OpenStream();
        CO_ASSERT(static_cast<bool>(s2), s2.Err().Message());
        // The server learns of a stream from its first frame, so without a write the AcceptStream
        // that follows would have nothing to return.
        CO_ASSERT(!(co_await (*s2)->Write(Bytes("first"))).err, "first write");
        auto peer2 = co_await (*sc)->AcceptStream(nullptr);
        CO_ASSERT(static_cast<bool>(peer2), peer2.Err().Message());
        (*peer2)->CancelRead(7);
        const std::vector<uint8_t> chunk(65536, 0x5a);
        net::IoResult w;
        // Writes may still succeed until the peer's stop has arrived, hence the loop. Only the
        // fact of an error is checked, not its kind.
        for (;;) {
            w = co_await (*s2)->Write(chunk);
            if (w.err) break;
        }
        EXPECT_TRUE(w.err);
        co_await End(*c, f);
    });
}

// A short command on a later stream overtakes a long upload on the first one: the streams take
// turns, so its echo comes back while the upload is still being written.
TEST(Quic, StreamsTakeTurnsToSend) {
    Fixture f = Start();
    RunSync([&]() -> Task<void> {
        auto c = co_await DialTo(f, f.clientTls);
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        auto big = co_await (*c)->OpenStream();
        CO_ASSERT(static_cast<bool>(big), big.Err().Message());
        // 16 MiB in chunks of 65536 bytes makes 256 writes, enough for the upload to be still
        // under way when the short echo returns.
        constexpr size_t kUpload = 16 << 20;
        // Shared and atomic, so the writer task can set it whatever loop it runs on and whether or
        // not this coroutine still exists.
        auto writerDone = std::make_shared<std::atomic<bool>>(false);
        StreamPtr up = *big;
        runtime::Spawn([up, writerDone]() -> Task<void> {
            std::vector<uint8_t> chunk(65536, 0x61);
            for (size_t done = 0; done < kUpload; done += chunk.size())
                if ((co_await up->Write(chunk)).err) break;
            *writerDone = true;
        });
        // The echo of the upload is drained, so the upload never waits for flow control.
        auto drained = std::make_shared<runtime::Signal>();
        runtime::Spawn([up, drained]() -> Task<void> {
            std::vector<uint8_t> b(65536);
            for (size_t got = 0; got < kUpload;) {
                auto r = co_await up->Read(b);
                got += r.n;
                if (r.err) break;
            }
            // Fires after a failed read as well as after the full count, so the Wait below ends in
            // both cases.
            drained->Fire();
        });
        auto small = co_await (*c)->OpenStream();
        CO_ASSERT(static_cast<bool>(small), small.Err().Message());
        const std::string hello = "a short command";
        auto w = co_await (*small)->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
        CO_ASSERT(!w.err, w.err.Message());
        std::vector<uint8_t> back(hello.size());
        auto r = co_await net::ReadFull(**small, back);
        CO_ASSERT(!r.err, r.err.Message());
        // This is the point of the test: the echo is back and the upload is not finished. The flag
        // is also set when a write fails, so a broken upload shows here too.
        EXPECT_FALSE(writerDone->load());
        EXPECT_EQ(std::string(back.begin(), back.end()), hello);
        // Waits for the upload's echo first, so that the close in End does not cut off streams the
        // spawned tasks are still using.
        co_await drained->Wait();
        co_await End(*c, f);
    });
}

// A certificate that cannot be verified must fail the dial itself, so the caller never receives a
// connection to that server.
TEST(Quic, ClientRefusesAnUntrustedServer) {
    Fixture f = Start();
    // The second CA issues for the same name, so the name matches and the missing trust is the
    // only possible ground for refusal.
    auto other = tests::support::MakeTestPki("ec", {"DNS:quic.test"});
    ASSERT_TRUE(other);
    TlsConfig tls = f.clientTls;
    tls.caPem = other->caPem;
    RunSync([&]() -> Task<void> {
        auto c = co_await DialTo(f, tls);
        CO_ASSERT(!(c), "");
        EXPECT_NE(c.Err().Message().find("x509"), std::string::npos) << c.Err().Message();
        // The caller's own check runs instead, and its error is the dial's.
        tls.verifyPeer = [](const std::vector<std::vector<uint8_t>>& chain) -> Error {
            return chain.empty() ? errors::New("no chain") : errors::New("pin mismatch");
        };
        c = co_await DialTo(f, tls);
        CO_ASSERT(!(c), "");
        EXPECT_EQ(c.Err().Message(), "pin mismatch");
        co_await f.listener->Shutdown();
    }());
}

// Genuine Initials from 300 ports that never go further, and random bytes: the listener drops
// what it cannot use, and a real client still gets its echo afterwards.
TEST(Quic, InitialFloodAndRandomBytesLeaveTheListenerServing) {
    Fixture f = Start();
    // Each flight is another client's: its own connection ID, so each Initial makes a handshake.
    std::vector<std::vector<uint8_t>> initials;
    for (int i = 0; i < 300; ++i) {
        // Only the first datagram of the flight is kept and nobody answers the server's reply, so
        // these handshakes start and then stall.
        auto flight = tests::support::QuicClientFirstFlight({.serverName = "quic.test", .alpn = "zv-test"});
        ASSERT_FALSE(flight.empty());
        initials.push_back(std::move(flight[0]));
    }
    auto to = f.listener->Addr();
    RunSync([&]() -> Task<void> {
        std::vector<net::PacketConnPtr> senders;
        // The fixed seed gives the same junk on each run, so a failure can be repeated.
        std::mt19937 rng(7);
        for (int i = 0; i < 300; ++i) {
            // The sockets stay open in the vector until the end of the test; one closed early
            // could have its port given to a later sender, and two clients would then share an
            // address.
            senders.push_back(Udp());
            (void)co_await senders.back()->WriteTo(initials[size_t(i)], to);
            // The length runs from 1 to 1400: a remainder of 0 gives 1 and 1399 gives 1400, so the
            // junk is never empty.
            std::vector<uint8_t> junk(1 + rng() % 1400);
            for (auto& b : junk) b = static_cast<uint8_t>(rng());
            (void)co_await senders.back()->WriteTo(junk, to);
        }
        // The real client arrives after all 600 datagrams were sent, and must get through with the
        // stalled handshakes still pending.
        auto c = co_await DialTo(f, f.clientTls);
        CO_ASSERT(static_cast<bool>(c), c.Err().Message());
        auto s = co_await (*c)->OpenStream();
        CO_ASSERT(static_cast<bool>(s), s.Err().Message());
        const std::string hello = "still serving";
        std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
        CO_ASSERT(!(co_await (*s)->Write(out)).err, "write");
        std::vector<uint8_t> back(hello.size());
        auto r = co_await net::ReadFull(**s, back);
        CO_ASSERT(!r.err, r.err.Message());
        EXPECT_EQ(std::string(back.begin(), back.end()), hello);
        for (auto& pc : senders) (void)pc->Close();
        co_await End(*c, f);
    });
}

// The core's TLS settings: the trusted pool and the name at the core's clock, then the pin check the
// settings carry; the TLS library's own verification is out of the way.
TEST(Quic, CoreTlsSettingsRunTheCoresChecks) {
    Fixture f = Start();
    auto pool = std::make_shared<stdtls::CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(f.pki.caPem));
    // The leaf as the server presents it, for the pins.
    const stdtls::Bytes leaf = stdtls::ParseCertificatesPEM(f.pki.certPem).at(0);
    enum Pin { None, PeerCheckFails, ConnectionPinMatches, ConnectionPinFails };
    // trusted and skip pick the pool and the library check, pin adds a check of the settings' own,
    // and wantErr is a piece of text the dial's error must contain.
    struct Case {
        const char* name;
        std::string serverName;
        bool trusted, skip;
        Pin pin;
        const char* wantErr;  // null: the handshake completes
    };
    const Case cases[] = {
        {"pool and name", "quic.test", true, false, None, nullptr},
        {"another name", "other.test", true, false, None, "x509"},
        {"untrusted", "quic.test", false, false, None, "x509"},
        {"skip with a failing peer check", "other.test", false, true, PeerCheckFails, "pin"},
        {"skip with a matching pin", "other.test", false, true, ConnectionPinMatches, nullptr},
        {"skip with another pin", "other.test", false, true, ConnectionPinFails, "pin"},
        {"skip", "other.test", false, true, None, nullptr},
        {"expired at the core's clock", "quic.test", true, false, None, "x509"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto cfg = std::make_shared<stdtls::Config>();
        cfg->ServerName = tc.serverName;
        cfg->NextProtos = {"zv-test"};
        // An untrusted case gets a pool with nothing in it, so the server's chain leads to no
        // known root.
        cfg->RootCAs = tc.trusted ? pool : std::make_shared<stdtls::CertPool>();
        cfg->InsecureSkipVerify = tc.skip;
        // The clock case is picked by the word in its name. If it is renamed without that word,
        // the handshake completes and the case fails.
        if (std::string(tc.name).find("clock") != std::string::npos) {
            // Moves the settings' clock 50 years on, 438000 hours, while the system clock stays
            // right. A check that used the system's time would accept the certificate and fail the
            // case.
            cfg->Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 50); };
        }
        if (tc.pin == PeerCheckFails) {
            cfg->VerifyPeerCertificate = [](const std::vector<stdtls::Bytes>& raw,
                                            const std::vector<std::vector<stdtls::Bytes>>&) -> Error {
                return raw.empty() ? errors::New("no chain") : errors::New("pin mismatch");
            };
        }
        if (tc.pin == ConnectionPinMatches || tc.pin == ConnectionPinFails) {
            // As the core's pin check does: the leaf of the connection's certificates, for its name.
            stdtls::Bytes want = leaf;
            // Flips a single bit in the last byte: the length stays the same, so only a comparison
            // of the full content tells the two apart.
            if (tc.pin == ConnectionPinFails) want.back() ^= 1;
            cfg->VerifyConnection = [want](const stdtls::ConnectionState& st) -> Error {
                // The server's certificate is not for other.test, yet the check must still be told
                // the name that was dialled. An empty name would fail the matching case as well.
                if (st.ServerName != "other.test") return errors::New("no server name");
                if (st.PeerCertificates.empty() || st.PeerCertificates[0] != want)
                    return errors::New("pin mismatch");
                return {};
            };
        }
        RunSync([&]() -> Task<void> {
            auto tls = ClientTlsFromCore(cfg);
            CO_ASSERT(static_cast<bool>(tls), tls.Err().Message());
            auto c = co_await DialTo(f, *tls);
            if (!tc.wantErr) {
                CO_ASSERT(static_cast<bool>(c), c.Err().Message());
                (void)(*c)->CloseWithError(0, "");
                (void)co_await (*c)->Done();
                // Ends only this case's coroutine; the loop goes on, and the listener keeps
                // serving the cases that follow.
                co_return;
            }
            CO_ASSERT(!c, "handshake completed");
            EXPECT_NE(c.Err().Message().find(tc.wantErr), std::string::npos) << c.Err().Message();
        });
    }
    RunSync([&]() -> Task<void> { co_await f.listener->Shutdown(); });
}

// Records every datagram a client sends, for a test that plays them again.
class RecordingConn final : public net::PacketConn {
  public:
    // Shares the real socket and passes the other calls straight to it, so the connection using it
    // behaves as it would without the recording.
    explicit RecordingConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { co_return co_await inner_->ReadFrom(p); }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        {
            // The lock covers only the append and is released before the await below; held across
            // it, it would block Sent while the coroutine is suspended.
            std::lock_guard g(mu_);
            // Takes a copy, since the span belongs to the caller and is only known to be valid
            // during the write.
            sent_.emplace_back(p.begin(), p.end());
        }
        co_return co_await inner_->WriteTo(p, addr);
    }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
    std::vector<std::vector<uint8_t>> Sent() {
        std::lock_guard g(mu_);
        // Returns a copy made under the lock, so the caller can go through it while the connection
        // still sends.
        return sent_;
    }

  private:
    net::PacketConnPtr inner_;
    std::mutex mu_;  // guards sent_
    std::vector<std::vector<uint8_t>> sent_;
};

// The server takes a resumed client's early data, and refuses it when the same first flight comes
// again from another address: the replayed connection never gets its stream (it ends at its
// handshake time-out).
TEST(Quic, EarlyDataIsTakenOnceAndNotFromAReplay) {
    Config sc;
    sc.allow0RTT = true;
    Fixture f = Start(sc, false);
    // Has to be in place before the first dial, as that connection's ticket is what makes the
    // early dial possible.
    f.clientTls.sessionCache = std::make_shared<SessionCache>();
    RunSync([&]() -> Task<void> {
        auto first = co_await DialTo(f, f.clientTls);
        CO_ASSERT(static_cast<bool>(first), first.Err().Message());
        auto s1 = co_await f.listener->Accept(nullptr);
        CO_ASSERT(static_cast<bool>(s1), s1.Err().Message());
        SessionCache::Entry e;
        // The ticket is sent after the handshake, so having a connection does not mean having one.
        // The wait is 6000 turns of 10 ms, at most about a minute, and each sleep lets the loop
        // run to receive it.
        for (int i = 0; i < 6000 && !f.clientTls.sessionCache->Get("quic.test", e); i++)
            co_await runtime::Sleep(std::chrono::milliseconds(10));
        CO_ASSERT(f.clientTls.sessionCache->Get("quic.test", e), "no ticket came");
        (void)(*first)->CloseWithError(0, "");
        (void)co_await (*s1)->Done();

        auto rec = std::make_shared<RecordingConn>(Udp());
        // The test keeps its own pointer to the recorder, because it reads the datagrams after the
        // connection that owns the socket has ended.
        auto early = co_await Dial(nullptr, rec, f.listener->Addr(), f.clientTls, f.config, true);
        CO_ASSERT(static_cast<bool>(early), early.Err().Message());
        auto st = co_await (*early)->OpenStream();
        CO_ASSERT(static_cast<bool>(st), st.Err().Message());
        const std::vector<uint8_t> hello{'e', 'a', 'r', 'l', 'y'};
        (void)co_await (*st)->Write(hello);
        (void)(*st)->CloseWrite();
        auto s2 = co_await f.listener->Accept(nullptr);
        CO_ASSERT(static_cast<bool>(s2), s2.Err().Message());
        auto in = co_await (*s2)->AcceptStream(nullptr);
        CO_ASSERT(static_cast<bool>(in), in.Err().Message());
        std::vector<uint8_t> got(hello.size());
        // Reads exactly the five bytes that were written; that they arrive proves little alone, so
        // Used0RTT is checked below.
        auto r = co_await net::ReadFull(**in, got);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(got, hello);
        // Used0RTT is read only after the handshake has ended, since until then the server's
        // answer about the early data may still be outstanding.
        EXPECT_FALSE(co_await (*early)->HandshakeComplete(nullptr));
        EXPECT_TRUE((*early)->Used0RTT());
        (void)(*early)->CloseWithError(0, "");
        (void)co_await (*s2)->Done();

        // The same datagrams from another socket: a new connection whose early data is refused.
        auto replayer = Udp();
        // Sends the recording in its original order, the first flight in front, which is the part
        // a new connection can start from.
        for (const auto& d : rec->Sent()) (void)co_await replayer->WriteTo(d, f.listener->Addr());
        auto s3 = co_await f.listener->Accept(nullptr);
        CO_ASSERT(static_cast<bool>(s3), s3.Err().Message());
        // With no context the wait ends only when the connection does. The replayer never answers
        // the server, so that is at the handshake time-out, 10 seconds by default, and the test
        // takes about that long.
        auto none = co_await (*s3)->AcceptStream(nullptr);
        EXPECT_FALSE(none) << "the replay's stream was taken";
        (void)replayer->Close();
        co_await f.listener->Shutdown();
    });
}

// Client certificates under each server policy, both sides from the core's settings: the client's
// certificate comes from its settings' key pair, the server asks, requires and checks as its
// settings say. A refused client's connection ends with the server's close; an accepted one echoes.
TEST(Quic, ClientCertificatesUnderEachServerPolicy) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:quic.test"});
    // This CA is in no pool the server is given, so its leaf is valid in form but comes from a
    // stranger.
    auto other = tests::support::MakeTestPki("ec", {"DNS:client.test"});
    auto own = tests::support::MakeTestPki("rsa", {"DNS:client.test"});
    ASSERT_TRUE(pki && other && own);
    // A leaf of the trusted clients' CA (own), and one of a CA the server does not know (other).
    auto clientRoots = std::make_shared<stdtls::CertPool>();
    // Holds only the CA of own. The policies that verify must tell Trusted from Stranger by this
    // pool; the two that only ask for a certificate accept the stranger.
    ASSERT_TRUE(clientRoots->AppendCertsFromPEM(own->caPem));
    enum Sent { None, Trusted, Stranger };
    struct Case {
        const char* name;
        stdtls::ClientAuthType policy;
        Sent sent;
        bool accepted;
    };
    using A = stdtls::ClientAuthType;
    const Case cases[] = {
        {"request, none sent", A::RequestClientCert, None, true},
        {"request, stranger", A::RequestClientCert, Stranger, true},
        {"require-any, none sent", A::RequireAnyClientCert, None, false},
        {"require-any, stranger", A::RequireAnyClientCert, Stranger, true},
        {"verify-if-given, none sent", A::VerifyClientCertIfGiven, None, true},
        {"verify-if-given, trusted", A::VerifyClientCertIfGiven, Trusted, true},
        {"verify-if-given, stranger", A::VerifyClientCertIfGiven, Stranger, false},
        {"require-and-verify, none sent", A::RequireAndVerifyClientCert, None, false},
        {"require-and-verify, trusted", A::RequireAndVerifyClientCert, Trusted, true},
        {"require-and-verify, stranger", A::RequireAndVerifyClientCert, Stranger, false},
    };
    // Each case has a listener of its own, because the client policy is part of the settings a
    // listener is made with.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        stdtls::Config serverSettings;
        serverSettings.ClientAuth = tc.policy;
        serverSettings.ClientCAs = clientRoots;
        TlsConfig server;
        server.certificatePem = pki->certPem;
        server.privateKeyPem = pki->keyPem;
        server.alpn = {"zv-test"};
        // Carries the policy and the CA pool over into the listener's settings, so it must run
        // before Listen is given them.
        ServerClientAuthFromCore(serverSettings, server);
        Config config;
        config.enableDatagrams = true;
        auto l = RunSync([&]() -> Task<Result<ListenerPtr>> { co_return Listen(Udp(), server, config); });
        ASSERT_TRUE(l) << l.Err().Message();
        runtime::SpawnOn(runtime::LoopAt(0), EchoServer(*l));

        auto settings = std::make_shared<stdtls::Config>();
        settings->ServerName = "quic.test";
        settings->NextProtos = {"zv-test"};
        settings->RootCAs = std::make_shared<stdtls::CertPool>();
        ASSERT_TRUE(settings->RootCAs->AppendCertsFromPEM(pki->caPem));
        if (tc.sent != None) {
            const auto& from = tc.sent == Trusted ? *own : *other;
            auto pair = stdtls::X509KeyPair(from.certPem, from.keyPem);
            ASSERT_TRUE(pair) << pair.Err().Message();
            settings->Certificates.push_back(std::move(*pair));
        }
        auto tls = ClientTlsFromCore(settings);
        ASSERT_TRUE(tls) << tls.Err().Message();
        // The certificate must appear in the converted settings exactly when the case has one;
        // otherwise a case could pass without testing what its name says.
        EXPECT_EQ(tls->certificatePem.empty(), tc.sent == None);
        RunSync([&]() -> Task<void> {
            auto c = co_await Dial(nullptr, Udp(), (*l)->Addr(), *tls, config);
            // In TLS 1.3 the client can finish before the server has judged its certificate, so a
            // refused client may still get a connection here. Both outcomes are handled, and the
            // echo decides which one it was.
            if (c) {
                auto s = co_await (*c)->OpenStream();
                CO_ASSERT(static_cast<bool>(s), s.Err().Message());
                const std::vector<uint8_t> hello{'h', 'i'};
                (void)co_await (*s)->Write(hello);
                std::vector<uint8_t> back(2);
                auto r = co_await net::ReadFull(**s, back);
                // One check serves both kinds of case: an accepted client must get its two bytes
                // back, a refused one must not.
                EXPECT_EQ(!r.err && back == hello, tc.accepted) << (r.err ? r.err.Message() : "echoed");
                if (!tc.accepted) {
                    // The client finished its side of the handshake; the server's close follows.
                    Error done = co_await (*c)->Done();
                    // QUIC carries a TLS alert as a transport error code, so a refusal is not an
                    // ApplicationError.
                    EXPECT_NE(errors::As<TransportError>(done), nullptr) << done.Message();
                }
                (void)(*c)->CloseWithError(0, "");
                (void)co_await (*c)->Done();
            } else {
                // A dial that fails outright is right only for a case the server should refuse.
                EXPECT_FALSE(tc.accepted) << c.Err().Message();
            }
            co_await (*l)->Shutdown();
        });
    }
}

}  // namespace
}  // namespace core::quic

namespace core::quic {
namespace {

// Checks the client against another implementation's server: a plain fetch over HTTP/3, then a
// second connection that resumes and sends its request early. It is skipped where the program is
// not installed.
TEST(Quic, FetchesFromGtlsserverAndResumesWith0RTT) {
    if (tests::support::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "gtlsserver is not installed";
    auto pki = tests::support::MakeTestPki("ec", {"DNS:quic.test", "IP:127.0.0.1"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    tests::support::TempDir root;
    std::string page;
    // Builds about 186 kB of numbers that differ from one another, 16 to a line, so the body takes
    // many packets and a missing or misplaced piece shows in the comparison.
    for (int i = 0; i < 20000; ++i) page += std::to_string(i * 7919) + (i % 16 == 15 ? "\n" : " ");
    { std::ofstream(root.Path() / "page.txt") << page; }
    uint16_t port = tests::support::FreeUDPPort();
    // The page is already on disk, because the unnamed ofstream above closes its file at the end
    // of its statement.
    auto proc = tests::support::StartGtlsserver(root.Path(), *pki, port);
    ASSERT_TRUE(proc) << proc.Err().Message();

    TlsConfig tls;
    tls.serverName = "quic.test";
    tls.caPem = pki->caPem;
    tls.alpn = {"h3"};
    // Filled by the first connection and read by the second; both dials use these same settings.
    tls.sessionCache = std::make_shared<SessionCache>();
    auto addr = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)));
    RunSync([&]() -> Task<void> {
        const Config plain;
        auto c = co_await Dial(nullptr, Udp(), addr, tls, plain);
        CO_ASSERT(c, c.Err().Message());
        auto body = co_await tests::support::H3Fetch(*c, "/page.txt");
        CO_ASSERT(body, body.Err().Message());
        EXPECT_TRUE(*body == page);
        // Nothing was cached and early data was not asked for, so this gives the contrast for the
        // second connection.
        EXPECT_FALSE((*c)->Used0RTT());
        (void)(*c)->CloseWithError(0, "");
        (void)co_await (*c)->Done();
        SessionCache::Entry e;
        // The key is the server name from the settings. There is no waiting loop here: the ticket
        // has to have come by the time the fetch and the close are done.
        CO_ASSERT(tls.sessionCache->Get("quic.test", e), "no ticket came");

        // The second connection sends its request as early data.
        auto early = co_await Dial(nullptr, Udp(), addr, tls, plain, true);
        CO_ASSERT(early, early.Err().Message());
        body = co_await tests::support::H3Fetch(*early, "/page.txt");
        CO_ASSERT(body, body.Err().Message());
        EXPECT_TRUE(*body == page);
        // The page alone would also arrive without early data, so the test waits for the handshake
        // to end and then asks whether it was used.
        EXPECT_FALSE(co_await (*early)->HandshakeComplete(nullptr));
        EXPECT_TRUE((*early)->Used0RTT());
        (void)(*early)->CloseWithError(0, "");
        (void)co_await (*early)->Done();
    }());
}

}  // namespace
}  // namespace core::quic
