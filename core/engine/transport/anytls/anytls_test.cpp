// The padding scheme's texts and draws, the session's bytes on the wire against a raw peer and
// against its own server end, and the session pool over loopback TCP.

#include "core/engine/transport/anytls/anytls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/anytls/padding/padding.h"
#include "core/engine/transport/anytls/session/client.h"
#include "core/engine/transport/anytls/session/session.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/support/loopback/loopback.h"

namespace core::anytls {
namespace {

using padding::CheckMark;
using runtime::RunSync;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A stream's first bytes: a target address, then data.
Bytes targeted(std::string_view data) {
    socks5::Addr a = socks5::ParseAddr("127.0.0.1:80");
    Bytes b(a.Bytes().begin(), a.Bytes().end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// ---- padding

TEST(AnyTLSPadding, DefaultSchemeTextDigestAndDraws) {
    EXPECT_EQ(padding::DefaultPaddingScheme.size(), 137u);
    EXPECT_EQ(padding::DefaultPaddingScheme.back(), '0');
    padding::FactoryPtr f = padding::DefaultFactory();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Md5, "75cff2ad89aadf5e257059ee571ebe11");
    EXPECT_EQ(f->Stop, 8u);
    EXPECT_TRUE(padding::Fits(*f));
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
        std::vector<int64_t> one = f->GenerateRecordPayloadSizes(1);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_TRUE(one[0] >= 100 && one[0] <= 399) << one[0];
        std::vector<int64_t> two = f->GenerateRecordPayloadSizes(2);
        ASSERT_EQ(two.size(), 9u);
        EXPECT_TRUE(two[0] >= 400 && two[0] <= 499) << two[0];
        for (size_t i = 1; i < 9; i += 2) EXPECT_EQ(two[i], CheckMark);
        for (size_t i = 2; i < 9; i += 2) EXPECT_TRUE(two[i] >= 500 && two[i] <= 999) << two[i];
        std::vector<int64_t> three = f->GenerateRecordPayloadSizes(3);
        ASSERT_EQ(three.size(), 2u);
        EXPECT_EQ(three[0], 9);
        EXPECT_TRUE(three[1] >= 500 && three[1] <= 999);
    }
    for (uint32_t p : {8u, 9u, 1000u}) EXPECT_TRUE(f->GenerateRecordPayloadSizes(p).empty());
}

TEST(AnyTLSPadding, ItemsAndLines) {
    padding::FactoryPtr f = padding::NewPaddingFactory("stop=3\n1=500-100,0-5,-3-7,42,c,1-2-3,x-9,7-7\n2=a=b");
    ASSERT_TRUE(f);
    for (int round = 0; round < 50; ++round) {
        std::vector<int64_t> s = f->GenerateRecordPayloadSizes(1);
        ASSERT_EQ(s.size(), 3u);
        EXPECT_TRUE(s[0] >= 100 && s[0] <= 499) << s[0];
        EXPECT_EQ(s[1], CheckMark);
        EXPECT_EQ(s[2], 7);
    }
    EXPECT_EQ(f->scheme.at("2"), "a=b");

    padding::StringMap m = padding::StringMapFromBytes("a=1\nno equals\n\nb=2\r\na=3");
    EXPECT_EQ(m, (padding::StringMap{{"a", "3"}, {"b", "2\r"}}));
    EXPECT_EQ(padding::StringMapFromBytes(padding::ToBytes(m)), m);
    EXPECT_EQ(padding::StringMapFromBytes("x=1\ny=2"), padding::StringMapFromBytes("y=2\nx=1"));
    EXPECT_EQ(padding::ToBytes({}), "");
}

TEST(AnyTLSPadding, InvalidAndUnfitSchemesLeaveTheOldOne) {
    padding::SchemeRef ref;
    const std::string tooLongText = "stop=1\n" + std::string(65536, 'x');
    for (std::string bad : {std::string(""), std::string("0=30-30"), std::string("stop=eight\n1=5-5"),
                            std::string("stop= 8"), std::string("stop=+-8"),
                            std::string("stop=2\n1=65536-65537"),  // a waste frame over 65535
                            std::string("stop=2\n0=16351-16351"),  // more than the authentication holds
                            tooLongText}) {
        EXPECT_FALSE(padding::UpdatePaddingScheme(bad, ref)) << bad.substr(0, 40);
        EXPECT_EQ(ref.Load()->Md5, padding::DefaultFactory()->Md5);
    }
    EXPECT_TRUE(padding::UpdatePaddingScheme("stop=2\n1=65535-65536\n0=16350-16350", ref));
    EXPECT_TRUE(padding::UpdatePaddingScheme("stop=0", ref));
    EXPECT_EQ(ref.Load()->Stop, 0u);
    EXPECT_EQ(AuthenticationPacket({}, *ref.Load()).size(), 34u);
    EXPECT_TRUE(padding::UpdatePaddingScheme("stop=0\n0=30-30", ref));
    EXPECT_EQ(AuthenticationPacket({}, *ref.Load()).size(), 64u);
    EXPECT_TRUE(padding::UpdatePaddingScheme("stop=-1", ref));
    EXPECT_EQ(ref.Load()->Stop, 0xffffffffu);
}

TEST(AnyTLSClient, AuthenticationPacketAndTargetAddress) {
    std::array<uint8_t, 32> digest;
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = uint8_t(i + 1);
    Bytes packet = AuthenticationPacket(digest, *padding::DefaultFactory());
    ASSERT_EQ(packet.size(), 64u);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), packet.begin()));
    EXPECT_EQ(packet[32], 0x00);
    EXPECT_EQ(packet[33], 0x1e);
    EXPECT_TRUE(std::all_of(packet.begin() + 34, packet.end(), [](uint8_t b) { return b == 0; }));

    socks5::Addr name = socks5::ParseAddr("example.com:443");
    Bytes want = {0x03, 0x0b};
    for (char c : std::string("example.com")) want.push_back(uint8_t(c));
    want.insert(want.end(), {0x01, 0xbb});
    EXPECT_EQ(Bytes(name.Bytes().begin(), name.Bytes().end()), want);
}

