// HTTP/2 streams as byte streams between our client and our server over loopback TCP: many
// streams at once on one connection, bodies larger than the flow-control windows both ways,
// trailers, resets, and peers that send no HTTP/2 at all.

#include "core/engine/transport/http2/http2.h"

#include <gtest/gtest.h>

#include <array>

#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::http2 {
namespace {

using runtime::RunSync;

// The span borrows the string's storage, so the string must outlive the write. A temporary inside
// a co_await expression qualifies, because it lives until the whole expression ends.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until Read reports an error, which is also how a clean end arrives (ErrEOF). The bytes are
// appended before the error is looked at, so data that comes together with the end is kept.
runtime::Task<std::string> readAll(net::Conn& c, Error* end = nullptr) {
    std::string out;
    std::vector<uint8_t> b(40000);
    for (;;) {
        net::IoResult r = co_await c.Read(b);
        out.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) {
            if (end) *end = r.err;
            co_return out;
        }
    }
}

// Answers 200 with the request's path in a header and echoes the body, then a trailer.
runtime::Task<void> echo(StreamPtr s) {
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the response
    // head went out.
    EXPECT_FALSE(s->Respond(200, {{"x-path", s->Req().path}, {"x-method", s->Req().method}}));
    s->SetTrailers({{"x-end", "done"}});
    std::vector<uint8_t> b(20000);
    for (;;) {
        net::IoResult r = co_await s->Read(b);
        if (r.n > 0 && (co_await s->Write(std::span<const uint8_t>(b).first(r.n))).err) co_return;
        if (r.err) co_return;
    }
}

// Stream i sends a patterned body and expects the same bytes back, while its neighbours do the
// same over the shared connection.
TEST(Http2Streams, ManyStreamsOnOneConnectionBothWays) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        runtime::Signal served;
        Error servedErr;
        // The lambda captures nothing on purpose: parameters are copied into the coroutine's
        // frame, while captures would die with the temporary lambda as soon as this statement
        // ends.
        runtime::Spawn([](net::ConnPtr c, Error* out, runtime::Signal done) -> runtime::Task<void> {
            *out = co_await ServeConn(c, echo);
            done.Fire();
        }(p.server, &servedErr, served));
        ClientConnPtr client = NewClientConn(p.client);
        // Sizes across the frame size and well past the stream window.
        const std::array<size_t, 6> sizes = {0, 1, 16384, 16385, 100000, 3 << 20};
        // Four rounds over the six sizes.
        constexpr int kStreams = 24;
        int done = 0;
        runtime::Signal allDone;
        for (int i = 0; i < kStreams; ++i) {
            // Adding i makes all 24 lengths different, so bodies swapped between streams cannot
            // match. Stream 0 sends 0 bytes, stream 6 sends 0 + 6, and stream 5 sends 3145728 + 5
            // = 3145733.
            const std::string body = tests::PatternBody(sizes[size_t(i) % sizes.size()] + size_t(i));
            const std::string path = "/s/" + std::to_string(i);
            Request req{"PUT", "https", "h2.test", path, {{"x-a", "1"}}};
            Result<StreamPtr> s = co_await client->Open(std::move(req));
            // EXPECT with co_return stands in for ASSERT, whose plain return does not compile in a
            // coroutine.
            EXPECT_TRUE(s) << s.Err().Message();
            if (!s) co_return;
            // The writer and the reader of each stream run at once, as a relay runs them.
            runtime::Spawn([](StreamPtr s, std::string body) -> runtime::Task<void> {
                net::IoResult w = co_await s->Write(bytesOf(body));
                EXPECT_FALSE(w.err) << w.err.Message();
                EXPECT_FALSE(s->CloseWrite());
            }(*s, body));
            // done points into the outer coroutine's frame, which stays in place while that
            // coroutine waits on allDone.
            runtime::Spawn([](StreamPtr s, std::string body, std::string path, int* done,
                              runtime::Signal all) -> runtime::Task<void> {
                Result<Response> r = co_await s->WaitResponse();
                EXPECT_TRUE(r) << r.Err().Message();
                if (r) {
                    EXPECT_EQ(r->status, 200);
                    EXPECT_EQ(Get(r->headers, "x-path"), path);
                    EXPECT_EQ(Get(r->headers, "x-method"), "PUT");
                }
                Error end;
                std::string back = co_await readAll(*s, &end);
                EXPECT_TRUE(errors::Is(end, errors::ErrEOF)) << end.Message();
                // Compared as a bool so that a mismatch prints two sizes instead of up to 3 MiB of
                // body.
                EXPECT_TRUE(back == body) << path << ": " << back.size() << " of " << body.size() << " bytes";
                // The trailer came after the body, not among the response's headers.
                EXPECT_EQ(Get(s->ResponseTrailers(), "x-end"), "done");
                if (r) EXPECT_EQ(Get(r->headers, "x-end"), "");
                (void)s->Close();
                // Reached after failed checks too, so a broken stream fails the test without
                // leaving allDone unfired.
                if (++*done == kStreams) all.Fire();
            }(*s, body, path, &done, allDone));
        }
        co_await allDone.Wait();
        EXPECT_TRUE(client->Usable());
        // The close has to come before the wait, since served fires only when ServeConn returns,
        // and that needs the connection to end.
        client->Close();
        co_await served.Wait();
        EXPECT_TRUE(servedErr) << "the server saw no end";
    });
}

