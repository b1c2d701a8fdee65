// Vision over a stand-in secure layer that flips every byte, so that the wire shows what went
// through the layer (flipped frames) and what went around it (plain bytes after the switch).

#include "core/engine/transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::vision {
namespace {

using runtime::RunSync;
using runtime::Task;

const UUIDBytes kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string flip(std::string s) {
    for (char& c : s) c = char(c ^ 0x5A);
    return s;
}

// The stand-in: bytes flipped both ways over the socket; `held` plays the plaintext it decrypted
// but nobody read yet.
class flipLayer final : public net::Conn, public SecureLayer {
  public:
    explicit flipLayer(net::ConnPtr below) : below_(std::move(below)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (!held.empty()) {
            const size_t n = TakeInput(p);
            co_return net::IoResult{n, Error()};
        }
        net::IoResult r = co_await below_->Read(p);
        for (size_t i = 0; i < r.n; ++i) p[i] ^= 0x5A;
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        std::string s(p.begin(), p.end());
        s = flip(std::move(s));
        co_return co_await below_->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    }
    Error Close() override { return below_->Close(); }
    net::AddrPtr LocalAddr() const override { return below_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return below_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return below_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return below_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return below_; }

    net::ConnPtr BelowConn() const override { return below_; }
    size_t PendingInput() const override { return held.size(); }
    size_t TakeInput(std::span<uint8_t> p) override {
        const size_t n = std::min(p.size(), held.size());
        std::memcpy(p.data(), held.data(), n);
        held.erase(0, n);
        return n;
    }
    size_t PendingRawInput() const override { return 0; }
    size_t TakeRawInput(std::span<uint8_t>) override { return 0; }
    void ResumeReadAhead() override { readAhead = true; }

    std::string held;
    bool readAhead = false;