// ---- session on the wire

// Keeps the size of every write, which is what the session hands the connection at once.
class Recorder final : public net::Conn {
  public:
    explicit Recorder(net::ConnPtr inner) : inner_(std::move(inner)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return inner_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        {
            std::lock_guard lock(mu_);
            writes_.emplace_back(p.begin(), p.end());
        }
        return inner_->Write(p);
    }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return inner_->Home(); }
    std::vector<Bytes> Writes() const {
        std::lock_guard lock(mu_);
        return writes_;
    }

  private:
    net::ConnPtr inner_;
    mutable std::mutex mu_;
    std::vector<Bytes> writes_;
};

struct Frame {
    uint8_t cmd;
    uint32_t sid;
    Bytes payload;
};

// The frames of bytes, which must end on a frame's end.
std::vector<Frame> framesOf(const Bytes& b) {
    std::vector<Frame> out;
    size_t off = 0;
    while (off + 7 <= b.size()) {
        Frame f{b[off], uint32_t(b[off + 1]) << 24 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 8 | b[off + 4],
                {}};
        size_t len = size_t(b[off + 5]) << 8 | b[off + 6];
        off += 7;
        if (off + len > b.size()) break;
        f.payload.assign(b.begin() + off, b.begin() + off + len);
        off += len;
        out.push_back(std::move(f));
    }
    EXPECT_EQ(off, b.size());
    return out;
}

Task<Frame> readFrame(net::Conn& c) {
    uint8_t h[7];
    Frame f{0xff, 0, {}};
    if ((co_await net::ReadFull(c, h)).err) co_return f;
    f.cmd = h[0];
    f.sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
    f.payload.resize(size_t(h[5]) << 8 | h[6]);
    if (!f.payload.empty() && (co_await net::ReadFull(c, f.payload)).err) f.cmd = 0xfe;
    co_return f;
}

// The next frame that is not padding.
Task<Frame> readPastWaste(net::Conn& c) {
    for (;;) {
        Frame f = co_await readFrame(c);
        if (f.cmd != session::cmdWaste) co_return f;
    }
}