// The path picks the server's behaviour: "/unanswered" returns with no response, "/reset" answers
// and then reads until the client gives up, and anything else is answered and ends at once.
TEST(Http2Streams, ResetsAndUnansweredRequests) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        runtime::Signal readerEnded;
        Error readerErr;
        // The handler refers to readerEnded and readerErr in this frame, and the copies handed to
        // the server task refer to the same two.
        Handler h = [&](StreamPtr s) -> runtime::Task<void> {
            if (s->Req().path == "/unanswered") co_return;  // reset by the server
            EXPECT_FALSE(s->Respond(200, {}));
            if (s->Req().path != "/reset") co_return;
            (void)co_await readAll(*s, &readerErr);  // ends when the client resets
            // Fired after readerErr is set, so the client part may read it once its wait returns.
            readerEnded.Fire();
        };
        runtime::Spawn([](net::ConnPtr c, Handler h) -> runtime::Task<void> {
            (void)co_await ServeConn(c, h);
        }(p.server, h));
        ClientConnPtr client = NewClientConn(p.client);
        Request unReq{"POST", "https", "h2.test", "/unanswered", {}};
        Result<StreamPtr> un = co_await client->Open(std::move(unReq));
        if (!un) {
            ADD_FAILURE() << "un";
            co_return;
        }
        Result<Response> r = co_await (*un)->WaitResponse();
        EXPECT_FALSE(r) << "an unanswered request got a response";

        Request sReq{"POST", "https", "h2.test", "/reset", {}};
        Result<StreamPtr> s = co_await client->Open(std::move(sReq));
        if (!s) {
            ADD_FAILURE() << "s";
            co_return;
        }
        EXPECT_TRUE(co_await (*s)->WaitResponse());
        EXPECT_FALSE((co_await (*s)->Write(bytesOf("abc"))).err);
        (void)(*s)->Close();
        // The client closed without CloseWrite, so its request body was incomplete and the close
        // is a reset. The server's reader must therefore see an error other than ErrEOF.
        co_await readerEnded.Wait();
        EXPECT_TRUE(readerErr && !errors::Is(readerErr, errors::ErrEOF)) << readerErr.Message();
        // The connection outlives both streams.
        EXPECT_TRUE(client->Usable());
        Request againReq{"POST", "https", "h2.test", "/again", {}};
        Result<StreamPtr> again = co_await client->Open(std::move(againReq));
        if (!again) {
            ADD_FAILURE() << "again";
            co_return;
        }
        EXPECT_TRUE(co_await (*again)->WaitResponse());
        client->Close();
    });
}

// Bytes that are no HTTP/2 end that connection with an error, on either side.
TEST(Http2Streams, GarbageEndsOnlyItsConnection) {
    // The second entry is a valid preface followed by a 9-byte frame header and four more bytes, 9
    // + 4 = 13. The length is given because the string constructor would otherwise stop at the
    // first zero byte.
    const std::string garbage[] = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
            std::string("\x00\x00\x04\x09\x00\x00\x00\x00\x00zzzz", 13),
    };
    for (const std::string& g : garbage) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> runtime::Task<void> {
            // Written before the server starts; the few bytes wait in the socket's buffers until
            // ServeConn reads them.
            EXPECT_FALSE((co_await p.client->Write(bytesOf(g))).err);
            Error err = co_await ServeConn(p.server, echo);
            EXPECT_TRUE(err && !errors::Is(err, errors::ErrEOF)) << err.Message();
        });
    }
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        ClientConnPtr client = NewClientConn(p.client);
        Request req{"POST", "https", "h2.test", "/", {}};
        // Open has to return a stream before the server has sent a single byte, because the reply
        // is written only afterwards.
        Result<StreamPtr> s = co_await client->Open(std::move(req));
        if (!s) {
            ADD_FAILURE() << "s";
            co_return;
        }
        EXPECT_FALSE((co_await p.server->Write(bytesOf("HTTP/1.1 400 Bad Request\r\n\r\n"))).err);
        Result<Response> r = co_await (*s)->WaitResponse();
        EXPECT_FALSE(r);
        // The failure belongs to the connection and not just to the stream, so no further request
        // may be opened on it.
        EXPECT_FALSE(client->Usable());
    });
}

}  // namespace
}  // namespace core::http2