  private:
    net::ConnPtr below_;
};

std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Task<std::string> readExactly(net::Conn& c, size_t n) {
    std::string out(n, '\0');
    net::IoResult r = co_await net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
    EXPECT_FALSE(r.err) << r.err.Message();
    co_return out;
}

struct Frame {
    uint8_t command = 0;
    std::string content;
    size_t padding = 0;
};

// One flipped frame off the wire, with the UUID in front when asked.
Task<Frame> readFrame(net::Conn& wire, bool withUUID) {
    Frame f;
    std::string h = flip(co_await readExactly(wire, withUUID ? 21 : 5));
    if (withUUID) {
        EXPECT_EQ(h.substr(0, 16), std::string(kId.begin(), kId.end()));
        h.erase(0, 16);
    }
    f.command = uint8_t(h[0]);
    const size_t content = size_t(uint8_t(h[1])) << 8 | uint8_t(h[2]);
    f.padding = size_t(uint8_t(h[3])) << 8 | uint8_t(h[4]);
    f.content = flip(co_await readExactly(wire, content));
    std::string pad = flip(co_await readExactly(wire, f.padding));
    EXPECT_EQ(pad, std::string(f.padding, '\0'));
    co_return f;
}

std::string frameBytes(uint8_t command, const std::string& content, size_t padding, bool withUUID) {
    std::string h;
    if (withUUID) h.assign(kId.begin(), kId.end());
    h += char(command);
    h += char(content.size() >> 8);
    h += char(content.size());
    h += char(padding >> 8);
    h += char(padding);
    return flip(h + content + std::string(padding, '\0'));
}

// A record of the given type and length whose body is filler.
std::string record(uint8_t type, size_t bodyLen, char fill = 'r') {
    std::string r{char(type), 3, 3, char(bodyLen >> 8), char(bodyLen)};
    return r + std::string(bodyLen, fill);
}

std::string clientHello() {
    std::string r = record(0x16, 512);
    r[2] = 1;  // a ClientHello's record layer says 1.0
    r[5] = 1;
    return r;
}

// A ServerHello record choosing suite, with the TLS 1.3 supported_versions extension when tls13.
std::string serverHello(uint16_t suite, bool tls13) {
    std::string body;
    body += char(2);  // ServerHello
    body += std::string(3, '\0');
    body += std::string{3, 3};
    body += std::string(32, 'x');  // random
    body += char(32);              // session id length
    body += std::string(32, 's');
    body += char(suite >> 8);
    body += char(suite);
    body += char(0);  // compression
    std::string ext = tls13 ? std::string{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04} : std::string{0x00, 0x17, 0, 0};
    body += char(ext.size() >> 8);
    body += char(ext.size());
    body += ext;
    return std::string{0x16, 3, 3, char(body.size() >> 8), char(body.size())} + body;
}

struct Pair {
    tests::ConnPair p = tests::ConnectPair();
    std::shared_ptr<flipLayer> layer = std::make_shared<flipLayer>(p.client);
    net::ConnPtr vision;
    Pair() {
        Result<net::ConnPtr> v = NewConn(layer, layer, kId);
        EXPECT_TRUE(v) << v.Err().Message();
        if (v) vision = *v;
    }
    ~Pair() {
        (void)p.client->Close();
        (void)p.server->Close();
    }
};

TEST(Vision, FirstFramesArePadded) {
    const struct Case {
        const char* name;
        std::string payload;
        size_t minPadding, maxPadding;
    } cases[] = {
        {"ClientHello: 900 to 1399 with the content", clientHello(), 900 - 517, 1399 - 517},
        {"a little that is not TLS", "hello", 0, 255},
        {"nothing yet", "", 900, 1399},
        {"900 bytes or more", std::string(900, 'a'), 0, 0},
    };
    for (const Case& c : cases) {
        Pair t;
        RunSync([&]() -> Task<void> {
            net::IoResult w = co_await t.vision->Write(bytes(c.payload));
            EXPECT_FALSE(w.err);
            Frame f = co_await readFrame(*t.p.server, true);
            EXPECT_EQ(f.command, 0) << c.name;
            EXPECT_TRUE(f.content == c.payload) << c.name;
            EXPECT_GE(f.padding, c.minPadding) << c.name;
            EXPECT_LE(f.padding, c.maxPadding) << c.name;
        });
    }
}

// The client's ClientHello out, the server's hello in, then the client's first application data:
// with a TLS 1.3 suite fit for it the frame says 2 and the next records leave unwrapped; otherwise
// it says 1 and the layer keeps carrying them.
TEST(Vision, SwitchFollowsTheServerHello) {
    const struct Case {
        const char* name;
        std::string hello;
        uint8_t command;
    } cases[] = {
        {"TLS 1.3 AES-128-GCM", serverHello(0x1301, true), 2},
        {"TLS 1.3 CCM-8", serverHello(0x1305, true), 1},
        {"TLS 1.3 unknown suite", serverHello(0x1399, true), 1},
        {"TLS 1.2", serverHello(0xC02F, false), 1},
    };
    for (const Case& c : cases) {
        Pair t;
        RunSync([&]() -> Task<void> {
            (void)co_await t.vision->Write(bytes(clientHello()));
            (void)co_await readFrame(*t.p.server, true);
            std::string in = frameBytes(0, c.hello, 10, true);
            (void)co_await t.p.server->Write(bytes(in));
            EXPECT_EQ(co_await readExactly(*t.vision, c.hello.size()), c.hello) << c.name;

            const std::string first = record(0x17, 40, 'a'), later = record(0x17, 30, 'b');
            (void)co_await t.vision->Write(bytes(first));
            Frame f = co_await readFrame(*t.p.server, false);
            EXPECT_EQ(f.command, c.command) << c.name;
            EXPECT_EQ(f.content, first) << c.name;
            (void)co_await t.vision->Write(bytes(later));
            std::string wire = co_await readExactly(*t.p.server, later.size());
            EXPECT_EQ(c.command == 2 ? wire : flip(wire), later) << c.name;
            auto* e = dynamic_cast<net::ExtendedConn*>(t.vision.get());
            EXPECT_EQ(e->WriterReplaceable(), c.command == 2) << c.name;
            EXPECT_EQ(e->Upstream() == t.p.client, c.command == 2) << c.name;
        });
    }
}

TEST(Vision, ReadingSwitchesAfterTheHeldBytes) {
    Pair t;
    RunSync([&]() -> Task<void> {
        auto* e = dynamic_cast<net::ExtendedConn*>(t.vision.get());
        std::string in = frameBytes(0, "one", 7, true) + frameBytes(2, "two", 0, false);
        (void)co_await t.p.server->Write(bytes(in));
        EXPECT_EQ(co_await readExactly(*t.vision, 6), "onetwo");
        EXPECT_FALSE(e->ReaderReplaceable());
        // The layer still holds plaintext: it comes before any raw byte.
        t.layer->held = "held";
        (void)co_await t.p.server->Write(bytes(std::string("raw")));
        EXPECT_EQ(co_await readExactly(*t.vision, 7), "heldraw");
        EXPECT_TRUE(e->ReaderReplaceable());
        EXPECT_EQ(e->Upstream(), t.p.client);
    });
}

// Read-ahead comes back only when the peer stays inside the layer: after a command 2 it would take
// the raw bytes that follow into the layer's buffer.
TEST(Vision, ReadAheadComesBackOnlyWithoutDirectCopy) {
    for (const uint8_t command : {uint8_t(1), uint8_t(2)}) {
        Pair t;
        RunSync([&]() -> Task<void> {
            std::string in = frameBytes(0, "one", 7, true) + frameBytes(command, "two", 0, false);
            (void)co_await t.p.server->Write(bytes(in));
            EXPECT_EQ(co_await readExactly(*t.vision, 6), "onetwo");
            const std::string rest = "rest", sent = command == 1 ? flip(rest) : rest;
            (void)co_await t.p.server->Write(bytes(sent));
            EXPECT_EQ(co_await readExactly(*t.vision, rest.size()), rest);
            EXPECT_EQ(t.layer->readAhead, command == 1) << int(command);
        });
    }
}

TEST(Vision, PlainTrafficEndsPaddingAfterSevenWrites) {
    Pair t;
    RunSync([&]() -> Task<void> {
        for (int i = 0; i < 7; ++i) {
            (void)co_await t.vision->Write(bytes(std::string("ping")));
            Frame f = co_await readFrame(*t.p.server, i == 0);
            EXPECT_EQ(f.command, i < 6 ? 0 : 1) << i;
            EXPECT_EQ(f.content, "ping");
        }
        (void)co_await t.vision->Write(bytes(std::string("plain")));
        EXPECT_EQ(flip(co_await readExactly(*t.p.server, 5)), "plain");
    });
}

TEST(Vision, LongWritesGoInPieces) {
    Pair t;
    RunSync([&]() -> Task<void> {
        std::string big(20000, 'z');
        big.replace(6000, 3, std::string{0x17, 3, 3});  // a record start to cut at
        (void)co_await t.vision->Write(bytes(big));
        std::string got;
        for (bool first = true; got.size() < big.size(); first = false) {
            Frame f = co_await readFrame(*t.p.server, first);
            EXPECT_LT(f.content.size(), 8171u);
            if (first) EXPECT_EQ(f.content.size(), 6000u);
            got += f.content;
        }
        EXPECT_TRUE(got == big);
    });
}

TEST(Vision, RefusesAStrangerAndAnUnsecuredStream) {
    Pair t;
    RunSync([&]() -> Task<void> {
        std::string in = frameBytes(0, "x", 0, false);
        in = flip(std::string(16, '\x77')) + in;
        (void)co_await t.p.server->Write(bytes(in));
        uint8_t b[8];
        net::IoResult r = co_await t.vision->Read(b);
        EXPECT_TRUE(r.err);
        if (r.err)
            EXPECT_EQ(r.err.Message(),
                      "XTLS Vision server responded unknown UUID: 77777777-7777-7777-7777-777777777777");
    });
    Result<net::ConnPtr> plain = NewConn(t.p.client, t.p.client, kId);
    ASSERT_FALSE(plain.Ok());
    EXPECT_EQ(plain.Err().Message(),
              "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
}

}  // namespace
}  // namespace core::vision