Bytes frame(uint8_t cmd, uint32_t sid, std::string_view payload, int lyingLength = -1) {
    size_t len = lyingLength < 0 ? payload.size() : size_t(lyingLength);
    Bytes b = {cmd, uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid), uint8_t(len >> 8),
               uint8_t(len)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(AnyTLSSession, ClientPadsItsFirstPacketsThenWritesPlain) {
    tests::ConnPair p = tests::ConnectPair();
    auto rec = std::make_shared<Recorder>(p.client);
    auto ref = std::make_shared<padding::SchemeRef>();
    session::SessionPtr s = session::NewClientSession(rec, ref, "meta");
    RunSync([&]() -> Task<void> {
        Result<session::StreamPtr> st = co_await s->OpenStream(nullptr);
        EXPECT_TRUE(st.Ok());
        if (!st) co_return;
        socks5::Addr target = socks5::ParseAddr("127.0.0.1:80");
        EXPECT_FALSE((co_await (*st)->Write(target.Bytes())).err);

        // Packet 1: settings, SYN and the address, filled up to the drawn size by a waste frame.
        std::vector<Bytes> w = rec->Writes();
        EXPECT_EQ(w.size(), 1u);
        EXPECT_TRUE(w[0].size() >= 100 && w[0].size() <= 399) << w[0].size();
        std::vector<Frame> f = framesOf(w[0]);
        EXPECT_EQ(f.size(), 4u);
        if (f.size() == 4) {
            EXPECT_EQ(f[0].cmd, session::cmdSettings);
            padding::StringMap settings = padding::StringMapFromBytes(std::string(f[0].payload.begin(), f[0].payload.end()));
            EXPECT_EQ(settings, (padding::StringMap{{"v", "2"}, {"client", "meta"},
                                                    {"padding-md5", "75cff2ad89aadf5e257059ee571ebe11"}}));
            EXPECT_EQ(f[1].cmd, session::cmdSYN);
            EXPECT_EQ(f[1].sid, 1u);
            EXPECT_EQ(f[2].cmd, session::cmdPSH);
            EXPECT_EQ(f[2].payload, Bytes(target.Bytes().begin(), target.Bytes().end()));
            EXPECT_EQ(f[3].cmd, session::cmdWaste);
            EXPECT_TRUE(std::all_of(f[3].payload.begin(), f[3].payload.end(), [](uint8_t b) { return b == 0; }));
        }
        // Packet 2: one record of 400 to 499 bytes; the check mark ends it.
        EXPECT_FALSE((co_await (*st)->Write(bytesOf("0123456789"))).err);
        w = rec->Writes();
        EXPECT_EQ(w.size(), 2u);
        if (w.size() == 2) EXPECT_TRUE(w[1].size() >= 400 && w[1].size() <= 499) << w[1].size();
        // Packets 3 to 7 are padded; the 8th write goes out as it is, and so do the later ones.
        for (int i = 3; i <= 7; ++i) EXPECT_FALSE((co_await (*st)->Write(bytesOf("x"))).err);
        for (std::string_view d : {"eighth", "ninth"}) {
            size_t before = rec->Writes().size();
            EXPECT_FALSE((co_await (*st)->Write(bytesOf(d))).err);
            w = rec->Writes();
            EXPECT_EQ(w.size(), before + 1);
            EXPECT_EQ(w.back(), frame(session::cmdPSH, 1, d));
        }
        // Over 65535 bytes: whole frames in one write.
        Bytes big(140000);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
        size_t before = rec->Writes().size();
        net::IoResult r = co_await (*st)->Write(big);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, big.size());
        w = rec->Writes();
        EXPECT_EQ(w.size(), before + 1);
        std::vector<Frame> bigFrames = framesOf(w.back());
        EXPECT_EQ(bigFrames.size(), 3u);
        Bytes joined;
        std::vector<size_t> sizes;
        for (const Frame& fr : bigFrames) {
            sizes.push_back(fr.payload.size());
            joined.insert(joined.end(), fr.payload.begin(), fr.payload.end());
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{65535, 65535, 8930}));
        EXPECT_EQ(joined, big);
        // Nothing at all for nothing.
        before = rec->Writes().size();
        r = co_await (*st)->Write({});
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(rec->Writes().size(), before);
    });
    (void)s->Close();
    (void)p.server->Close();
}

TEST(AnyTLSSession, ServerAlertsASynBeforeSettingsAndAnswersHeartbeats) {
    tests::ConnPair p = tests::ConnectPair();
    auto ref = std::make_shared<padding::SchemeRef>();
    runtime::Signal served;
    runtime::Spawn([](net::ConnPtr c, padding::SchemeRefPtr ref, runtime::Signal served) -> Task<void> {
        session::StreamHandler drop = [](session::StreamPtr) -> Task<void> { co_return; };
        (void)co_await session::ServeSession(std::move(c), ref, std::move(drop));
        served.Fire();
    }(p.server, ref, served));
    RunSync([&]() -> Task<void> {
        // Heartbeats are answered before the settings; an empty settings frame does not count.
        Bytes out = frame(session::cmdHeartRequest, 9, "");
        Bytes empty = frame(session::cmdSettings, 0, "");
        out.insert(out.end(), empty.begin(), empty.end());
        Bytes syn = frame(session::cmdSYN, 1, "");
        out.insert(out.end(), syn.begin(), syn.end());
        EXPECT_FALSE((co_await p.client->Write(out)).err);
        Frame heart = co_await readFrame(*p.client);
        EXPECT_EQ(heart.cmd, session::cmdHeartResponse);
        EXPECT_EQ(heart.sid, 9u);
        Frame alert = co_await readFrame(*p.client);
        EXPECT_EQ(alert.cmd, session::cmdAlert);
        EXPECT_EQ(std::string(alert.payload.begin(), alert.payload.end()), "client did not send its settings");
        uint8_t b;
        net::IoResult end = co_await p.client->Read(std::span(&b, 1));
        EXPECT_EQ(end.n, 0u);
        EXPECT_TRUE(end.err);
        co_await served.Wait();
    });
    (void)p.client->Close();
}

// Reads the target, reports success and echoes the stream back.
Task<void> echoStream(session::StreamPtr s) {
    socks5::AddrResult target = co_await socks5::ReadAddr0(*s);
    if (target.err) co_return (void)s->Close();
    if (co_await s->HandshakeSuccess()) co_return (void)s->Close();
    std::vector<uint8_t> b(4096);
    for (;;) {
        net::IoResult r = co_await s->Read(b);
        if (r.n > 0 && (co_await s->Write(std::span(b).first(r.n))).err) break;
        if (r.err) break;
    }
    (void)s->Close();
}

TEST(AnyTLSSession, ServerSchemeReachesTheClientAndVersionTwoIsAgreed) {
    tests::ConnPair p = tests::ConnectPair();
    auto serverRef = std::make_shared<padding::SchemeRef>();
    const std::string scheme = "stop=3\n0=10-10\n1=200-300\n2=50-60";
    ASSERT_TRUE(padding::UpdatePaddingScheme(scheme, *serverRef));
    runtime::Signal served;
    runtime::Spawn([](net::ConnPtr c, padding::SchemeRefPtr ref, runtime::Signal served) -> Task<void> {
        session::StreamHandler echo = echoStream;
        (void)co_await session::ServeSession(std::move(c), ref, std::move(echo));
        served.Fire();
    }(p.server, serverRef, served));
    auto clientRef = std::make_shared<padding::SchemeRef>();
    session::SessionPtr s = session::NewClientSession(p.client, clientRef, "");
    RunSync([&]() -> Task<void> {
        for (int i = 0; i < 2; ++i) {  // the second stream runs under the SYN-ACK watchdog
            Result<session::StreamPtr> st = co_await s->OpenStream(nullptr);
            EXPECT_TRUE(st.Ok());
            if (!st) co_return;
            Bytes msg = targeted("hello over anytls");
            EXPECT_FALSE((co_await (*st)->Write(msg)).err);
            Bytes got(17);
            EXPECT_FALSE((co_await net::ReadFull(**st, got)).err);
            EXPECT_EQ(std::string(got.begin(), got.end()), "hello over anytls");
            (void)(*st)->Close();
        }
        // The scheme and the server's settings came before the echo, on the same connection.
        EXPECT_EQ(clientRef->Load()->RawScheme, scheme);
        EXPECT_EQ(s->PeerVersion(), 2u);
        EXPECT_FALSE(s->IsClosed());
    });
    EXPECT_FALSE(s->Close());
    EXPECT_TRUE(errors::Is(s->Close(), session::ErrClosedPipe));
    RunSync([&]() -> Task<void> { co_await served.Wait(); });  // the server sees the end too
}

// Against a raw version 2 server: a SYN-ACK with a text fails its stream, which the client then
// ends with a FIN; a later stream that gets no SYN-ACK ends the whole session.
TEST(AnyTLSSession, SynAckTextFailsTheStreamAndSilenceEndsTheSession) {
    tests::ConnPair p = tests::ConnectPair();
    session::SessionPtr s = session::NewClientSession(p.client, std::make_shared<padding::SchemeRef>(), "");
    RunSync([&]() -> Task<void> {
        auto skipWaste = [&]() -> Task<Frame> {
            for (;;) {
                Frame f = co_await readFrame(*p.server);
                if (f.cmd != session::cmdWaste) co_return f;
            }
        };
        Result<session::StreamPtr> first = co_await s->OpenStream(nullptr);
        EXPECT_TRUE(first.Ok());
        if (!first) co_return;
        EXPECT_FALSE((co_await (*first)->Write(targeted("x"))).err);
        for (uint8_t want : {session::cmdSettings, session::cmdSYN, session::cmdPSH})
            EXPECT_EQ((co_await skipWaste()).cmd, want);
        Bytes out = frame(session::cmdServerSettings, 0, "v=2");
        Bytes refuse = frame(session::cmdSYNACK, 1, "nope");
        out.insert(out.end(), refuse.begin(), refuse.end());
        EXPECT_FALSE((co_await p.server->Write(out)).err);
        uint8_t b[8];
        net::IoResult r = co_await (*first)->Read(b);
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err.Message(), "remote: nope");
        Frame fin = co_await skipWaste();
        EXPECT_EQ(fin.cmd, session::cmdFIN);
        EXPECT_EQ(fin.sid, 1u);
        EXPECT_EQ(s->PeerVersion(), 2u);

        Result<session::StreamPtr> second = co_await s->OpenStream(nullptr);
        EXPECT_TRUE(second.Ok());
        if (!second) co_return;
        r = co_await (*second)->Read(b);  // ends when the watchdog closes the session
        EXPECT_TRUE(r.err);
        EXPECT_TRUE(s->IsClosed());
    });
    (void)p.server->Close();
}

// A stream takes one frame at a time: the next frame for it (and everything behind it) waits until
// its reader took the one before. Its end reads as the closed connection after the peer's FIN or
// the session's end, and as the closed pipe after its own Close.
TEST(AnyTLSSession, StreamsHoldOneFrameAndEndWithTheClosedConnection) {
    tests::ConnPair p = tests::ConnectPair();
    session::SessionPtr s = session::NewClientSession(p.client, std::make_shared<padding::SchemeRef>(), "");
    RunSync([&]() -> Task<void> {
        Result<session::StreamPtr> st = co_await s->OpenStream(nullptr);
        EXPECT_TRUE(st.Ok());
        if (!st) co_return;
        session::StreamPtr stream = *st;
        EXPECT_FALSE((co_await stream->Write(targeted("x"))).err);
        for (uint8_t want : {session::cmdSettings, session::cmdSYN, session::cmdPSH})
            EXPECT_EQ((co_await readPastWaste(*p.server)).cmd, want);

        const std::string chunk(60000, 'a');
        Bytes out = frame(session::cmdPSH, 1, chunk);
        Bytes second = frame(session::cmdPSH, 1, chunk);
        Bytes heart = frame(session::cmdHeartRequest, 5, "");
        out.insert(out.end(), second.begin(), second.end());
        out.insert(out.end(), heart.begin(), heart.end());
        EXPECT_FALSE((co_await p.server->Write(out)).err);
        // The second frame waits for the reader, and the heartbeat behind it with it.
        (void)p.server->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        Frame early = co_await readPastWaste(*p.server);
        EXPECT_EQ(early.cmd, 0xff) << "answered while the stream held a frame";
        (void)p.server->SetReadDeadline({});
        Bytes got(60000);
        EXPECT_FALSE((co_await net::ReadFull(*stream, got)).err);
        Frame answer = co_await readPastWaste(*p.server);
        EXPECT_EQ(answer.cmd, session::cmdHeartResponse);
        EXPECT_FALSE((co_await net::ReadFull(*stream, got)).err);

        // The peer's FIN: the closed connection once the data is read, and Close says the same.
        Bytes tail = frame(session::cmdPSH, 1, "end");
        Bytes fin = frame(session::cmdFIN, 1, "");
        tail.insert(tail.end(), fin.begin(), fin.end());
        EXPECT_FALSE((co_await p.server->Write(tail)).err);
        Bytes three(3);
        EXPECT_FALSE((co_await net::ReadFull(*stream, three)).err);
        uint8_t b[8];
        net::IoResult r = co_await stream->Read(b);
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err.Message(), "use of closed network connection");
        EXPECT_EQ(stream->Close().Message(), "use of closed network connection");
        r = co_await stream->Write(three);
        EXPECT_EQ(r.err.Message(), "use of closed network connection");

        // Its own Close: the closed pipe.
        Result<session::StreamPtr> mine = co_await s->OpenStream(nullptr);
        EXPECT_TRUE(mine.Ok());
        if (!mine) co_return;
        EXPECT_FALSE((*mine)->Close());
        r = co_await (*mine)->Read(b);
        EXPECT_EQ(r.err.Message(), "io: read/write on closed pipe");
        r = co_await (*mine)->Write(three);
        EXPECT_EQ(r.err.Message(), "io: read/write on closed pipe");

        // The session's end: the closed connection.
        Result<session::StreamPtr> last = co_await s->OpenStream(nullptr);
        EXPECT_TRUE(last.Ok());
        if (!last) co_return;
        (void)p.server->Close();
        r = co_await (*last)->Read(b);
        EXPECT_EQ(r.err.Message(), "use of closed network connection");
        r = co_await (*last)->Write(three);
        EXPECT_EQ(r.err.Message(), "use of closed network connection");
    });
    (void)s->Close();
}

// Bytes after valid settings that break the framing: each ends only its own session.
TEST(AnyTLSSession, BadFramesEndOnlyTheirSession) {
    auto ref = std::make_shared<padding::SchemeRef>();
    const Bytes settings = frame(session::cmdSettings, 0, "v=2\npadding-md5=75cff2ad89aadf5e257059ee571ebe11");
    std::vector<Bytes> cases = {
        frame(200, 1, "", 65535),                      // unknown command: its length is not read
        frame(session::cmdPSH, 7, "short", 60000),     // a length past the end
        frame(session::cmdUpdatePaddingScheme, 0, std::string(10, 'a'), 65535),
        frame(session::cmdSYNACK, 1, "x", 3),
        Bytes{session::cmdSYN, 0, 0},                  // a header cut short
    };
    for (const Bytes& bad : cases) {
        tests::ConnPair p = tests::ConnectPair();
        runtime::Signal served;
        runtime::Spawn([](net::ConnPtr c, padding::SchemeRefPtr ref, runtime::Signal served) -> Task<void> {
            session::StreamHandler echo = echoStream;
        (void)co_await session::ServeSession(std::move(c), ref, std::move(echo));
            served.Fire();
        }(p.server, ref, served));
        RunSync([&]() -> Task<void> {
            Bytes out = settings;
            out.insert(out.end(), bad.begin(), bad.end());
            EXPECT_FALSE((co_await p.client->Write(out)).err);
            (void)p.client->CloseWrite();
            co_await served.Wait();
        });
        (void)p.client->Close();
    }
}

// ---- session pool

class PoolServer {
  public:
    PoolServer()
        : server_([this](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
              session::StreamHandler echo = echoStream;
              co_await session::ServeSession(std::move(conn), ref_, std::move(echo));
          }) {}
    uint16_t Port() const { return server_.Port(); }
    int Accepted() const { return server_.Accepted(); }

  private:
    padding::SchemeRefPtr ref_ = std::make_shared<padding::SchemeRef>();
    tests::LoopbackServer server_;
};

std::shared_ptr<session::Client> poolClient(const PoolServer& server, int minIdle, bool disableReuse,
                                            std::chrono::seconds timeout = std::chrono::seconds(30)) {
    uint16_t port = server.Port();
    return session::Client::New(
        nullptr, [port](runtime::ContextPtr ctx) { return net::DialTCP(std::move(ctx), tests::Loopback(port)); },
        std::make_shared<padding::SchemeRef>(), "", std::chrono::seconds(30), timeout, minIdle, disableReuse);
}

// One stream through the pool: the target, an echo, and the local port of its session.
Task<uint16_t> roundTrip(session::Client& c, bool close = true, session::StreamPtr* keep = nullptr) {
    Result<session::StreamPtr> st = co_await c.CreateStream(nullptr);
    EXPECT_TRUE(st.Ok()) << (st ? "" : st.Err().Message());
    if (!st) co_return 0;
    Bytes msg = targeted("ping");
    EXPECT_FALSE((co_await (*st)->Write(msg)).err);
    Bytes got(4);
    EXPECT_FALSE((co_await net::ReadFull(**st, got)).err);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    uint16_t port = (*st)->LocalAddr()->AddrPort()->Port();
    if (close) (void)(*st)->Close();
    if (keep) *keep = *st;
    co_return port;
}

TEST(AnyTLSPool, ReusesTheNewestIdleSessionAndSweepsTheRest) {
    PoolServer server;
    auto c = poolClient(server, 1, false);
    RunSync([&]() -> Task<void> {
        // Three sessions at once, then all idle.
        session::StreamPtr a, b, d;
        uint16_t pa = co_await roundTrip(*c, false, &a);
        uint16_t pb = co_await roundTrip(*c, false, &b);
        uint16_t pd = co_await roundTrip(*c, false, &d);
        EXPECT_EQ(server.Accepted(), 3);
        (void)b->Close();
        (void)d->Close();
        (void)a->Close();
        EXPECT_EQ(c->IdleSessions(), 3u);
        // Newest first: the third session, then the second.
        EXPECT_EQ(co_await roundTrip(*c), pd);
        session::StreamPtr again;
        EXPECT_EQ(co_await roundTrip(*c, false, &again), pd);
        EXPECT_EQ(co_await roundTrip(*c), pb);
        (void)again->Close();
        EXPECT_EQ(server.Accepted(), 3);
        (void)pa;
        // Long past the timeout: only the newest stays, its idle time restarted.
        c->idleCleanupExpTime(session::Clock::now() + std::chrono::hours(1));
        EXPECT_EQ(c->IdleSessions(), 1u);
        EXPECT_EQ(c->LiveSessions(), 1u);
        c->idleCleanupExpTime(session::Clock::now() - std::chrono::seconds(1));
        EXPECT_EQ(c->IdleSessions(), 1u);
        EXPECT_EQ(co_await roundTrip(*c), pd);
        EXPECT_EQ(server.Accepted(), 3);
    });
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(c->LiveSessions(), 0u);
    RunSync([&]() -> Task<void> {
        Result<session::StreamPtr> st = co_await c->CreateStream(nullptr);
        EXPECT_TRUE(errors::Is(st.Err(), session::ErrClosedPipe));
    });
    EXPECT_EQ(server.Accepted(), 3);
}

TEST(AnyTLSPool, DisabledReuseDialsEachTimeAndClosesTheSession) {
    PoolServer server;
    auto c = poolClient(server, 0, true);
    RunSync([&]() -> Task<void> {
        uint16_t first = co_await roundTrip(*c);
        EXPECT_EQ(c->LiveSessions(), 0u);
        EXPECT_EQ(c->IdleSessions(), 0u);
        uint16_t second = co_await roundTrip(*c);
        EXPECT_NE(first, second);
    });
    EXPECT_EQ(server.Accepted(), 2);
    (void)c->Close();
}

TEST(AnyTLSPool, TimeoutsOfFiveSecondsOrLessMeanThirty) {
    PoolServer server;
    for (auto [given, want] : {std::pair{0, 30}, std::pair{5, 30}, std::pair{6, 6}}) {
        auto c = poolClient(server, 0, false, std::chrono::seconds(given));
        EXPECT_EQ(c->IdleSessionTimeout(), std::chrono::seconds(want));
        (void)c->Close();
    }
}

}  // namespace
}  // namespace core::anytls
